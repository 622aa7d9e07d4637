// The control session task: start-up reads, the serving loop, requests and their
// deadlines, and the handle's operations. Every wait that joins several sources tries
// each without waiting, from a random start, and then sleeps on the one wake-up.
#include "dongle/control/control.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "core/expected.h"
#include "logging/log.h"
#include "runtime/timer.h"

namespace tamri::dongle {

namespace {

// Runs one control session as a single coroutine and connects it to the handle that callers use.
// The handle queues a command together with a one-shot reply sender; the task reads the dongle's
// identity and state, then serves commands, reports and deadlines one at a time, and finally
// answers whatever is left and stops the pump. Requests read the same report queue as the serving
// loop and pass frames that are not their answer to ControlCore, so held state and the pending
// command can change during a request. Cancellation, commands and reports share one wake-up, and
// each wait rechecks its sources after waking.
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::control";

namespace code = dongle_protocol::control_code;
namespace op = dongle_protocol::opcode;
using dongle_protocol::hex_byte;
using runtime::Clock;

// Marks a start-up request that ended because the session was cancelled; never leaves
// the session.
constexpr std::string_view kCancelled = "cancelled";
// The payload of a request that carries none.
constexpr std::span<const std::uint8_t> kNoPayload;

// Used both by the ending task and by the handle when a channel is gone, so callers get the same
// error whichever side notices first.
ControlError session_ended() { return {code::dongle_link_lost, "control session ended"}; }

std::minstd_rand& random_engine() {
  // One engine per thread needs no lock. The coroutine may resume on another thread, so the
  // reference must not be kept across a co_await.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return engine;
}

// An empty payload reads as reason 0, so a refusal without a reason byte can still be translated.
std::uint8_t first_byte(const std::vector<std::uint8_t>& payload) { return payload.empty() ? 0 : payload[0]; }

std::string firmware_text(const DongleInfo& info) {
  if (!info.firmware) return "none";
  return fmt::format("{}.{}.{}", info.firmware->major, info.firmware->minor, info.firmware->patch);
}

class SessionTask {
 public:
  SessionTask(dongle_hid::LinkPump pump, runtime::Receiver<QueuedCommand> commands,
              std::shared_ptr<Cancellation> cancellation, ControlCore core)
      : pump_(std::move(pump)), commands_(std::move(commands)), cancel_(std::move(cancellation)), core_(std::move(core)) {
    // Both queues signal the same Notify that cancel() uses, which lets the task sleep in one
    // place. Without this, a new command or report would not end a wait.
    commands_.attach_wake(cancel_->wake);
    pump_.reports.attach_wake(cancel_->wake);
  }

  boost::asio::awaitable<void> run() {
    // Each outcome of the start leads to end_session, so commands queued during a failed or
    // cancelled start are still answered and the pump is stopped. A cancelled start is not logged
    // as a failure.
    auto started = co_await read_dongle_info();
    if (started) {
      co_await control_session_loop();
    } else if (started.error().code != kCancelled) {
      TLOG_WARN("dongle control session did not start", logging::field("code", started.error().code),
                logging::field("detail", started.error().detail));
    }
    co_await end_session();
  }

 private:
  bool cancelled() const { return cancel_->cancelled.load(); }

  // ---- requests ----

