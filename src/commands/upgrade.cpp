// The headset firmware update commands and their event forwarder.
#include "commands/upgrade.h"

#include <boost/asio/this_coro.hpp>

#include "api/command_error.h"
#include "commands/upgrade_preparation.h"
#include "dongle-protocol/tunnel2.h"
#include "firmware/upgrade_file.h"
#include "logging/log.h"
#include "protocol/headset_model.h"
#include "protocol/upgrade_protocol.h"

namespace tamri::commands {
namespace {

using logging::field;
constexpr const char* kLogTarget = "tamri_app_lib::commands";

using boost::asio::awaitable;
using Result = UpgradeCommands::Result;

using api::fail;

void emit(EventSink& events, std::string_view name, const json::Value& payload) {
  (void)emit_json(events, name, payload);  // a page that is gone loses the event, nothing else
}

// The English text goes out under the plain key `description`; only the Finnish and German texts
// carry a language suffix.
json::OrderedValue branch_info(const firmware::Branch& b) {
  json::OrderedValue v = json::OrderedValue::object();
  v["id"] = b.id;
  v["name"] = b.name;
  v["description"] = b.description_en;
  v["description_fi"] = b.description_fi;
  v["description_de"] = b.description_de;
  v["latest_version"] = b.latest_version;
  v["firmware_path"] = b.firmware_path;
  return v;
}

// Hands the user's answer to the running update and clears the question it answers.
awaitable<Result> send_answer(std::string_view command, runtime::Sender<gaia_runtime::DriverMessage> tx,
                              std::shared_ptr<PendingConfirm> pending, ConfirmAnswer answer) {
  // The send comes first and the question is cleared only once it has succeeded. When the send
  // fails, the command answers no_upgrade_running and the recorded question is left as it was.
  auto sent = co_await tx.send(driver_message_of(answer));
  if (!sent) co_return fail(api::log_command_failure(command, "no_upgrade_running", "the upgrade task has ended"));
  {
    auto p = co_await pending->lock();
    p->reset();
  }
  co_return json::OrderedValue(nullptr);
}

}  // namespace

// `linked` and `ready` must be exactly 1, so any other non-zero value counts as no. A link kind
// other than LE is judged by the first expression alone.
bool can_carry_update(const UpgradeTarget& target) {
  namespace capability = dongle_protocol::core_capability;
  const bool carries = (target.capabilities & capability::headset_upgrade) != 0 && target.linked == 1 &&
                       target.ready == 1 && target.page_valid;
  if (target.link_kind != dongle_protocol::route::le) return carries;
  // Asks for every bit of the stream_mode mask, where the headset_upgrade test above accepts any
  // bit of its own mask.
  return carries && (target.capabilities & capability::stream_mode) == capability::stream_mode;
}

// Having no answer is not a refusal: UpgradePreparation::check_dongle_target lets the update go on
// when it gets none.
awaitable<std::optional<UpgradeTarget>> NoUpgradeTunnel::refresh_dongle_target(dongle_protocol::DongleId) {
  TLOG_WARN("dongle tunnel: target not read again", field("error", "no dongle tunnel in this build"));
  co_return std::nullopt;
}

// A default-built lease has kind Failed and the error "dongle tunnel closed", so lease_dongle
// turns it into the code dongle_lease_failed.
awaitable<HeadsetUpgradeLease> NoUpgradeTunnel::begin_headset_upgrade_lease(dongle_protocol::DongleId) {
  co_return HeadsetUpgradeLease{};
}

// Picks the branch by the event's type, so a kind of event without a branch here would be dropped
// without a log line or a page event.
awaitable<void> UpgradeEventForwarder::deliver(gaia_runtime::UpgradeEvent event) {
  namespace ev = gaia_runtime::upgrade_event;
  if (auto* p = std::get_if<ev::Progress>(&event)) {
    // Stores the new percent and compares it with the previous one in a single step. Reports of
    // 41, 41 and 42 percent give two page events; the byte count moving within one percent is not
    // shown. The start value 0xFFFFFFFF is no percentage, so a first report of 0 percent still
    // goes out.
    if (last_percent_.exchange(p->percent) == p->percent) co_return;
    emit(*events_, "upgrade://progress", json::Value{{"bytes_sent", p->bytes_sent}, {"percent", p->percent}, {"total", p->total}});
  } else if (auto* p = std::get_if<ev::Phase>(&event)) {
    TLOG_INFO("upgrade stage", field("stage", p->stage));
    emit(*events_, "upgrade://phase", json::Value{{"stage", p->stage}});
  } else if (auto* p = std::get_if<ev::Confirm>(&event)) {
    {
      // The question is recorded before the page hears of it, so an abort sent in reply to the
      // event finds the kind and can answer it. The lock ends with this block and is not held
      // while the event is emitted.
      auto pending = co_await pending_confirm_->lock();
      *pending = p->kind;
    }
    emit(*events_, "upgrade://confirm", json::Value{{"kind", protocol::confirm_kind_name(p->kind)}});
  } else if (std::holds_alternative<ev::Completed>(event)) {
    TLOG_INFO("firmware upgrade completed");
    emit(*events_, "upgrade://state", json::Value{{"state", "completed"}});
  } else if (auto* p = std::get_if<ev::Failed>(&event)) {
    if (p->reason == "user_aborted")
      TLOG_INFO("firmware upgrade cancelled by the user", field("detail", p->detail.value_or("")));
    else
      TLOG_ERROR("firmware upgrade failed", field("reason", p->reason), field("detail", p->detail.value_or("")));
    // A missing detail reaches the page as null, while the log line shows an empty string.
    json::Value detail = p->detail ? json::Value(*p->detail) : json::Value(nullptr);
    emit(*events_, "upgrade://error", json::Value{{"detail", detail}, {"reason", p->reason}});
  }
}

awaitable<Result> UpgradeCommands::check_firmware(AppState& state, session::SessionManager& sessions) {
  constexpr std::string_view command = "check_firmware";
  std::optional<ConnectedHeadset> headset;
  {
    // The headset is copied out under the lock, so the state stays free for other commands during
    // the session query and the downloads below.
    auto fields = co_await state.lock();
    headset = clone_connected_headset(*fields);
  }
  if (!headset) co_return fail(api::log_command_failure(command, "no_device_connected"));
  // The version the live session reports takes precedence over the one stored with the connected
  // headset. With no session state, or a state without a version, the stored one stands.
  if (auto current = co_await sessions.current_device_state(); current && *current && (*current)->state.info.firmware_version)
    headset->firmware_version = *(*current)->state.info.firmware_version;
  // The model comes from the Bluetooth name alone, so a name that maps to no model ends the check
  // before anything is fetched.
  auto model = protocol::model_from_bt_name(headset->name);
  if (!model) co_return fail(api::log_command_failure(command, "unsupported_model", headset->name));
  auto client = firmware::firmware_http_client(options_.http);
  if (!client) co_return fail(api::log_command_failure(command, "firmware_check_failed", "http error: no HTTP client"));
  auto manifest = co_await firmware::fetch_firmware_manifest(*client, catalogue(), *model);
  if (!manifest)
    co_return fail(api::command_error_from_fetch(command, "firmware_check_failed", firmware::to_string(manifest.error())));
  json::OrderedValue branches = json::OrderedValue::array();
  bool update_available = false;
  for (const auto& b : manifest->branches) {
    branches.push_back(branch_info(b));
    // One newer branch is enough: the flag says that some branch has an update, not which one.
    // Every branch is listed in the answer either way.
    if (!update_available && firmware::is_version_greater(headset->firmware_version, b.latest_version))
      update_available = true;
  }
  json::OrderedValue answer = json::OrderedValue::object();
  answer["branches"] = std::move(branches);
  answer["update_available"] = update_available;
  answer["current_version"] = headset->firmware_version;
  co_return answer;
}

awaitable<Result> UpgradeCommands::stage_firmware_file(AppState& state, const api::Payload& body) {
  constexpr std::string_view command = "stage_firmware_file";
  const auto* bytes = std::get_if<api::RawBody>(&body);
  if (!bytes) co_return fail(api::log_command_failure(command, "firmware_file_invalid", "not a raw body"));
  // The file is parsed before the state is touched, so an invalid one leaves an earlier staged
  // file in place.
  auto file = firmware::parse_upgrade_file(*bytes);
  if (!file)
    co_return fail(api::log_command_failure(command, "firmware_file_invalid", firmware::upgrade_file_error_text(file.error())));
  {
    auto fields = co_await state.lock();
    // The busy test and the store share one lock, so no update can start between them.
    if (upgrade_busy(*fields)) co_return fail(api::log_command_failure(command, "upgrade_already_running"));
    // Staging replaces the pointer, never the bytes behind it. A preparation that took its share
    // in claim() keeps the file it started with.
    fields->staged_firmware = std::make_shared<const std::vector<std::uint8_t>>(*bytes);
    TLOG_INFO("firmware file staged", field("bytes", bytes->size()), field("sha256", file->sha256),
              field("variant", file->variant));
  }
  json::OrderedValue answer = json::OrderedValue::object();
  answer["size"] = static_cast<std::uint32_t>(bytes->size());
  answer["sha256"] = file->sha256;
  answer["variant"] = file->variant;
  co_return answer;
}

awaitable<Result> UpgradeCommands::start_upgrade(api::App& app, std::shared_ptr<AppState> state,
                                                 session::SessionManager& sessions, DongleSide& dongles,
                                                 std::string branch_id) {
  // The executor of this command's coroutine also carries the update task that launch() spawns
  // and, when needed, the guard's clean-up.
  const auto executor = co_await boost::asio::this_coro::executor;
  // The preparation lives in this frame and borrows the options, the catalogue, the sessions and
  // the dongles. The state is passed as a shared pointer because work that outlives the command
  // still needs it.
  UpgradePreparation preparation(options_, catalogue(), app.event_sink(), std::move(state), sessions, dongles,
                                 std::move(branch_id), executor);
  auto prepared = co_await preparation.run();
  // finish() has to follow run() on the same object, whatever the result: it gives back the leases
  // a stopped preparation still holds.
  co_return co_await preparation.finish(std::move(prepared));
}

awaitable<Result> UpgradeCommands::confirm(AppState& state, std::string kind, bool proceed) {
  constexpr std::string_view command = "confirm";
  auto parsed = protocol::confirm_kind_from_name(kind);
  // None is a value of the enum but not a question, so its name is refused like an unknown one.
  if (!parsed || *parsed == protocol::ConfirmKind::None)
    co_return fail(api::log_command_failure(command, "unknown_confirm_kind", kind));
  std::optional<runtime::Sender<gaia_runtime::DriverMessage>> tx;
  std::shared_ptr<PendingConfirm> pending;
  {
    auto fields = co_await state.lock();
    if (!fields->upgrade_task) co_return fail(api::log_command_failure(command, "no_upgrade_running"));
    // The sender and the question are copied out so that the state lock is released before
    // send_answer waits on the channel.
    tx = fields->upgrade_task->input_tx;
    pending = fields->pending_confirm;
  }
  co_return co_await send_answer(command, std::move(*tx), std::move(pending), ConfirmAnswer{proceed, *parsed});
}

awaitable<Result> UpgradeCommands::abort(AppState& state) {
  constexpr std::string_view command = "abort";
  std::optional<runtime::Sender<gaia_runtime::DriverMessage>> tx;
  std::shared_ptr<PendingConfirm> pending;
  runtime::Notify notify;
  {
    auto fields = co_await state.lock();
    if (!fields->upgrade_task) {
      // While the update is still being prepared there is no task to wake. The flag is left for
      // stop_point() and launch() to read, and the command answers at once, before the preparation
      // has stopped.
      if (fields->preparing) {
        fields->abort_requested = true;
        co_return json::OrderedValue(nullptr);
      }
      co_return fail(api::log_command_failure(command, "no_upgrade_running"));
    }
    tx = fields->upgrade_task->input_tx;
    pending = fields->pending_confirm;
    notify = fields->upgrade_task->abort_notify;
  }
  std::optional<ConfirmKind> kind;
  {
    auto p = co_await pending->lock();
    // Read after the state lock has been released, so the two locks are not held together here.
    kind = *p;
  }
  // With no question open, the driver is woken through its abort signal.
  if (!kind) {
    notify.notify_one();
    co_return json::OrderedValue(nullptr);
  }
  // With a question open, the abort is delivered as a "no" to that question, through the same path
  // as confirm().
  co_return co_await send_answer(command, std::move(*tx), std::move(pending), ConfirmAnswer{false, *kind});
}

awaitable<Result> UpgradeCommands::upgrade_active(AppState& state) {
  auto fields = co_await state.lock();
  co_return json::OrderedValue(upgrade_busy(*fields));
}

// Each handler captures the shared pointer, so the commands object lives as long as the handlers
// do. The argument descriptors after each handler follow the order of its parameters.
void register_upgrade_commands(api::Dispatcher& dispatcher, std::shared_ptr<UpgradeCommands> commands) {
  using api::AppContext;
  using api::Arg;
  using api::State;
  dispatcher.add_async(
      "check_firmware",
      [commands](AppState& state, session::SessionManager& sessions) { return commands->check_firmware(state, sessions); },
      State<AppState>{"state"}, State<session::SessionManager>{"sessions"});
  dispatcher.add_async(
      "stage_firmware_file",
      [commands](AppState& state, const api::Payload& body) { return commands->stage_firmware_file(state, body); },
      State<AppState>{"state"}, api::Body{});
  // Takes the state as a shared pointer, unlike the other commands: the preparation's guard may
  // still have to clear the flags after this command has ended.
  dispatcher.add_async(
      "start_upgrade",
      [commands](api::App& app, std::shared_ptr<AppState> state, session::SessionManager& sessions, DongleSide& dongles,
                 std::string branch_id) {
        return commands->start_upgrade(app, std::move(state), sessions, dongles, std::move(branch_id));
      },
      AppContext{}, api::SharedState<AppState>{{"state"}}, State<session::SessionManager>{"sessions"}, State<DongleSide>{"dongles"},
      Arg<std::string>{"branch_id"});
  dispatcher.add_async(
      "confirm",
      [commands](AppState& state, std::string kind, bool proceed) { return commands->confirm(state, std::move(kind), proceed); },
      State<AppState>{"state"}, Arg<std::string>{"kind"}, Arg<bool>{"proceed"});
  dispatcher.add_async(
      "abort", [commands](AppState& state) { return commands->abort(state); }, State<AppState>{"state"});
  dispatcher.add_async(
      "upgrade_active", [commands](AppState& state) { return commands->upgrade_active(state); }, State<AppState>{"state"});
}

}  // namespace tamri::commands
