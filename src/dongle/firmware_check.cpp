// The command "dongle_check_firmware": the dongle's version (recorded, or read over its
// update collection), the manifest, the decision, and the plan kept for a start.
#include "dongle/commands.h"
#include "core/debug_text.h"
#include "core/expected.h"
#include "logging/format.h"
#include "logging/log.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::service";
constexpr std::string_view kCommand = "check_firmware";
using logging::display;
using logging::field;

// Empty when the dongle is not live or has no recorded numbers. For kind 1 with a build number,
// that number is carried and the patch set to 0: 2.5.7 with build 40 gives {40, 2, 5, 0}, while
// other kinds give {none, 2, 5, 7}.
std::optional<firmware::DongleFirmwareVersion> running_version(const std::optional<DongleLive>& live) {
  if (!live || !live->firmware_numbers) return std::nullopt;
  const auto& n = *live->firmware_numbers;
  firmware::DongleFirmwareVersion v{std::nullopt, n.major, n.minor, n.patch};
  if (n.kind == 1 && n.build_number) v = {std::uint32_t{*n.build_number}, n.major, n.minor, 0};
  return v;
}

}  // namespace

boost::asio::awaitable<expected<json::OrderedValue, api::CommandError>> dongle_check_firmware(
    std::shared_ptr<DongleService> service, std::string device_id) {
  using R = expected<json::OrderedValue, api::CommandError>;
  const dongle_protocol::DongleId id = TAMRI_CO_TRY(parse_device_id(kCommand, device_id));
  const std::string text = format_bt_address(id);
  const auto basis = service->state().check_basis(id);
  if (!basis) {
    if (basis.error() == CheckRefusal::UpgradeRunning)
      co_return R(unexpected(api::log_command_failure(kCommand, "upgrade_running")));
    co_return R(unexpected(api::command_error_with_address(kCommand, "dongle_not_found", id)));
  }
  DongleVersion::Numbers version;
  // A usable recorded version spares the HID query.
  if (basis->usable) {
    version = *basis->usable;
  } else {
    // Held only to the end of this block, so HID is free again before the manifest is loaded.
    auto hid_guard = co_await service->hold_hid();
    // Asked again because an upgrade may have started while this coroutine waited for the HID
    // guard.
    if (service->upgrade_running()) co_return R(unexpected(api::log_command_failure(kCommand, "upgrade_running")));
    auto opener = service->hid->dfu_opener();
    const auto wait = service->version_wait;
    auto read = co_await query_dongle_version(opener, id, wait);
    if (!read) co_return R(unexpected(api::command_error_with_address(kCommand, "version_query_failed", id)));
    version = {read->major, read->minor};
    if (auto record = service->state().record_version(id, version))
      service->events->emit_dongle_event(event::Attached{std::move(*record)});
  }

  auto running = running_version(service->find_dongle(id));
  // The detailed numbers count only if they agree with the version decided on; a live 1.4.2 is
  // dropped when the query read 1.5.
  if (running && (running->major != version.major || running->minor != version.minor)) running.reset();

  // A missing manifest does not end the command: the empty result goes on to
  // check_dongle_firmware.
  auto manifest = co_await load_dongle_manifest(service->firmware_source);
  auto check = firmware::check_dongle_firmware(version.major, version.minor, running, manifest);
  // The generation dates from before the awaits above, so the plan is filed under the state the
  // check began with.
  service->state().keep_decision(id, basis->generation, check.plan);
  TLOG_INFO("firmware checked", field("device_id", text), field("current", check.current),
            display("latest", debug_optional_quoted(check.latest)), display("decision", firmware::debug_name(check.decision)),
            display("reason", check.reason ? "Some(" + std::string(firmware::debug_name(*check.reason)) + ")" : "None"),
            display("source", check.source == FirmwareSourceKind::Bucket ? "Bucket" : "Bundled"));
  co_return firmware::serialize_dongle_check(check);
}

}  // namespace tamri::dongle