  boost::asio::awaitable<ControlResult<ControlResponse>> control_request(std::uint8_t opcode,
                                                                         std::span<const std::uint8_t> payload,
                                                                         runtime::Duration timeout) {
    // Start-up races the cancellation; once serving, a request runs to its own end.
    const bool observe_cancel = starting_;
    // The id ties the response to this request. Each call takes a new one, so a late answer to an
    // earlier attempt cannot be mistaken for the current one.
    const std::uint16_t id = core_.next_request_id();
    auto frame = dongle_protocol::encode_control_frame(opcode, id, payload);
    if (!frame) co_return tamri::unexpected(ControlError{code::dongle_protocol, dongle_protocol::to_string(frame.error())});
    dongle_hid::Report report(frame->begin(), frame->end());
    auto written = co_await dongle_hid::pump_write(pump_, std::move(report));
    if (!written) co_return tamri::unexpected(ControlError{code::dongle_link_lost, dongle_hid::link_error_debug(written.error())});
    // The reply time starts after the write has finished, so a slow write does not use it up.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // During start-up a coin toss decides whether cancellation or a queued report is looked at
      // first, so neither always wins. Cancellation is checked again before sleeping in either
      // case.
      const bool cancel_first = observe_cancel && (random_engine()() & 1U) != 0;
      if (cancel_first && cancelled()) co_return tamri::unexpected(ControlError{kCancelled, {}});
      // The queue is tried before the deadline, so an answer that has already arrived counts even
      // if the time has just run out.
      auto item = pump_.reports.try_recv();
      if (item) {
        if (!*item)
          co_return tamri::unexpected(ControlError{code::dongle_link_lost, dongle_hid::link_error_debug(item->error())});
        auto decoded = dongle_protocol::decode_control_frame(**item);
        if (!decoded) {
          TLOG_WARN("dongle control: unreadable report",
                    logging::display("error", dongle_protocol::to_string(decoded.error())));
          continue;
        }
        if (decoded->kind == dongle_protocol::frame_kind::response && decoded->request_id == id) {
          // The id matched but the opcode did not: the exchange is out of step, so the request
          // fails at once instead of waiting for the timeout.
          if (decoded->opcode != opcode)
            co_return tamri::unexpected(ControlError{
                code::dongle_protocol,
                fmt::format("response opcode {} for request {}", hex_byte(decoded->opcode), hex_byte(opcode))});
          co_return ControlResponse{std::move(decoded->payload), decoded->request_id, decoded->opcode, decoded->status};
        }
        // Events that arrive during the request are handled now. They can settle core_.pending,
        // replace the status or publish, so callers must look at that state again after awaiting a
        // request.
        core_.route_control_frame(*decoded);
        continue;
      }
      if (item.error() == runtime::TryRecvError::Closed)
        co_return tamri::unexpected(ControlError{code::dongle_link_lost, "reader ended"});
      if (observe_cancel && cancelled()) co_return tamri::unexpected(ControlError{kCancelled, {}});
      if (Clock::now() >= deadline)
        co_return tamri::unexpected(ControlError{code::dongle_timeout, "no response to opcode " + hex_byte(opcode)});
      // The wake-up may belong to a command that is not served here. It stays in its queue, and
      // serve_one tries the queues before it sleeps, so it is not lost.
      co_await cancel_->wake.wait_until(deadline);
    }
  }

  // ---- start-up ----

  boost::asio::awaitable<ControlResult<void>> read_dongle_info() {
    const auto reply = core_.timings.reply;
    ControlResult<ControlResponse> response = tamri::unexpected(ControlError{code::dongle_timeout, {}});
    // A setting of zero or less still makes one attempt, so the placeholder error above is always
    // replaced.
    const int attempts = std::max(1, core_.timings.get_info_attempts);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      response = co_await control_request(op::get_info, kNoPayload, reply);
      // Only a timeout is repeated. With the defaults, a silent dongle fails the start after three
      // waits of one second; a lost link or a malformed answer fails it immediately.
      if (response || response.error().code != code::dongle_timeout) break;
    }
    const auto answer = TAMRI_CO_TRY(std::move(response));
    if (answer.status != 0)
      co_return tamri::unexpected(core_.control_error_code(op::get_info, answer.status, first_byte(answer.payload)));
    auto info = dongle_protocol::parse_dongle_info(answer.payload);
    if (!info)
      co_return tamri::unexpected(ControlError{code::dongle_protocol, "GET_INFO: " + dongle_protocol::to_string(info.error())});
    TLOG_INFO("dongle control: info", logging::display("firmware", firmware_text(*info)), logging::field("build", info->build),
              logging::field("variant", info->variant), logging::display("channel", dongle_protocol::channel_name(info->channel)),
              logging::field("trust", info->trust), logging::display("commands", fmt::format("{:#010x}", info->commands)),
              logging::display("capabilities", fmt::format("{:#010x}", info->capabilities)));
    // The state must exist before STATUS is requested, since ControlCore rejects STATUS records
    // without it, and refresh_peer and the mute read write into it.
    core_.state = ControlState{std::nullopt, std::nullopt, *info, std::nullopt};
    // Mute counts as supported only if the capability bit and both opcodes are present, because a
    // set is checked and repaired with the read.
    core_.mute_supported = info->has_capability(11) && info->supports_opcode(op::get_local_mic_mute) &&
                           info->supports_opcode(op::set_local_mic_mute);

