// The headset firmware update commands and their event forwarder.
#include "commands/upgrade.h"

#include <array>

#include <fmt/format.h>

#include "api/command_error.h"
#include "firmware/upgrade_file.h"
#include "gaia_runtime/gaia_runtime.h"
#include "logging/log.h"
#include "protocol/encoders.h"
#include "protocol/frame.h"
#include "protocol/headset_model.h"
#include "runtime/task.h"
#include "session/lease.h"
#include "session/request.h"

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

void report_cancelled_before_transfer(EventSink& events) {
  TLOG_INFO("firmware upgrade cancelled before transfer");
  json::Value payload = {{"detail", "cancelled before transfer"}, {"reason", "user_aborted"}};
  emit(events, "upgrade://error", payload);
}

awaitable<bool> read_abort_requested(AppState& state) {
  auto fields = co_await state.lock();
  co_return fields->abort_requested;
}

awaitable<void> abandon_if_disconnected(AppState& state, EventSink& events) {
  bool connected;
  {
    auto fields = co_await state.lock();
    connected = fields->connected_headset.has_value();
  }
  if (connected)
    report_cancelled_before_transfer(events);
  else
    TLOG_INFO("firmware upgrade preparation abandoned: device disconnected");
}

void clear_preparation(AppStateFields& fields) {
  if (fields.upgrade_task) return;
  fields.preparing = false;
  fields.abort_requested = false;
}

// Clears `preparing` and `abort_requested` on every way out of the preparation (the
// command's task being dropped included), unless a task was launched meanwhile. It only
// tries the lock; when someone holds it, a task waits for it and clears the flags then,
// so they can never stay set. That task owns the state: it may run after the command's
// frame, and at shutdown after the application, has gone.
class PreparationGuard {
 public:
  PreparationGuard(std::shared_ptr<AppState> state, runtime::Executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {}
  PreparationGuard(const PreparationGuard&) = delete;
  PreparationGuard& operator=(const PreparationGuard&) = delete;
  ~PreparationGuard() {
    if (auto fields = state_->try_lock()) {
      clear_preparation(**fields);
      return;
    }
    runtime::spawn(executor_, [](std::shared_ptr<AppState> state) -> awaitable<void> {
      auto fields = co_await state->lock();
      clear_preparation(*fields);
    }(state_));
  }

 private:
  std::shared_ptr<AppState> state_;
  runtime::Executor executor_;
};

session::SessionRequest transport_request(const protocol::GaiaPacket& packet) {
  session::SessionRequest r;
  r.payload = packet.payload;
  r.key = session::make_request_key(packet.vendor, packet.command);
  r.coalesce_class = 7;
  r.counts_for_liveness = true;
  r.expect_reset = false;
  r.origin = session::RequestOrigin::Internal;
  return r;
}

std::string refusal_text(std::uint8_t status) { return fmt::format("BEGIN refused (0x{:02x})", status); }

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

// The running update: the driver, then the end of the dongle lease. A question the update
// asked ends with it: an abort after the end must not be taken as an answer to it.
awaitable<void> run_upgrade_task(gaia_runtime::DfuContext context, transport::IncomingReceiver incoming,
                                 runtime::Receiver<gaia_runtime::DriverMessage> input_rx,
                                 std::shared_ptr<UpgradeEventForwarder> forwarder,
                                 std::shared_ptr<PendingConfirm> pending,
                                 std::shared_ptr<session::LinkReopener> reopener,
                                 std::function<awaitable<void>()> end_dongle_lease) {
  auto driving = gaia_runtime::run_dfu(std::move(context), std::move(incoming), std::move(input_rx),
                                       std::move(forwarder), std::move(reopener));
  co_await std::move(driving);
  {
    auto question = co_await pending->lock();
    question->reset();
  }
  if (end_dongle_lease) {
    auto step1 = end_dongle_lease();
    co_await std::move(step1);
  }
}

}  // namespace

awaitable<std::optional<TargetView>> NoUpgradeTunnel::refresh_dongle_target(dongle::DongleId) {
  TLOG_WARN("dongle tunnel: target not read again", field("error", "no dongle tunnel in this build"));
  co_return std::nullopt;
}

