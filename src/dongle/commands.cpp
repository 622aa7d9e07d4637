/*
 * Carries out the page's dongle requests. The mode, pairing and mute commands share one path:
 * parse the arguments, get the dongle's control session from the service, log the request, await
 * the session and turn its result into the answer. The first failure ends the command with an
 * error under that command's name. Listing needs no session and reads the service's state, while
 * the firmware check and the upgrade are only registered here and handed on.
 */
#include "dongle/commands.h"

#include <algorithm>
#include <string>

#include "core/expected.h"
#include "core/debug_text.h"
#include "logging/log.h"
#include "dongle/upgrade/job.h"
#include "protocol/headset_model.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::sessions";
using logging::display;
using logging::field;

// The session's own failure, or its end while the call waited.
api::CommandError control_failure(std::string_view command, const ControlError& error) {
  return api::command_error_with_text(command, error.code, error.detail);
}
}  // namespace

expected<dongle_protocol::DongleId, api::CommandError> parse_device_id(std::string_view command,
                                                                       std::string_view text, GivenText shown) {
  auto bytes = protocol::parse_bt_address(text);
  if (!bytes)
    return unexpected(api::command_error_with_text(
        command, "invalid_argument",
        "device_id: " + (shown == GivenText::Quoted ? debug_quoted(text) : std::string(text))));
  return dongle_protocol::DongleId{*bytes};
}