    std::optional<std::uint8_t> status_opcode;
    // The v3 request is preferred and carries its own payload. If the dongle supports neither
    // opcode, the status stays empty and start-up goes on.
    if (info->supports_opcode(op::status_v3))
      status_opcode = op::status_v3;
    else if (info->supports_opcode(op::status))
      status_opcode = op::status;
    if (status_opcode) {
      std::span<const std::uint8_t> payload;
      if (*status_opcode == op::status_v3) payload = dongle_protocol::kStatusV3Payload;
      // A request that fails outright ends the start, whereas a refusal only leaves the status
      // unknown.
      auto status = TAMRI_CO_TRY(co_await control_request(*status_opcode, payload, reply));
      if (status.status == 0) core_.handle_control_status(status.payload);
    }
    // The peer is read after STATUS so that refresh_peer can correct its connected flag from that
    // record.
    co_await refresh_peer();
    // The two reads around this check return quietly when cancelled, so the flag has to be tested
    // here to end the start.
    if (cancelled()) co_return tamri::unexpected(ControlError{kCancelled, {}});
    if (core_.mute_supported) co_await read_local_mic_mute();
    if (cancelled()) co_return tamri::unexpected(ControlError{kCancelled, {}});
    // From here on requests no longer watch for cancellation; only the serving loop does, between
    // two pieces of work.
    starting_ = false;
    core_.publish_control_state();
    co_return ControlResult<void>{};
  }

  boost::asio::awaitable<void> refresh_peer() {
    // Cleared before the request, so that a STATUS event arriving during the read can ask for
    // another one. Clearing it afterwards would lose that wish.
    core_.peer_refresh_needed = false;
    if (!core_.state || !core_.state->info.supports_opcode(op::get_peer)) co_return;
    auto response = co_await control_request(op::get_peer, kNoPayload, core_.timings.reply);
    if (!response && response.error().code == kCancelled) co_return;
    if (!response) {
      TLOG_INFO("dongle control: GET_PEER failed", logging::field("code", response.error().code),
                logging::field("detail", response.error().detail));
      // A failed read keeps the previous peer and is not repeated until a later STATUS record sets
      // the flag again.
      co_return;
    }
    if (response->status != 0) {
      TLOG_INFO("dongle control: GET_PEER refused", logging::field("result", response->status));
      co_return;
    }
    auto peer = dongle_protocol::parse_peer_info(response->payload);
    if (!peer) {
      TLOG_WARN("dongle control: unreadable peer", logging::display("error", dongle_protocol::to_string(peer.error())));
      co_return;
    }
    // Looked up after the request, because an event may have replaced the status meanwhile. If its
    // connection field is valid and not 3, it overrules the connected flag in the peer record.
    const auto& status = core_.state->status;
    if (status && status->flag(3) && status->connection != 3) peer->connected = false;
    core_.state->peer = std::move(*peer);
  }

  boost::asio::awaitable<void> read_local_mic_mute() {
    auto mute = co_await get_local_mic_mute();
    if (!mute && mute.error().code == kCancelled) co_return;
    if (mute) {
      TLOG_INFO("dongle control: silent mute", logging::display("record", dongle_protocol::to_debug_string(*mute)));
      core_.state->local_mic_mute = *mute;
    } else {
      TLOG_WARN("dongle control: silent mute unreadable", logging::field("code", mute.error().code),
                logging::field("detail", mute.error().detail));
      // An unreadable value is dropped, so the state shows it as unknown instead of repeating an
      // old one.
      core_.state->local_mic_mute.reset();
    }
  }

  boost::asio::awaitable<ControlResult<LocalMicMute>> get_local_mic_mute() {
    auto response = TAMRI_CO_TRY(co_await control_request(op::get_local_mic_mute, kNoPayload, core_.timings.reply));
    if (response.status != 0)
      co_return tamri::unexpected(ControlError{code::dongle_refused, "GET_LOCAL_MIC_MUTE " + hex_byte(response.status)});
    auto mute = dongle_protocol::parse_local_mic_mute(response.payload);
    if (!mute)
      co_return tamri::unexpected(
          ControlError{code::dongle_protocol, "local mic mute: " + dongle_protocol::to_string(mute.error())});
    co_return *mute;
  }

