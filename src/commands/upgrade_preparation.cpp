// The steps of a headset firmware update's preparation and its launch.
#include "commands/upgrade_preparation.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/expected.h"
#include "dongle-protocol/tunnel2.h"
#include "firmware/upgrade_file.h"
#include "gaia_runtime/dfu.h"
#include "gaia_runtime/gaia_runtime.h"
#include "logging/log.h"
#include "protocol/encoders.h"
#include "protocol/frame.h"
#include "protocol/upgrade_protocol.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "session/request.h"
#include "transport/transport_error.h"

namespace tamri::commands {
namespace {

using logging::field;
constexpr const char* kLogTarget = "tamri_app_lib::commands";
constexpr std::string_view kCommand = "start_upgrade";
constexpr std::string_view kDonglePrefix = "dongle:";

using boost::asio::awaitable;

tamri::expected<void, PreparationStop> done() { return {}; }
tamri::unexpected<PreparationStop> stop(PreparationStop why) { return tamri::unexpected(std::move(why)); }
tamri::unexpected<PreparationStop> refuse(std::string_view code, std::optional<std::string> detail = std::nullopt) {
  return stop(PreparationStop::refused(code, std::move(detail)));
}

// A stored task means launch() has already reset both flags, so they are left alone. Otherwise the
// preparation stopped early, and a leftover `preparing` would make claim() refuse every later
// start.
void clear_preparation(AppStateFields& fields) {
  if (fields.upgrade_task) return;
  fields.preparing = false;
  fields.abort_requested = false;
}

// Protocol version 4 and the largest transmit packet set, then the receive limit read:
// the payload limit of one update packet.
awaitable<tamri::expected<std::uint32_t, session::SessionError>> read_payload_limit(session::SessionClient& client) {
  namespace param = protocol::transport_param;
  // The settings are sent one at a time, in this order, and the first that fails ends the
  // negotiation with its session error. The receive limit is therefore read only after both
  // requests have succeeded.
  const std::array<protocol::GaiaPacket, 2> settings{
      protocol::encode_set_transport_param(param::kProtocolVersion, param::kProtocolVersionV4),
      protocol::encode_set_transport_param(param::kMaxTxPacketSize, param::kMaxTxPacketSizeWanted)};
  for (const auto& packet : settings) {
    TAMRI_CO_TRY(co_await session::session_request(client, session::SessionRequest::internal(packet)));
  }
  const auto read = protocol::encode_transport_info_request(param::kMaxRxPacketSize);
  auto reply = TAMRI_CO_TRY(co_await session::session_request(client, session::SessionRequest::internal(read)));
  auto info = protocol::parse_transport_info(reply.payload);
  if (!info)
    co_return tamri::unexpected(session::SessionError::protocol_error("max rx: " + protocol::to_string(info.error())));
  // The reply gives the size of a whole packet; this turns it into the payload that fits in one.
  co_return protocol::payload_limit_for_packet(info->value);
}

// A status of 5 reads "BEGIN refused (0x05)".
std::string refusal_text(std::uint8_t status) { return fmt::format("BEGIN refused (0x{:02x})", status); }

// Only two statuses have a code of their own; any other refusal, and a lease that failed without
// one, gives dongle_lease_failed. The kind is tested along with the status because a failed lease
// still carries a status field, 0 by default.
std::string_view lease_refusal_code(const HeadsetUpgradeLease& lease) {
  namespace status = dongle_protocol::begin_status;
  if (lease.kind == HeadsetUpgradeLease::Kind::Refused && lease.status == status::updating) return "upgrade_already_running";
  if (lease.kind == HeadsetUpgradeLease::Kind::Refused && lease.status == status::call_active) return "dongle_lease_call";
  return "dongle_lease_failed";
}

// The running update: the driver, then the end of the dongle lease. A question the update
// asked ends with it: an abort after the end must not be taken as an answer to it.
awaitable<void> run_upgrade_task(gaia_runtime::DfuContext context, transport::IncomingReceiver incoming,
                                 runtime::Receiver<gaia_runtime::DriverMessage> input_rx,
                                 std::shared_ptr<UpgradeEventForwarder> forwarder,
                                 std::shared_ptr<PendingConfirm> pending,
                                 std::shared_ptr<transport::LinkReopener> reopener,
                                 std::function<awaitable<void>()> end_dongle_lease) {
  // The coroutine takes its arguments by value because it runs on after the preparation that built
  // them has gone.
  co_await gaia_runtime::run_dfu(std::move(context), std::move(incoming), std::move(input_rx),
                                 std::move(forwarder), std::move(reopener));
  {
    auto question = co_await pending->lock();
    question->reset();
  }
  // The lease ends only after the driver has returned, so the dongle stays reserved for the whole
  // transfer. The function is empty for a headset without a dongle lease.
  if (end_dongle_lease) {
    co_await end_dongle_lease();
  }
}

}  // namespace

// Clears `preparing` and `abort_requested` on every way out of the preparation (the
// command's task being dropped included), unless a task was launched meanwhile. It only
// tries the lock; when someone holds it, a task waits for it and clears the flags then,
// so they can never stay set. That task owns the state: it may run after the command's
// frame, and at shutdown after the application, has gone.
class PreparationGuard {
 public:
  PreparationGuard(std::shared_ptr<AppState> state, runtime::Executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {}
  // A copy would clear the flags a second time when it ended, perhaps while a later preparation
  // was relying on them.
  PreparationGuard(const PreparationGuard&) = delete;
  PreparationGuard& operator=(const PreparationGuard&) = delete;
  ~PreparationGuard() {
    // A destructor cannot co_await, so it can only try the lock here and must leave any waiting to
    // a spawned task.
    if (auto fields = state_->try_lock()) {
      clear_preparation(**fields);
      return;
    }
    // The state is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while captures would die with the temporary lambda. Until this task has run,
    // `preparing` stays set and claim() refuses a new start, so it cannot clear a newer
    // preparation's flags.
    runtime::spawn(executor_, [](std::shared_ptr<AppState> state) -> awaitable<void> {
      auto fields = co_await state->lock();
      clear_preparation(*fields);
    }(state_));
  }

 private:
  std::shared_ptr<AppState> state_;
  runtime::Executor executor_;
};

// ---- why it stopped ----

PreparationStop PreparationStop::abandoned() { return PreparationStop(Form::Abandon); }

PreparationStop PreparationStop::refused(std::string_view code, std::optional<std::string> detail) {
  PreparationStop out(Form::Refusal);
  out.code_ = code;
  out.detail_ = std::move(detail);
  return out;
}

// For session errors that choose their own command code; session_failed() is for those reported
// under a code the caller names.
PreparationStop PreparationStop::session_refused(session::SessionError error) {
  PreparationStop out(Form::SessionCode);
  out.session_error_ = std::move(error);
  return out;
}

PreparationStop PreparationStop::session_failed(std::string_view code, session::SessionError error) {
  PreparationStop out(Form::SessionText);
  out.code_ = code;
  out.session_error_ = std::move(error);
  return out;
}

// The two session forms can read the session error without a test because their factories always
// set it. An abandoned preparation has no code to report, so finish() asks is_abandon() before
// calling this.
api::CommandError PreparationStop::command_error() const {
  if (form_ == Form::SessionCode) return api::api_error_code(kCommand, *session_error_);
  if (form_ == Form::SessionText) return api::command_error_from_session(kCommand, code_, *session_error_);
  return api::log_command_failure(kCommand, code_, detail_);
}

// ---- the preparation ----

UpgradePreparation::UpgradePreparation(const UpgradeOptions& options, const firmware::CatalogueSettings& catalogue,
                                       std::shared_ptr<EventSink> events, std::shared_ptr<AppState> state,
                                       session::SessionManager& sessions, DongleSide& dongles, std::string branch_id,
                                       runtime::Executor executor)
    : options_(options),
      catalogue_(catalogue),
      events_(std::move(events)),
      state_(std::move(state)),
      sessions_(sessions),
      dongles_(dongles),
      branch_id_(std::move(branch_id)),
      executor_(std::move(executor)) {}

// Defined here because the guard's unique_ptr needs the complete PreparationGuard, a type that
// only this source file defines.
UpgradePreparation::~UpgradePreparation() = default;

// Runs the steps in order and returns the first stop. The stop points follow steps that may wait
// long, so an abort takes effect before the next one begins; launch() makes the last such test
// itself. The stream comes after the leases because it works on the leased link. Nothing is undone
// here: finish() does that.
PreparationStep UpgradePreparation::run() {
  TAMRI_CO_TRY(co_await claim());
  TAMRI_CO_TRY(co_await check_dongle_target());
  TAMRI_CO_TRY(co_await obtain_image());
  TAMRI_CO_TRY(co_await stop_point());
  TAMRI_CO_TRY(co_await negotiate_payload_limit());
  TAMRI_CO_TRY(co_await stop_point());
  TAMRI_CO_TRY(co_await lease_session_link());
  TAMRI_CO_TRY(co_await stop_point());
  TAMRI_CO_TRY(co_await lease_dongle());
  TAMRI_CO_TRY(co_await open_stream());
  co_return co_await launch();
}

PreparationStep UpgradePreparation::claim() {
  if (dongles_.is_upgrade_running()) co_return refuse("upgrade_already_running", "dongle update");
  auto fields = co_await state_->lock();
  // The test and the setting of `preparing` below happen under one lock, so of two simultaneous
  // starts only one gets through.
  if (fields->preparing || upgrade_busy(*fields)) co_return refuse("upgrade_already_running");
  if (!fields->connected_headset) co_return refuse("no_device_connected");
  // "file" is a reserved branch id that means the staged file instead of a catalogue branch. The
  // staged file stays in the state, so a failed update can be started again without staging it
  // anew.
  if (branch_id_ == "file") {
    if (!fields->staged_firmware) co_return refuse("unknown_branch", "file");
    staged_ = fields->staged_firmware;
  }
  // Drops the task of an update that has ended. abort() looks for a task before it looks at
  // `preparing`, so a leftover one would catch an abort meant for this preparation.
  fields->upgrade_task.reset();
  fields->preparing = true;
  fields->abort_requested = false;
  // A copy: the later steps work on the headset as it was at the start, and launch() compares its
  // device id with the one connected by then.
  headset_ = *fields->connected_headset;
  // Made only after every refusal above, so a refused start cannot clear the flags of the
  // preparation that is already running.
  claim_guard_ = std::make_unique<PreparationGuard>(state_, executor_);
  co_return done();
}

PreparationStep UpgradePreparation::check_dongle_target() {
  if (is_dongle_route(headset_.device_id)) {
    // The address is what follows the seven characters of "dongle:". If it does not parse,
    // dongle_id_ stays empty, and both this check and lease_dongle() are passed over.
    if (auto address = protocol::parse_bt_address(std::string_view(headset_.device_id).substr(kDonglePrefix.size())))
      dongle_id_ = dongle_protocol::DongleId{*address};
  }
  if (!dongle_id_) co_return done();
  auto target = co_await options_.tunnel->refresh_dongle_target(*dongle_id_);
  // A target that could not be read again is not checked.
  if (target && !can_carry_update(*target)) {
    TLOG_WARN("headset update refused: the dongle's target does not support it");
    co_return refuse("dongle_upgrade_unsupported");
  }
  co_return done();
}

// The model is needed for the download, but it is checked for a staged file too: a headset of
// unknown model gets neither.
PreparationStep UpgradePreparation::obtain_image() {
  auto model = protocol::model_from_bt_name(headset_.name);
  if (!model) co_return refuse("unsupported_model", headset_.name);
  if (staged_) {
    TLOG_WARN("installing a firmware file without a Tamri signature", field("device", headset_.name),
              field("bytes", staged_->size()));
    // Copied because the staged bytes are shared and constant, while launch() moves image_ into
    // the update's own buffer.
    image_ = *staged_;
    staged_.reset();
  } else {
    auto downloaded = TAMRI_CO_TRY(co_await download_image(*model));
    image_ = std::move(downloaded);
  }
  file_id_ = firmware::upgrade_file_id(image_);
  co_return done();
}

awaitable<tamri::expected<std::vector<std::uint8_t>, PreparationStop>> UpgradePreparation::download_image(
    protocol::HeadsetModel model) {
  constexpr std::string_view failed = "firmware_download_failed";
  auto client = firmware::firmware_http_client(options_.http);
  if (!client) co_return refuse(failed, "manifest: http error: no HTTP client");
  // The manifest is fetched anew, not kept from check_firmware, so a branch that has since been
  // withdrawn ends as unknown_branch. The "manifest: " prefix in the details tells a failure here
  // from one of the image download.
  auto manifest = co_await firmware::fetch_firmware_manifest(*client, catalogue_, model);
  if (!manifest) co_return refuse(failed, "manifest: " + firmware::to_string(manifest.error()));
  // Points into `manifest`, which must therefore stay alive until the image has been downloaded.
  const auto* branch = firmware::find_branch_by_id(manifest->branches, branch_id_);
  if (!branch) co_return refuse("unknown_branch", branch_id_);
  auto image = co_await firmware::download_branch_image(*client, catalogue_, model, branch->firmware_path);
  if (!image) co_return refuse(failed, firmware::to_string(image.error()));
  co_return std::move(*image);
}

PreparationStep UpgradePreparation::stop_point() {
  auto fields = co_await state_->lock();
  if (fields->abort_requested) co_return stop(PreparationStop::abandoned());
  co_return done();
}

PreparationStep UpgradePreparation::negotiate_payload_limit() {
  client_ = co_await sessions_.session_client();
  if (!client_) co_return stop(PreparationStop::session_refused(session::SessionError::not_connected()));
  // A client can still be handed out for a session that has ended, so its state is looked at
  // before any request is sent.
  const auto kind = client_->status.borrow()->kind;
  if (kind == session::SessionState::Kind::Lost || kind == session::SessionState::Kind::Closed)
    co_return stop(PreparationStop::session_refused(session::SessionError::not_connected()));
  auto limit = co_await read_payload_limit(*client_);
  if (!limit) co_return stop(PreparationStop::session_failed("negotiation_failed", limit.error()));
  payload_limit_ = *limit;
  co_return done();
}

PreparationStep UpgradePreparation::lease_session_link() {
  auto grant = co_await session::begin_lease(client_->commands);
  if (!grant) co_return stop(PreparationStop::session_refused(grant.error()));
  // Read before the grant is moved into link_lease_from_grant on the next line.
  const auto max_payload = grant->max_payload;
  leased_ = session::link_lease_from_grant(executor_, client_->commands, std::move(*grant));
  // A packet on the leased link spends 13 of the link's payload bytes on its framing.
  chunk_ = payload_limit_;
  // With 100 payload bytes on the link and a negotiated limit of 200, the chunk is 100 - 13 = 87;
  // with a limit of 64 it stays 64. 14 is the smallest size that leaves a byte for data. Below
  // that, or with no size given, the negotiated limit is used as it is.
  if (max_payload && *max_payload >= 14)
    chunk_ = static_cast<std::uint32_t>(std::min<std::size_t>(*max_payload - 13, payload_limit_));
  // The session client is of no further use: from here the steps talk over the leased link.
  client_.reset();
  co_return done();
}

PreparationStep UpgradePreparation::lease_dongle() {
  if (!dongle_id_) co_return done();
  auto lease = co_await options_.tunnel->begin_headset_upgrade_lease(*dongle_id_);
  if (lease.kind == HeadsetUpgradeLease::Kind::Granted) {
    // From here on someone has to call this function: give_back() if the preparation stops, or the
    // update task once launch() has handed it over.
    end_dongle_lease_ = std::move(lease.end);
    co_return done();
  }
  // The status byte means something only for a refusal; for a failed lease the transport error is
  // the explanation.
  const std::string error = lease.kind == HeadsetUpgradeLease::Kind::Refused ? refusal_text(lease.status)
                                                                              : transport::transport_error_text(lease.error);
  TLOG_WARN("dongle refused the headset-upgrade lease", field("error", error));
  co_return refuse(lease_refusal_code(lease), error);
}

PreparationStep UpgradePreparation::open_stream() {
  auto link = leased_->link;
  auto stream = link->upgrade_stream();
  // A link without an upgrade stream keeps the chunk size worked out in lease_session_link().
  if (!stream) co_return done();
  auto size = co_await gaia_runtime::read_max_rx_before_stream(*stream, *link, leased_->incoming, options_.reply_wait);
  if (!size) {
    const auto error = transport::transport_error_text(size.error());
    TLOG_WARN("dongle stream opt-in failed", field("error", error));
    // The leases are still held at this point; finish() returns them before the refusal reaches
    // the caller.
    co_return refuse("dongle_upgrade_unsupported", error);
  }
  // With a stream, the size read for it replaces the earlier chunk size altogether.
  chunk_ = *size;
  co_return done();
}

PreparationStep UpgradePreparation::launch() {
  // Taken now because image_ is moved away below, and the log line still needs its length.
  const auto image_length = static_cast<std::uint32_t>(image_.size());
  auto protocol_state = protocol::new_upgrade_protocol(file_id_, chunk_);
  protocol_state.total_size = image_length;
  auto channel = runtime::channel<gaia_runtime::DriverMessage>(gaia_runtime::kDriverMessageCapacity);
  auto input_tx = std::move(channel.first);
  auto input_rx = std::move(channel.second);
  std::shared_ptr<PendingConfirm> pending;
  {
    auto fields = co_await state_->lock();
    pending = fields->pending_confirm;
  }
  auto forwarder = std::make_shared<UpgradeEventForwarder>(events_, pending);
  runtime::Notify abort_notify;
  auto image = std::make_shared<const std::vector<std::uint8_t>>(std::move(image_));
  auto context = gaia_runtime::new_dfu_context(protocol_state, leased_->link, image, input_tx);
  // The driver and the stored UpgradeTask get the same signal, which is how notify_one() in
  // abort() reaches the driver.
  context.abort = abort_notify;
  context.no_progress_timeout = options_.no_progress_timeout;
  context.abort_timeout = options_.abort_timeout;
  context.write_timeout = options_.write_timeout;
  context.stream_timeout = options_.stream_timeout;
  context.reconnect_timeout = options_.reconnect_timeout;
  context.reply_wait = options_.reply_wait;
  TLOG_INFO("starting firmware upgrade", field("branch", branch_id_), field("device", headset_.name),
            field("bytes", image_length), field("chunk", chunk_), field("lease", true));

  // Only for the same headset, and only when nobody asked to stop.
  auto fields = co_await state_->lock();
  // The state lock is held from this test until the task is stored. An abort or a disconnect that
  // needs the lock is either seen here or finds the finished UpgradeTask, never a gap between
  // them.
  if (fields->abort_requested || !fields->connected_headset || fields->connected_headset->device_id != headset_.device_id)
    co_return stop(PreparationStop::abandoned());
  // A new update starts with no question: one left by an update that ended unanswered
  // would take this update's abort as its answer.
  {
    // This takes the question's lock while holding the state lock. Code that holds the question's
    // lock must not wait for the state lock, or the two could block each other.
    auto question = co_await pending->lock();
    question->reset();
  }
  // Exchanging the function for an empty one hands over the duty to end the dongle lease, so that
  // it is not ended a second time by give_back().
  auto task = run_upgrade_task(std::move(context), std::move(leased_->incoming), std::move(input_rx), forwarder, pending,
                               leased_->reopener, std::exchange(end_dongle_lease_, nullptr));
  leased_.reset();
  auto join = runtime::spawn(executor_, std::move(task));
  fields->upgrade_task.reset();
  fields->upgrade_task.emplace(UpgradeTask{std::move(input_tx), abort_notify, std::move(join)});
  // Cleared under the same lock that stored the task, so nobody sees the update as neither
  // preparing nor running. The guard later finds the task and leaves the flags alone.
  fields->preparing = false;
  fields->abort_requested = false;
  co_return done();
}

// Works from whichever step the preparation stopped at, since each part is tested before it is
// returned. The link is closed first and the dongle lease ended after it, the order a running
// update keeps too.
awaitable<void> UpgradePreparation::give_back() {
  client_.reset();
  if (leased_) {
    (void)co_await leased_->link->close();
  }
  if (end_dongle_lease_) {
    auto end = std::exchange(end_dongle_lease_, nullptr);
    co_await end();
  }
  leased_.reset();
}

// The reason is found by looking at the state again: without a connected headset the stop counts
// as a disconnect and is only logged. If a headset is connected, the page is told of a
// cancellation.
awaitable<void> UpgradePreparation::report_abandon() {
  bool connected;
  {
    auto fields = co_await state_->lock();
    connected = fields->connected_headset.has_value();
  }
  if (!connected) {
    TLOG_INFO("firmware upgrade preparation abandoned: device disconnected");
    co_return;
  }
  TLOG_INFO("firmware upgrade cancelled before transfer");
  // Same event and keys as UpgradeEventForwarder sends for a failed update, so the page sees a
  // cancel before the transfer like one during it.
  json::Value payload = {{"detail", "cancelled before transfer"}, {"reason", "user_aborted"}};
  (void)emit_json(*events_, "upgrade://error", payload);  // a page that is gone loses the event, nothing else
}

// After a successful launch nothing is given back, because the update task owns the link and the
// lease by then. A refusal becomes the command's error, with no page event. An abandoned
// preparation answers like a success, and the page learns of a cancellation from the event alone.
awaitable<api::CommandOutcome> UpgradePreparation::finish(tamri::expected<void, PreparationStop> prepared) {
  if (prepared) co_return json::OrderedValue(nullptr);
  // Done before either report, so the link and the dongle are released by the time the page hears
  // of the stop.
  co_await give_back();
  if (!prepared.error().is_abandon()) co_return api::fail(prepared.error().command_error());
  co_await report_abandon();
  co_return json::OrderedValue(nullptr);
}

}  // namespace tamri::commands