json::OrderedValue list_dongles(DongleService& service) {
  std::vector<Dongle> records = service.state().list();
  // Sorts the local list, not the service's state. The sort is stable, so records with an equal
  // device_id keep the order in which the state gave them.
  std::stable_sort(records.begin(), records.end(), [](const Dongle& a, const Dongle& b) { return a.device_id < b.device_id; });
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

boost::asio::awaitable<expected<json::OrderedValue, api::CommandError>> dongle_set_mode(
    DongleService& service, std::string device_id, std::string mode, std::optional<std::string> transport) {
  // The same text as the registered name, so an error names the command that the page called.
  constexpr std::string_view kCommand = "dongle_set_mode";
  auto id = TAMRI_CO_TRY(parse_device_id(kCommand, device_id));
  // Has no starting value: each branch below either sets it or leaves the coroutine. The match is
  // exact, so "HQ" is refused with the detail "mode: HQ".
  DongleMode parsed_mode;
  if (mode == "hq")
    parsed_mode = DongleMode::Hq;
  else if (mode == "gaming")
    parsed_mode = DongleMode::Gaming;
  else if (mode == "broadcast")
    parsed_mode = DongleMode::Broadcast;
  else
    co_return unexpected(api::command_error_with_text(kCommand, "invalid_argument", "mode: " + mode));
  // Stays empty when the page sends no transport. That is distinct from "auto", which hands the
  // session an explicit TransportPolicy::Auto.
  std::optional<TransportPolicy> policy;
  if (transport) {
    if (*transport == "classic")
      policy = TransportPolicy::Classic;
    else if (*transport == "le")
      policy = TransportPolicy::Le;
    else if (*transport == "auto")
      policy = TransportPolicy::Auto;
    else
      co_return unexpected(api::command_error_with_text(kCommand, "invalid_argument", "transport: " + *transport));
  }
  // Comes after all argument checks, so a bad mode or transport is reported as invalid_argument
  // even when the dongle has no session to give.
  auto session = TAMRI_CO_TRY(service.require_control_session(kCommand, id));
  // Written before the session is asked, so this line records a request and not a completed
  // change.
  TLOG_INFO("dongle mode change", field("device_id", format_bt_address(id)), field("mode", mode),
            display("transport", debug_optional_quoted(transport)));
  auto result = co_await session->set_mode(parsed_mode, policy);
  // The command lets go of the session as soon as the call is over, not when the coroutine ends.
  // The result is a separate value and is still read below.
  session.reset();
  if (!result) co_return unexpected(control_failure(kCommand, result.error()));
  // Answers the mode that the session returned, which need not be the text the page sent.
  co_return json::OrderedValue(std::string(to_string(*result)));
}

boost::asio::awaitable<expected<void, api::CommandError>> dongle_start_pairing(DongleService& service,
                                                                                std::string device_id) {
  constexpr std::string_view kCommand = "dongle_start_pairing";
  auto id = TAMRI_CO_TRY(parse_device_id(kCommand, device_id));
  auto session = TAMRI_CO_TRY(service.require_control_session(kCommand, id));
  TLOG_INFO("dongle pairing started", field("device_id", format_bt_address(id)));
  auto result = co_await session->start_pairing();
  session.reset();
  if (!result) co_return unexpected(control_failure(kCommand, result.error()));
  // Success carries no data; the session's result serves here only to detect a failure.
  co_return expected<void, api::CommandError>{};
}

boost::asio::awaitable<expected<json::OrderedValue, api::CommandError>> dongle_set_local_mic_mute(
    DongleService& service, std::string device_id, bool enabled) {
  constexpr std::string_view kCommand = "dongle_set_local_mic_mute";
  auto id = TAMRI_CO_TRY(parse_device_id(kCommand, device_id));
  auto session = TAMRI_CO_TRY(service.require_control_session(kCommand, id));
  TLOG_INFO("dongle silent mute change", field("device_id", format_bt_address(id)), field("enabled", enabled));
  auto result = co_await session->set_local_mic_mute(enabled);
  session.reset();
  if (!result) co_return unexpected(control_failure(kCommand, result.error()));
  // The page gets the state reported by the session, not an echo of its own argument.
  co_return json::OrderedValue(result->enabled);
}

void register_dongle_commands(api::Dispatcher& dispatcher) {
  using api::Arg;
  using api::State;
  dispatcher.add("list_dongles", api::Runs::Sync, [](DongleService& service) { return list_dongles(service); },
                 State<DongleService>{"service"});
  // The State and Arg entries stand in the order of the lambda's parameters, so a new parameter
  // needs its entry at the same position.
  dispatcher.add_async(
      "dongle_set_mode",
      [](DongleService& service, std::string device_id, std::string mode, std::optional<std::string> transport) {
        // The coroutine takes its strings by value, so they live in its own frame and survive the
        // return of this lambda. The service goes in by reference and has to outlive the command.
        return dongle_set_mode(service, std::move(device_id), std::move(mode), std::move(transport));
      },
      State<DongleService>{"service"}, Arg<std::string>{"device_id"}, Arg<std::string>{"mode"},
      Arg<std::optional<std::string>>{"transport"});
  dispatcher.add_async(
      "dongle_start_pairing",
      [](DongleService& service, std::string device_id) { return dongle_start_pairing(service, std::move(device_id)); },
      State<DongleService>{"service"}, Arg<std::string>{"device_id"});
  dispatcher.add_async(
      "dongle_set_local_mic_mute",
      [](DongleService& service, std::string device_id, bool enabled) {
        return dongle_set_local_mic_mute(service, std::move(device_id), enabled);
      },
      State<DongleService>{"service"}, Arg<std::string>{"device_id"}, Arg<bool>{"enabled"});
  dispatcher.add_async(
      "dongle_check_firmware",
      [](DongleService& service, std::string device_id) {
        // Hands over shared ownership, which keeps the service alive for as long as the callee
        // holds the pointer. This needs a service already owned by a shared_ptr; otherwise
        // shared_from_this throws.
        return dongle_check_firmware(service.shared_from_this(), std::move(device_id));
      },
      State<DongleService>{"service"}, Arg<std::string>{"device_id"});
  dispatcher.add_async(
      "dongle_start_upgrade",
      [](DongleService& service, std::string device_id) {
        return start_dongle_upgrade(service.shared_from_this(), std::move(device_id));
      },
      State<DongleService>{"service"}, Arg<std::string>{"device_id"});
  // Takes no device_id: the abort is addressed to the service as a whole, not to a dongle chosen
  // by the page.
  dispatcher.add("dongle_abort_upgrade", api::Runs::Sync,
                 [](DongleService& service) { return abort_dongle_upgrade(service); }, State<DongleService>{"service"});
}

}  // namespace tamri::dongle