  // ---- serving ----

  boost::asio::awaitable<void> control_session_loop() {
    for (;;) {
      // The synchronous core can only set this flag; the read happens here, between two pieces of
      // work. serve_one returns after each piece, so the flag is tested again before the next
      // wait.
      if (core_.peer_refresh_needed) {
        co_await refresh_peer();
        core_.publish_control_state();
      }
      const bool serving = co_await serve_one();
      if (!serving) break;
    }
  }

  // Waits for the first of the four sources and serves it; false when the loop ends.
  boost::asio::awaitable<bool> serve_one() {
    enum Source { Cancel, Commands, Reports, PendingDeadline };
    std::array<Source, 4> order{Cancel, Commands, Reports, PendingDeadline};
    for (;;) {
      // Rotating by a random amount keeps a busy source from starving the others. An offset of 2
      // applied to the initial order gives Reports, PendingDeadline, Cancel, Commands.
      std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(random_engine()() % 4), order.end());
      for (Source source : order) {
        switch (source) {
          case Cancel:
            if (cancelled()) co_return false;
            break;
          case Commands: {
            auto next = commands_.try_recv();
            if (next) {
              // An empty queue entry carries no command; it is skipped but still counts as served.
              if (*next) {
                ControlCommand command = std::move(**next);
                co_await serve_command(std::move(command));
              }
              co_return true;
            }
            // A closed command channel ends the loop just as a cancellation does.
            if (next.error() == runtime::TryRecvError::Closed) co_return false;
            break;
          }
          case Reports: {
            auto item = pump_.reports.try_recv();
            if (item) {
              if (!*item) {
                TLOG_INFO("dongle control link ended", logging::display("error", dongle_hid::link_error_debug(item->error())));
                co_return false;
              }
              core_.handle_control_report(**item);
              co_return true;
            }
            if (item.error() == runtime::TryRecvError::Closed) co_return false;
            break;
          }
          case PendingDeadline:
            // The deadline is handled in this loop, so a request that is being served delays it
            // until that request has ended.
            if (core_.pending && Clock::now() >= core_.pending->deadline) {
              co_await handle_deadline();
              co_return true;
            }
            break;
        }
      }
      // Without a pending command there is no time limit, and the task sleeps until a source wakes
      // it.
      std::optional<runtime::Deadline> until;
      if (core_.pending) until = core_.pending->deadline;
      co_await cancel_->wake.wait_until(until);
    }
  }

  boost::asio::awaitable<void> serve_command(ControlCommand command) {
    if (auto* c = std::get_if<command::SetMode>(&command)) {
      const auto payload = dongle_protocol::encode_set_mode_payload(c->mode, c->transport);
      // The sender moves into the alternative that complete_pending_command expects for this kind:
      // ModeChange goes with SetModeResult, Pairing with void.
      std::variant<ReplySender<SetModeResult>, ReplySender<void>> reply(std::move(c->reply));
      co_await serve_completing(PendingKind::ModeChange, op::set_mode, payload, core_.timings.mode_completion,
                                std::move(reply));
    } else if (auto* c = std::get_if<command::StartPairing>(&command)) {
      std::variant<ReplySender<SetModeResult>, ReplySender<void>> reply(std::move(c->reply));
      co_await serve_completing(PendingKind::Pairing, op::start_pairing, kNoPayload, core_.timings.pairing_completion,
                                std::move(reply));
    } else if (auto* c = std::get_if<command::ReadPeer>(&command)) {
      auto peer = co_await serve_read_peer();
      (void)c->reply.send(std::move(peer));
    } else if (auto* c = std::get_if<command::SetLocalMicMute>(&command)) {
      auto mute = co_await serve_set_local_mic_mute(c->enabled);
      (void)c->reply.send(std::move(mute));
    }
  }

  // Serves a command that may finish later. The first response either settles it at once or, with
  // status 1, leaves it in the pending slot until a completion event, a STATUS record or the
  // deadline settles it.
  boost::asio::awaitable<void> serve_completing(PendingKind kind, std::uint8_t opcode,
                                                std::span<const std::uint8_t> payload, runtime::Duration completion,
                                                std::variant<ReplySender<SetModeResult>, ReplySender<void>> reply) {
    // Uses the reply by reference, so it must not be called once the reply has moved into the
    // PendingCommand below.
    auto fail = [&reply](ControlError error) {
      std::visit([&](auto& r) { (void)r.send(tamri::unexpected(std::move(error))); }, reply);
    };
    if (!core_.state->info.supports_opcode(opcode)) {
      fail({code::dongle_unsupported, "opcode " + hex_byte(opcode)});
      co_return;
    }
    // There is one pending slot, so a second completing command is refused without sending
    // anything to the dongle.
    if (core_.pending) {
      fail({code::dongle_busy, "another command is still running"});
      co_return;
    }
    auto response = co_await control_request(opcode, payload, core_.timings.reply);
    if (!response) {
      fail(std::move(response.error()));
      co_return;
    }
    TLOG_INFO("dongle command answered", logging::display("opcode", hex_byte(opcode)),
              logging::field("result", response->status));
    // The completion time counts from the response, not from the request: by default 20 seconds
    // for a mode change and 5 for pairing.
    PendingCommand command{kind, std::move(reply), Clock::now() + completion, response->request_id, false, opcode};
    if (response->status == 1) {
      core_.pending = std::move(command);
      co_return;
    }
    // Any other status is final: 2 answers a mode change with NoChange, for example. The scope is
    // passed as 0, so status 23 becomes an error here and not StoredNotActive.
    core_.complete_pending_command(std::move(command), response->status, first_byte(response->payload), 0,
                                   core_.microphone_flag());
  }

  // Returns the record as the dongle sent it. Unlike refresh_peer, it neither corrects the
  // connected flag nor stores or publishes the result, and it is allowed while another command is
  // pending.
  boost::asio::awaitable<ControlResult<PeerInfo>> serve_read_peer() {
    if (!core_.state->info.supports_opcode(op::get_peer))
      co_return tamri::unexpected(ControlError{code::dongle_unsupported, "GET_PEER"});
    auto response = TAMRI_CO_TRY(co_await control_request(op::get_peer, kNoPayload, core_.timings.reply));
    if (response.status != 0)
      co_return tamri::unexpected(ControlError{code::dongle_refused, "GET_PEER " + hex_byte(response.status)});
    auto peer = dongle_protocol::parse_peer_info(response.payload);
    if (!peer) co_return tamri::unexpected(ControlError{code::dongle_protocol, dongle_protocol::to_string(peer.error())});
    co_return *peer;
  }

  boost::asio::awaitable<ControlResult<LocalMicMute>> serve_set_local_mic_mute(bool enabled) {
    if (!core_.mute_supported) co_return tamri::unexpected(ControlError{code::dongle_unsupported, "local mic mute"});
    if (core_.pending) co_return tamri::unexpected(ControlError{code::dongle_busy, "another command is still running"});
    const auto payload = dongle_protocol::encode_set_local_mic_mute_payload(enabled);
    auto response = co_await control_request(op::set_local_mic_mute, payload, core_.timings.mute_set_reply);
    if (response) {
      TLOG_INFO("dongle silent mute set", logging::field("enabled", enabled), logging::field("result", response->status));
    } else {
      TLOG_INFO("dongle silent mute set", logging::field("enabled", enabled),
                logging::display("result", dongle_protocol::to_debug_string(response.error())));
    }
    // A placeholder: each path that reaches the error handling below has assigned a real error,
    // and the successful path returns before it.
    ControlResult<LocalMicMute> outcome = tamri::unexpected(ControlError{});
    if (!response) {
      outcome = tamri::unexpected(std::move(response.error()));
    } else if (response->status == 0 || response->status == 2) {
      auto record = dongle_protocol::parse_local_mic_mute(response->payload);
      if (!record) {
        outcome = tamri::unexpected(
            ControlError{code::dongle_protocol, "local mic mute: " + dongle_protocol::to_string(record.error())});
      } else {
        // A different stored value is logged but not treated as a failure. The caller and the
        // published state both get what the dongle reported, not what was asked for.
        if (record->enabled != enabled)
          TLOG_WARN("dongle stored another silent mute value", logging::field("enabled", enabled),
                    logging::display("record", dongle_protocol::to_debug_string(*record)));
        core_.state->local_mic_mute = *record;
        core_.publish_control_state();
        co_return *record;
      }
    } else {
      outcome = tamri::unexpected(
          core_.control_error_code(op::set_local_mic_mute, response->status, first_byte(response->payload)));
    }
    const ControlError& error = outcome.error();
    TLOG_WARN("dongle silent mute not changed", logging::field("code", error.code), logging::field("detail", error.detail));
    // The dongle may have stored the value although the request failed, for example when only the
    // answer timed out. Reading it again lets the published state show what the dongle holds while
    // the caller still gets the error. On a lost link the read would be pointless.
    if (error.code != code::dongle_link_lost) {
      co_await read_local_mic_mute();
      core_.publish_control_state();
    }
    co_return outcome;
  }

  boost::asio::awaitable<void> handle_deadline() {
    // Copied before the request, because a frame handled during it can settle the command and
    // empty the slot.
    const std::uint16_t id = core_.pending->request_id;
    const bool extended = core_.pending->extended;
    // Before giving up, the dongle is asked for its STATUS. The record can settle the command
    // through handle_control_status, and then nothing is left to do here.
    auto response = co_await control_request(op::status, kNoPayload, core_.timings.reply);
    if (response && response->status == 0 && core_.handle_control_status(response->payload))
      core_.publish_control_state();
    if (!core_.pending) co_return;
    const auto& status = core_.state->status;
    // A command that the dongle still reports as running gets one extension of mode_completion,
    // for pairing too: with the defaults, pairing waits 5 seconds and then 20 more. The second
    // expiry ends it.
    if (status && status->command_in_progress && status->in_progress_request_id == id && !extended) {
      core_.pending->extended = true;
      core_.pending->deadline = Clock::now() + core_.timings.mode_completion;
      co_return;
    }
    // Once the slot is empty, a completion that still arrives finds no matching command and is
    // dropped.
    PendingCommand command = std::move(*core_.pending);
    core_.pending.reset();
    std::visit(
        [&](auto& reply) {
          (void)reply.send(tamri::unexpected(
              ControlError{code::dongle_timeout, "no completion for opcode " + hex_byte(command.opcode)}));
        },
        command.reply);
  }

  // ---- ending ----

  boost::asio::awaitable<void> end_session() {
    // The order matters: the pending command and the queued ones are answered first, then the
    // receiver is destroyed so that no new command can enter, and only then is the pump awaited.
    if (core_.pending) {
      std::visit([](auto& reply) { (void)reply.send(tamri::unexpected(session_ended())); }, core_.pending->reply);
      core_.pending.reset();
    }
    for (;;) {
      auto next = commands_.try_recv();
      if (!next) break;
      if (*next) std::visit([](auto& c) { (void)c.reply.send(tamri::unexpected(session_ended())); }, **next);
    }
    // From here every send fails; a command that slipped in meanwhile goes with the
    // receiver, and its caller sees the session ended too.
    { runtime::Receiver<QueuedCommand> closed = std::move(commands_); }
    co_await dongle_hid::stop_link_pump(pump_);
  }

  // True during the start-up reads; control_request copies it at its start to decide whether
  // cancellation may interrupt it.
  bool starting_ = true;
  dongle_hid::LinkPump pump_;
  runtime::Receiver<QueuedCommand> commands_;
  std::shared_ptr<Cancellation> cancel_;
  ControlCore core_;
};

}  // namespace