awaitable<HeadsetUpgradeLease> NoUpgradeTunnel::begin_headset_upgrade_lease(dongle::DongleId) {
  co_return HeadsetUpgradeLease{};
}

awaitable<void> UpgradeEventForwarder::deliver(gaia_runtime::UpgradeEvent event) {
  namespace ev = gaia_runtime::upgrade_event;
  if (auto* p = std::get_if<ev::Progress>(&event)) {
    if (last_percent_.exchange(p->percent) == p->percent) co_return;
    emit(*events_, "upgrade://progress", json::Value{{"bytes_sent", p->bytes_sent}, {"percent", p->percent}, {"total", p->total}});
  } else if (auto* p = std::get_if<ev::Phase>(&event)) {
    TLOG_INFO("upgrade stage", field("stage", p->stage));
    emit(*events_, "upgrade://phase", json::Value{{"stage", p->stage}});
  } else if (auto* p = std::get_if<ev::Confirm>(&event)) {
    {
      auto pending = co_await pending_confirm_->lock();
      *pending = static_cast<ConfirmKind>(p->kind);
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
    json::Value detail = p->detail ? json::Value(*p->detail) : json::Value(nullptr);
    emit(*events_, "upgrade://error", json::Value{{"detail", detail}, {"reason", p->reason}});
  }
}

awaitable<Result> UpgradeCommands::check_firmware(AppState& state, session::SessionManager& sessions) {
  constexpr std::string_view command = "check_firmware";
  std::optional<ConnectedHeadset> headset;
  {
    auto fields = co_await state.lock();
    headset = clone_connected_headset(*fields);
  }
  if (!headset) co_return fail(api::log_command_failure(command, "no_device_connected"));
  auto reading = sessions.current_device_state();
  if (auto current = co_await std::move(reading); current && *current && (*current)->state.info.firmware_version)
    headset->firmware_version = *(*current)->state.info.firmware_version;
  auto model = protocol::model_from_bt_name(headset->name);
  if (!model) co_return fail(api::log_command_failure(command, "unsupported_model", headset->name));
  auto client = firmware::firmware_http_client(options_.http);
  if (!client) co_return fail(api::log_command_failure(command, "firmware_check_failed", "http error: no HTTP client"));
  auto step2 = firmware::fetch_firmware_manifest(*client, catalogue(), *model);
  auto manifest = co_await std::move(step2);
  if (!manifest)
    co_return fail(api::command_error_from_fetch(command, "firmware_check_failed", firmware::to_string(manifest.error())));
  json::OrderedValue branches = json::OrderedValue::array();
  bool update_available = false;
  for (const auto& b : manifest->branches) {
    branches.push_back(branch_info(b));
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
  auto file = firmware::parse_upgrade_file(*bytes);
  if (!file)
    co_return fail(api::log_command_failure(command, "firmware_file_invalid", firmware::upgrade_file_error_text(file.error())));
  {
    auto fields = co_await state.lock();
    if (upgrade_busy(*fields)) co_return fail(api::log_command_failure(command, "upgrade_already_running"));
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

awaitable<Result> UpgradeCommands::start_upgrade(api::App& app, std::shared_ptr<AppState> shared_state,
                                                 session::SessionManager& sessions, DongleSide& dongles,
                                                 std::string branch_id) {
  AppState& state = *shared_state;
  constexpr std::string_view command = "start_upgrade";
  auto events = app.event_sink();
  const auto executor = co_await boost::asio::this_coro::executor;

  // 1. and 2.: the refusals that change nothing, then the start of the preparation.
  if (dongles.is_upgrade_running()) co_return fail(api::log_command_failure(command, "upgrade_already_running", "dongle update"));
  std::shared_ptr<const std::vector<std::uint8_t>> staged;
  ConnectedHeadset headset;
  {
    auto fields = co_await state.lock();
    if (fields->preparing) co_return fail(api::log_command_failure(command, "upgrade_already_running"));
    if (upgrade_busy(*fields)) co_return fail(api::log_command_failure(command, "upgrade_already_running"));
    if (!fields->connected_headset) co_return fail(api::log_command_failure(command, "no_device_connected"));
    if (branch_id == "file") {
      if (!fields->staged_firmware) co_return fail(api::log_command_failure(command, "unknown_branch", "file"));
      staged = fields->staged_firmware;
    }
    fields->upgrade_task.reset();
    fields->preparing = true;
    fields->abort_requested = false;
    headset = *fields->connected_headset;
  }
  PreparationGuard guard(shared_state, executor);

  // 3. and 4.: the route, and for a dongle whether its target can carry the update.
  std::optional<dongle::DongleId> dongle_id;
  if (is_dongle_route(headset.device_id)) {
    if (auto address = protocol::parse_bt_address(std::string_view(headset.device_id).substr(7)))
      dongle_id = dongle::DongleId{*address};
  }
  if (dongle_id) {
    auto step3 = options_.tunnel->refresh_dongle_target(*dongle_id);
    auto view = co_await std::move(step3);
    if (view) {
      bool supported = (view->capabilities & 0x0002) != 0 && view->linked == 1 && view->ready == 1 && view->page_valid;
      if (view->link_kind == 2) supported = supported && (view->capabilities & 0x10) && (view->capabilities & 0x20);
      if (!supported) {
        TLOG_WARN("headset update refused: the dongle's target does not support it");
        co_return fail(api::log_command_failure(command, "dongle_upgrade_unsupported"));
      }
    }
  }

  // 5.: the model.
  auto model = protocol::model_from_bt_name(headset.name);
  if (!model) co_return fail(api::log_command_failure(command, "unsupported_model", headset.name));

  // 6.: the image.
  std::vector<std::uint8_t> image;
  if (staged) {
    TLOG_WARN("installing a firmware file without a Tamri signature", field("device", headset.name),
              field("bytes", staged->size()));
    image = *staged;
    staged.reset();
  } else {
    auto client = firmware::firmware_http_client(options_.http);
    if (!client)
      co_return fail(api::log_command_failure(command, "firmware_download_failed", "manifest: http error: no HTTP client"));
    auto step4 = firmware::fetch_firmware_manifest(*client, catalogue(), *model);
    auto manifest = co_await std::move(step4);
    if (!manifest)
      co_return fail(api::command_error_from_fetch(command, "firmware_download_failed",
                                                   "manifest: " + firmware::to_string(manifest.error())));
    const auto* branch = firmware::find_branch_by_id(manifest->branches, branch_id);
    if (!branch) co_return fail(api::log_command_failure(command, "unknown_branch", branch_id));
    auto step5 = firmware::download_branch_image(*client, catalogue(), *model, branch->firmware_path);
    auto downloaded = co_await std::move(step5);
    if (!downloaded)
      co_return fail(api::command_error_from_fetch(command, "firmware_download_failed", firmware::to_string(downloaded.error())));
    image = std::move(*downloaded);
  }
  const std::uint32_t file_id = firmware::upgrade_file_id(image);
  const auto image_length = static_cast<std::uint32_t>(image.size());

  // 7.: stop point 1.
  auto step6 = read_abort_requested(state);
  if (co_await std::move(step6)) {
    auto step7 = abandon_if_disconnected(state, *events);
    co_await std::move(step7);
    co_return json::OrderedValue(nullptr);
  }

  // 8.: the session's transport, then its lease.
  auto step8 = sessions.session_client();
  auto client = co_await std::move(step8);
  if (!client) co_return fail(api::api_error_code(command, session::SessionError::not_connected()));
  {
    const auto kind = client->status.borrow()->kind;
    if (kind == session::SessionState::Kind::Lost || kind == session::SessionState::Kind::Closed)
      co_return fail(api::api_error_code(command, session::SessionError::not_connected()));
  }
  std::uint32_t limit = 0;
  {
    auto negotiation = [&]() -> awaitable<tamri::expected<std::uint32_t, session::SessionError>> {
      const std::array<protocol::GaiaPacket, 2> settings{protocol::encode_set_transport_param(7, 4),
                                                         protocol::encode_set_transport_param(1, 0x00010009)};
      for (const auto& packet : settings) {
        auto step9 = session::session_request(*client, transport_request(packet));
        auto answer = co_await std::move(step9);
        if (!answer) co_return tamri::unexpected(answer.error());
      }
      auto step10 = session::session_request(*client, transport_request(protocol::encode_transport_info_request(3)));
      auto answer = co_await std::move(step10);
      if (!answer) co_return tamri::unexpected(answer.error());
      auto info = protocol::parse_transport_info(answer->payload);
      if (!info) co_return tamri::unexpected(session::SessionError::protocol_error("max rx: " + protocol::to_string(info.error())));
      co_return protocol::payload_limit_for_packet(info->value);
    };
    auto step11 = negotiation();
    auto negotiated = co_await std::move(step11);
    if (!negotiated)
      co_return fail(api::command_error_from_session(command, "negotiation_failed", negotiated.error()));
    limit = *negotiated;
  }
  auto step12 = read_abort_requested(state);
  if (co_await std::move(step12)) {
    client.reset();
    auto step13 = abandon_if_disconnected(state, *events);
    co_await std::move(step13);
    co_return json::OrderedValue(nullptr);
  }
  auto step14 = session::begin_lease(client->commands);
  auto grant = co_await std::move(step14);
  if (!grant) co_return fail(api::api_error_code(command, grant.error()));
  const auto max_payload = grant->max_payload;
  auto leased = session::link_lease_from_grant(executor, client->commands, std::move(*grant));
  std::uint32_t chunk = limit;
  if (max_payload && *max_payload >= 14) chunk = static_cast<std::uint32_t>(std::min<std::size_t>(*max_payload - 13, limit));
  client.reset();
  auto step15 = read_abort_requested(state);
  if (co_await std::move(step15)) {
    auto step16 = leased.link->close();
    (void)co_await std::move(step16);
    auto step17 = abandon_if_disconnected(state, *events);
    co_await std::move(step17);
    co_return json::OrderedValue(nullptr);
  }

  // 9.: the dongle's lease, then the link's stream.
  std::function<awaitable<void>()> end_dongle_lease;
  if (dongle_id) {
    auto step18 = options_.tunnel->begin_headset_upgrade_lease(*dongle_id);
    auto lease = co_await std::move(step18);
    if (lease.kind != HeadsetUpgradeLease::Kind::Granted) {
      const std::string error = lease.kind == HeadsetUpgradeLease::Kind::Refused ? refusal_text(lease.status)
                                                                                  : transport::transport_error_text(lease.error);
      TLOG_WARN("dongle refused the headset-upgrade lease", field("error", error));
      auto step19 = leased.link->close();
      (void)co_await std::move(step19);
      std::string_view code = "dongle_lease_failed";
      if (lease.kind == HeadsetUpgradeLease::Kind::Refused && lease.status == 0x21) code = "upgrade_already_running";
      if (lease.kind == HeadsetUpgradeLease::Kind::Refused && lease.status == 0x19) code = "dongle_lease_call";
      co_return fail(api::log_command_failure(command, code, error));
    }
    end_dongle_lease = std::move(lease.end);
  }
  if (auto stream = leased.link->upgrade_stream()) {
    auto link = leased.link;
    auto step20 = gaia_runtime::read_max_rx_before_stream(*stream, *link, leased.incoming, options_.reply_wait);
    auto size = co_await std::move(step20);
    if (!size) {
      const auto error = transport::transport_error_text(size.error());
      TLOG_WARN("dongle stream opt-in failed", field("error", error));
      auto step21 = leased.link->close();
      (void)co_await std::move(step21);
      if (end_dongle_lease) {
        auto step22 = end_dongle_lease();
        co_await std::move(step22);
      }
      co_return fail(api::log_command_failure(command, "dongle_upgrade_unsupported", error));
    }
    chunk = *size;
  }

  // 10.: what the driver gets.
  auto protocol_state = protocol::new_upgrade_protocol(file_id, chunk);
  protocol_state.total_size = image_length;
  auto channel = runtime::channel<gaia_runtime::DriverMessage>(gaia_runtime::kDriverMessageCapacity);
  auto input_tx = std::move(channel.first);
  auto input_rx = std::move(channel.second);
  std::shared_ptr<PendingConfirm> pending;
  {
    auto fields = co_await state.lock();
    pending = fields->pending_confirm;
  }
  auto forwarder = std::make_shared<UpgradeEventForwarder>(events, pending);
  runtime::Notify abort_notify;
  auto shared_image = std::make_shared<const std::vector<std::uint8_t>>(std::move(image));
  auto context = gaia_runtime::new_dfu_context(protocol_state, leased.link, shared_image, input_tx);
  context.abort = abort_notify;
  context.no_progress_timeout = options_.no_progress_timeout;
  context.abort_timeout = options_.abort_timeout;
  context.write_timeout = options_.write_timeout;
  context.stream_timeout = options_.stream_timeout;
  context.reconnect_timeout = options_.reconnect_timeout;
  context.reply_wait = options_.reply_wait;
  TLOG_INFO("starting firmware upgrade", field("branch", branch_id), field("device", headset.name),
            field("bytes", image_length), field("chunk", chunk), field("lease", true));

  // 11.: launched only for the same headset, and only when nobody asked to stop.
  {
    auto fields = co_await state.lock();
    const bool launch = !fields->abort_requested && fields->connected_headset &&
                        fields->connected_headset->device_id == headset.device_id;
    if (launch) {
      // A new update starts with no question: one left by an update that ended unanswered
      // would take this update's abort as its answer.
      {
        auto question = co_await pending->lock();
        question->reset();
      }
      auto join = runtime::spawn(executor, run_upgrade_task(std::move(context), std::move(leased.incoming), std::move(input_rx),
                                                            forwarder, pending, leased.reopener, end_dongle_lease));
      fields->upgrade_task.reset();
      fields->upgrade_task.emplace(UpgradeTask{std::move(input_tx), abort_notify, std::move(join)});
      fields->preparing = false;
      fields->abort_requested = false;
      co_return json::OrderedValue(nullptr);
    }
  }
  auto step23 = context.link->close();
  (void)co_await std::move(step23);
  if (end_dongle_lease) {
    auto step24 = end_dongle_lease();
    co_await std::move(step24);
  }
  auto step25 = abandon_if_disconnected(state, *events);
  co_await std::move(step25);
  co_return json::OrderedValue(nullptr);
}

awaitable<Result> UpgradeCommands::confirm(AppState& state, std::string kind, bool proceed) {
  constexpr std::string_view command = "confirm";
  auto parsed = protocol::confirm_kind_from_name(kind);
  if (!parsed || *parsed == protocol::ConfirmKind::None)
    co_return fail(api::log_command_failure(command, "unknown_confirm_kind", kind));
  std::optional<runtime::Sender<gaia_runtime::DriverMessage>> tx;
  std::shared_ptr<PendingConfirm> pending;
  {
    auto fields = co_await state.lock();
    if (!fields->upgrade_task) co_return fail(api::log_command_failure(command, "no_upgrade_running"));
    tx = fields->upgrade_task->input_tx;
    pending = fields->pending_confirm;
  }
  auto step26 = tx->send(driver_message_of(ConfirmAnswer{proceed, static_cast<ConfirmKind>(*parsed)}));
  auto sent = co_await std::move(step26);
  if (!sent) co_return fail(api::log_command_failure(command, "no_upgrade_running", "the upgrade task has ended"));
  {
    auto p = co_await pending->lock();
    p->reset();
  }
  co_return json::OrderedValue(nullptr);
}

awaitable<Result> UpgradeCommands::abort(AppState& state) {
  constexpr std::string_view command = "abort";
  std::optional<runtime::Sender<gaia_runtime::DriverMessage>> tx;
  std::shared_ptr<PendingConfirm> pending;
  runtime::Notify notify;
  {
    auto fields = co_await state.lock();
    if (!fields->upgrade_task) {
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
    kind = *p;
  }
  if (!kind) {
    notify.notify_one();
    co_return json::OrderedValue(nullptr);
  }
  auto step27 = tx->send(driver_message_of(ConfirmAnswer{false, *kind}));
  auto sent = co_await std::move(step27);
  if (!sent) co_return fail(api::log_command_failure(command, "no_upgrade_running", "the upgrade task has ended"));
  {
    auto p = co_await pending->lock();
    p->reset();
  }
  co_return json::OrderedValue(nullptr);
}

awaitable<Result> UpgradeCommands::upgrade_active(AppState& state) {
  auto fields = co_await state.lock();
  co_return json::OrderedValue(upgrade_busy(*fields));
}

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