tamri::expected<std::shared_ptr<ControlSession>, std::error_code> start_control_session(
    dongle_hid::HidLink link, SessionTimings timings, LiveStateCallback callback, runtime::Executor executor) {
  // If the pump cannot be started, its error is returned here, before any channel or task exists.
  auto pump = TAMRI_TRY(dongle_hid::spawn_link_pump(std::move(link), "control", timings.pump));
  return start_control_session_on_pump(std::move(pump), timings, std::move(callback), std::move(executor));
}

std::shared_ptr<ControlSession> start_control_session_on_pump(dongle_hid::LinkPump pump, SessionTimings timings,
                                                              LiveStateCallback callback, runtime::Executor executor) {
  auto [command_tx, command_rx] = runtime::channel<QueuedCommand>(kCommandCapacity);
  auto [state_tx, state_rx] = runtime::watch<std::optional<ControlState>>(std::nullopt);
  // Shared by the handle and the task, so the flag and the wake-up last as long as either needs
  // them.
  auto cancellation = std::make_shared<Cancellation>();
  auto session = std::make_shared<ControlSession>(std::move(command_tx), std::move(state_rx), cancellation);
  auto task = std::make_shared<SessionTask>(std::move(pump), std::move(command_rx), cancellation,
                                            ControlCore(timings, std::move(state_tx), std::move(callback)));
  // The lambda holds a share of the SessionTask, whose local share ends with this function. The
  // handle is installed before the session is returned, because ended() reports true while there
  // is none.
  session->set_task(runtime::spawn(executor, [task]() -> boost::asio::awaitable<void> { co_await task->run(); }));
  return session;
}

// ---- the handle ----

template <class T, class Make>
boost::asio::awaitable<ControlResult<T>> ControlSession::ask(Make make) {
  auto [reply_tx, reply_rx] = runtime::oneshot<ControlResult<T>>();
  QueuedCommand command(make(std::move(reply_tx)));
  // Sending waits while the queue is full. It fails once the ending task has destroyed its
  // receiver.
  auto sent = co_await commands_.send(std::move(command));
  if (!sent) co_return tamri::unexpected(session_ended());
  auto reply = co_await reply_rx.recv();
  // No reply arrives if the command was destroyed unanswered, as happens to one that enters the
  // queue just before the receiver goes.
  if (!reply) co_return tamri::unexpected(session_ended());
  co_return std::move(*reply);
}

boost::asio::awaitable<ControlResult<SetModeResult>> ControlSession::set_mode(DongleMode mode,
                                                                              std::optional<TransportPolicy> transport) {
  // The lambda is passed to ask by value and so lives in its coroutine, even though set_mode
  // returns before the work is done. The session itself must outlive the returned awaitable.
  return ask<SetModeResult>([mode, transport](ReplySender<SetModeResult> reply) {
    return ControlCommand{command::SetMode{transport, mode, std::move(reply)}};
  });
}

boost::asio::awaitable<ControlResult<void>> ControlSession::start_pairing() {
  return ask<void>([](ReplySender<void> reply) { return ControlCommand{command::StartPairing{std::move(reply)}}; });
}

boost::asio::awaitable<ControlResult<PeerInfo>> ControlSession::read_peer() {
  return ask<PeerInfo>([](ReplySender<PeerInfo> reply) { return ControlCommand{command::ReadPeer{std::move(reply)}}; });
}

boost::asio::awaitable<ControlResult<LocalMicMute>> ControlSession::set_local_mic_mute(bool enabled) {
  return ask<LocalMicMute>([enabled](ReplySender<LocalMicMute> reply) {
    return ControlCommand{command::SetLocalMicMute{enabled, std::move(reply)}};
  });
}

boost::asio::awaitable<void> ControlSession::close() {
  // Cancellation comes before the join, or the task might never end. While serving, a request in
  // progress still runs to its own end, so closing can take as long as its remaining reply time.
  cancellation_->cancel();
  std::optional<runtime::TaskHandle<void>> task;
  {
    // The handle is taken out under the lock but joined after releasing it, since a std::mutex
    // must not be held across a suspension.
    std::lock_guard lock(task_lock_);
    task.swap(task_);
  }
  if (task) {
    auto joined = co_await task->join();
    (void)joined;
  }
}

bool ControlSession::ended() const {
  std::lock_guard lock(task_lock_);
  // close() removes the handle before it joins, so this is already true while the task is still
  // winding down.
  return !task_ || task_->is_finished();
}

void ControlSession::set_task(runtime::TaskHandle<void> task) {
  std::lock_guard lock(task_lock_);
  task_.emplace(std::move(task));
}

}  // namespace tamri::dongle
