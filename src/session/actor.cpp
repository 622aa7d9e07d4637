// The session actor task: its loop, request path, receive path, time-outs and polls,
// link loss and reconnection, and its part in the firmware-update lease (whose states and
// post-reboot reconnect are the lender's, session/lease).
#include "session/actor.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/debug_text.h"
#include "logging/log.h"
#include "protocol/decoders.h"
#include "protocol/device_apply.h"
#include "protocol/encoders.h"
#include "protocol/features.h"
#include "protocol/frame.h"
#include "session/handshake.h"
#include "session/lease.h"
#include "session/session_status.h"
#include "runtime/timer.h"

namespace tamri::session {
namespace {

// Runs one headset session as a single coroutine: it owns the link, the request queue and the
// mirrored device state, and publishes status, session info and updates to its clients. Each loop
// pass takes one ready event (write failure, link bytes, command, finished task or passed
// deadline), then does housekeeping that expires, polls, sends and grants the lease. Requests go
// from the command channel through the queue to a writer task, and replies come back through the
// frame buffer, update the device state and then answer the waiting client. Handshake and
// reconnect run as separate tasks that wake the loop when they end. Setting exit_ ends the loop,
// and end_session then answers and closes what is left.
constexpr const char* kLogTarget = "tamri_app_lib::session::actor";

using boost::asio::awaitable;

// Runs a task body and signals the actor's wake-up when it ends, however it ends.
template <class T>
awaitable<T> notify_when_done(awaitable<T> body, runtime::Notify wake) {
  // The wake-up sits in a destructor so that a return, an exception and an aborted task all reach
  // it. Without it the loop could sleep until its next deadline with a finished task waiting to be
  // collected.
  struct Signal {
    runtime::Notify wake;
    ~Signal() { wake.notify_one(); }
  } signal{std::move(wake)};
  co_return co_await std::move(body);
}

// Formats bytes as decimal numbers for the log: the bytes 1, 2, 255 give "[1, 2, 255]", and an
// empty payload gives "[]".
std::string payload_numbers(const Bytes& payload) {
  std::string out = "[";
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(payload[i]);
  }
  return out + "]";
}

// Tries to reopen the link under two limits, a number of attempts and one time budget shared by
// attempts and pauses. Returns the opened link, or nullopt when either limit is used up. The
// parameters are taken by value because the coroutine runs as its own task and must own what it
// uses across suspensions.
awaitable<LinkTaskResult> run_reconnect(std::shared_ptr<LinkConnector> connector, std::string device_id,
                                        SessionOptions options) {
  const auto start = Clock::now();
  const auto budget = to_clock(options.reconnect_budget);
  auto left = [&] {
    auto used = Clock::now() - start;
    // Clamped at zero so that callers never see a negative remainder: with a 20 s budget and 23 s
    // used, the result is 0, not -3 s.
    return used >= budget ? Clock::duration::zero() : budget - used;
  };
  for (std::uint32_t attempt = 1; attempt <= options.reconnect_attempts; ++attempt) {
    auto remaining = left();
    if (remaining <= Clock::duration::zero()) co_return std::nullopt;
    // An attempt may use all the time that is left, so a time-out here means that the budget
    // itself is spent and no further attempt is made.
    auto opened = co_await runtime::timeout(remaining, connector->open(device_id, false));
    if (!opened) {
      TLOG_WARN("reconnect attempt timed out", logging::field("attempt", attempt));
      co_return std::nullopt;
    }
    if (*opened) co_return std::move(**opened);
    TLOG_WARN("reconnect attempt failed", logging::field("attempt", attempt),
              logging::display("error", transport::transport_error_text(opened->error())));
    // Leaves before the pause, since no attempt would follow it.
    if (attempt == options.reconnect_attempts) co_return std::nullopt;
    // The pause is cut to the remaining budget: with a 5 s pause and 2 s left it sleeps 2 s, and
    // the check at the top of the next round then gives up.
    co_await runtime::sleep_for(std::min(to_clock(options.reconnect_pause), left()));
  }
  co_return std::nullopt;
}

// Its members are touched by this one coroutine, so they need no locks. Spawned tasks get their
// own values and report back through channels or through their result, and wake_ rouses the loop.
class Actor {
 public:
  explicit Actor(ActorSetup setup)
      : session_id_(setup.session_id),
        device_id_(std::move(setup.device_id)),
        bt_name_(std::move(setup.bt_name)),
        options_(setup.options),
        connector_(std::move(setup.connector)),
        commands_(std::move(setup.commands)),
        weak_commands_(std::move(setup.weak_commands)),
        status_tx_(std::move(setup.status_tx)),
        status_rx_(std::move(setup.status_rx)),
        info_tx_(std::move(setup.info_tx)),
        info_rx_(std::move(setup.info_rx)),
        updates_(std::move(setup.updates)),
        handshake_runner_(setup.handshake ? std::move(setup.handshake) : HandshakeRunner(run_handshake)),
        queue_(to_clock(options_.request_timeout), options_.max_in_flight) {
    // One failure channel serves the writers of all links in turn. The actor keeps a sender
    // itself, and each failure carries the generation of the link it came from.
    auto [ftx, frx] = runtime::unbounded_channel<WriteFailure>();
    failures_tx_.emplace(std::move(ftx));
    failures_rx_.emplace(std::move(frx));
    failures_rx_->attach_wake(wake_);
    commands_.attach_wake(wake_);
    // Starts from the status already published, so that the equality test in publish_status
    // compares with what watchers see.
    state_ = *status_rx_.borrow();
    last_rx_ = Clock::now();
  }

  // The caller hands over an open link. Handshaking is published before the handshake starts,
  // because enqueue_request refuses even internal requests in the Connecting state.
  awaitable<void> run(transport::OpenedLink first) {
    executor_ = co_await boost::asio::this_coro::executor;
    TLOG_INFO("device session started", logging::field("device", bt_name_));
    attach_link(std::move(first));
    publish_status(SessionState::handshaking());
    start_handshake();
    while (!exit_) {
      const auto wake_at = next_wakeup();
      // The wait happens only when a full check found nothing. After it the sources are checked
      // again instead of assuming which one caused the wake-up, and a deadline that has passed
      // then counts as an event.
      if (!co_await handle_next_event(wake_at)) {
        co_await wake_.wait_until(wake_at);
        continue;
      }
      // An event can end the session, and no poll or request may go out after that.
      if (exit_) break;
      co_await housekeeping();
    }
    co_await end_session();
  }

 private:
  // ---- the loop ----------------------------------------------------------------

  // Handles the first ready source, in the fixed priority order; false when none was
  // ready and the deadline is still ahead.
  awaitable<bool> handle_next_event(Clock::time_point wake_at) {
    // A failure from an earlier generation belongs to a link that has already been replaced. It is
    // consumed without effect, as it would otherwise take down the new link.
    if (auto failure = failures_rx_->try_recv()) {
      if (attached_ && failure->generation == attached_->generation) {
        TLOG_WARN("write to the headset failed", logging::display("error", failure->error));
        co_await handle_link_lost(lost_reason::kWriteFailed);
      }
      co_return true;
    }
    // Link input is looked at before commands, so replies that have already arrived are processed
    // ahead of new requests or a close.
    if (attached_) {
      auto bytes = attached_->incoming.try_recv();
      if (bytes) {
        handle_link_bytes(std::move(*bytes));
        co_return true;
      }
      if (bytes.error() == runtime::TryRecvError::Closed) {
        co_await handle_link_lost(lost_reason::kLinkClosed);
        co_return true;
      }
    }
    {
      auto command = commands_.try_recv();
      if (command) {
        dispatch(*command);
        co_return true;
      }
      // The actor itself holds only a weak sender, so the channel can close once the last client
      // handle is gone. That is treated like a request to close.
      if (command.error() == runtime::TryRecvError::Closed) {
        TLOG_INFO("every session handle dropped; closing");
        publish_status(SessionState::closed());
        exit_ = true;
        co_return true;
      }
    }
    if (handshake_ && handshake_->is_finished()) {
      co_await finish_handshake();
      co_return true;
    }
    if (link_task_running() && link_task_handle().is_finished()) {
      co_await finish_link_task();
      co_return true;
    }
    co_return Clock::now() >= wake_at;
  }

  // The order matters: time-outs come first because they may lose the link, polls are queued
  // before the pump so they can leave in the same pass, and the lease is looked at last, when the
  // in-flight count is up to date.
  awaitable<void> housekeeping() {
    const auto now = Clock::now();
    if (co_await handle_timeouts(now)) co_return;
    if ((state_.kind == SessionState::Kind::Ready) && lease_none() && attached_) {
      for (int kind : due_polls(now)) enqueue_poll(kind);
    }
    pump_requests(now);
    if (lender_.grant_due(queue_.in_flight_count(), now)) grant_lease();
  }

  // Takes the earliest of the queue's deadline and the timers that apply in the current state.
  // With nothing pending it falls back to an hour, which only bounds the sleep, since events wake
  // the loop anyway.
  Clock::time_point next_wakeup() const {
    std::optional<Clock::time_point> at = queue_.earliest_deadline();
    auto earliest = [&](std::optional<Clock::time_point> t) {
      if (t && (!at || *t < *at)) at = t;
    };
    // This condition must match the one in housekeeping. Poll timers are re-armed only there, so a
    // passed timer counted in another state would stay in the past and keep the loop spinning.
    if ((state_.kind == SessionState::Kind::Ready) && lease_none() && attached_) {
      earliest(battery_timer_);
      earliest(live_timer_);
    } else {
      earliest(lender_.drain_deadline());
    }
    return at.value_or(Clock::now() + std::chrono::hours(1));
  }

  void dispatch(SessionCommand& command) {
    if (auto* c = std::get_if<command::Request>(&command)) {
      enqueue_request(std::move(*c));
    } else if (auto* c = std::get_if<command::EditState>(&command)) {
      apply_state_edit(std::move(c->edit));
    } else if (auto* c = std::get_if<command::SetLivePolling>(&command)) {
      set_live_polling(c->enabled);
    } else if (auto* c = std::get_if<command::BeginLease>(&command)) {
      begin_dfu_lease(std::move(c->reply));
    } else if (auto* c = std::get_if<command::LeaseSend>(&command)) {
      send_through_lease(c->lease_id, std::move(c->bytes), std::move(c->reply));
    } else if (auto* c = std::get_if<command::EndLease>(&command)) {
      end_lease(c->lease_id);
    } else if (auto* c = std::get_if<command::PostRebootReconnect>(&command)) {
      request_post_reboot_reconnect(c->lease_id, std::move(c->reply));
    } else if (auto* c = std::get_if<command::Close>(&command)) {
      // The reply is kept until end_session has closed the link, so the caller learns of the close
      // when it is complete.
      close_reply_.emplace(std::move(c->reply));
      publish_status(SessionState::closed());
      exit_ = true;
    }
  }

  // ---- requests ----------------------------------------------------------------

  static void answer(ClientReply& reply, RequestAnswer value) { reply.answer(std::move(value)); }

  // Requests without a reply channel, such as internal reads, are dropped silently.
  void refuse(command::Request& request, SessionError error) {
    if (request.reply) answer(*request.reply, tamri::unexpected(std::move(error)));
  }

  void enqueue_request(command::Request request) {
    using K = SessionState::Kind;
    // The error tells the client what to expect: not ready while a link is being set up, busy
    // while the lease holds it, and not connected once the session is over.
    switch (state_.kind) {
      case K::Connecting:
      case K::Reconnecting: return refuse(request, SessionError::session_not_ready());
      case K::Leased: return refuse(request, SessionError::device_busy());
      case K::Lost:
      case K::Closed: return refuse(request, SessionError::not_connected());
      case K::Handshaking:
        // During the handshake only requests of other origins pass, as the handshake's own reads
        // have to. They then fall through to the same link and lease checks as in Ready.
        if (request.request.origin == RequestOrigin::User) return refuse(request, SessionError::session_not_ready());
        [[fallthrough]];
      case K::Ready:
        if (!attached_) return refuse(request, SessionError::session_not_ready());
        if (!lease_none()) return refuse(request, SessionError::device_busy());
        break;
    }
    if (push_request(std::move(request.request), std::move(request.reply)))
      TLOG_TRACE("queued request superseded by a newer value");
  }

  // Returns true when the push displaced a queued request. The client of the displaced one is
  // answered with "superseded", so it does not wait for a reply that will not come.
  bool push_request(SessionRequest request, std::optional<ClientReply> reply) {
    return queue_.push(std::move(request), std::move(reply),
                       [](ClientReply r) { r.answer(tamri::unexpected(SessionError::superseded())); });
  }

  // Sends for as long as the queue releases requests. While a lease is pending or held it sends
  // nothing, which lets the in-flight count fall before the grant and keeps the session's frames
  // out of the update.
  void pump_requests(Clock::time_point now) {
    if (!lease_none() || !attached_) return;
    while (auto next = queue_.next_sendable(now, [](ClientReply& r) { r.mark_sent(); })) {
      // The key names the vendor and command and the first element is the payload, so the frame is
      // rebuilt from the same key that the reply will be matched against.
      protocol::GaiaPacket packet{key_vendor(next->second), key_command(next->second), std::move(next->first)};
      auto frame = protocol::encode_frame_v1(packet, false);
      if (!frame) continue;  // over 64 KiB: the encoders never build one; it times out
      (void)attached_->writer_input.try_send(WriterMessage{std::nullopt, std::move(*frame)});
    }
  }

  // ---- the link ----------------------------------------------------------------

  void attach_link(transport::OpenedLink opened) {
    // A new number per link lets handle_next_event tell a late failure of an old writer from one
    // of the current link.
    const std::uint64_t generation = link_counter_++;
    auto [wtx, wrx] = runtime::unbounded_channel<WriterMessage>();
    // The writer is spawned while opened.link still holds the link, which is moved into attached_
    // just below.
    auto writer = runtime::spawn(executor_, run_link_writer(options_.write_timeout, opened.link, std::move(wrx),
                                                            *failures_tx_, generation));
    opened.incoming.attach_wake(wake_);
    attached_.emplace(AttachedLink{std::move(opened.link), std::move(opened.incoming), std::move(wtx),
                                   std::move(writer), generation});
    // Liveness starts afresh with each link: the silence of the previous one must not count
    // against it, and half a frame left in the buffer would corrupt the first new one.
    last_rx_ = Clock::now();
    rx_buffer_.clear();
    silent_timeouts_ = 0;
    probe_outstanding_ = false;
    // Through a dongle, packets are ignored until the legacy API version reply arrives (see
    // handle_packet), so nothing that arrives before it is taken for an answer or changes the
    // device state.
    read_barrier_ = options_.via_dongle;
  }

  // Takes the link apart in order: writer input, writer task, incoming channel, then the transport
  // itself. Without a link it does nothing, so it may be called twice.
  awaitable<void> disconnect_link() {
    if (!attached_) co_return;
    AttachedLink link = std::move(*attached_);
    // Cleared before the first suspension, so attached_ says "no link" from the moment the
    // teardown starts.
    attached_.reset();
    {
      auto drop_writer = std::move(link.writer_input);
    }
    link.writer.abort();
    {
      auto drop_incoming = std::move(link.incoming);
    }
    // The close is bounded in time, as a transport that hangs would otherwise stall the whole
    // actor. A time-out or an error is logged and the session carries on.
    auto closed = co_await runtime::timeout(options_.disconnect_timeout, link.link->close());
    if (!closed)
      TLOG_WARN("transport disconnect did not finish in time");
    else if (!*closed)
      TLOG_WARN("transport disconnect failed", logging::display("error", transport::transport_error_text(closed->error())));
  }

  void publish_status(SessionState next) {
    // A completed handshake wipes the loss history, so link_keeps_dropping counts only the losses
    // since the session was last Ready.
    if (next.kind == SessionState::Kind::Ready) drop_history_.clear();
    // Repeating the current status wakes no watcher and writes no log line.
    if (next == state_) return;
    TLOG_INFO("session status", logging::display("status", debug_text(next)));
    state_ = next;
    status_tx_->send(std::move(next));
  }

  void publish_session_info() {
    info_tx_.send(build_session_info(session_id_, device_id_, bt_name_, device_, live_polling_));
  }

  // ---- the receive path ----------------------------------------------------------

  void handle_link_bytes(Bytes bytes) {
    // Taken before the lease gets the bytes, so update traffic also counts as a sign of life.
    last_rx_ = Clock::now();
    if (lender_.pass_on(bytes)) return;
    // A chunk may hold part of a frame or several frames. Whole ones are handled in turn, and an
    // incomplete tail stays in the buffer for the next chunk.
    rx_buffer_.append(bytes);
    while (auto packet = protocol::scan_frame(rx_buffer_)) handle_packet(std::move(*packet));
  }

  // Works in a fixed order: barrier, device state and updates, session info, and the waiting
  // client last. A client that reads the session info after its answer therefore finds the state
  // that this reply brought.
  void handle_packet(protocol::GaiaPacket packet) {
    const RequestKey key = request_key_of(packet.vendor, packet.command);
    const bool v3 = packet.vendor == protocol::kVendorGaia;
    const auto type = protocol::word_type(packet.command);
    // A v3 packet is a reply by its type field, response or error. Any other vendor's packet is
    // one when the acknowledge bit is set in its command word. The rest are notifications and
    // answer nobody.
    const bool is_reply = v3 ? (type == protocol::PacketType::Response || type == protocol::PacketType::Error)
                             : (packet.command & protocol::kLegacyAckBit) != 0;
    if (read_barrier_) {
      if (packet.vendor == protocol::kVendorLegacy && packet.command == (protocol::kLegacyGetApiVersion | protocol::kLegacyAckBit)) {
        read_barrier_ = false;
      } else {
        TLOG_DEBUG("dropped: before the read barrier's reply", logging::display("key", key_debug(key)));
        return;
      }
    }
    bool suppress_base = false;
    if (is_reply) {
      // Looked up before queue_.match completes the entry further down. Rejections of requests
      // that the user did not make, or that are no longer in flight, are not broadcast as updates.
      auto origin = queue_.in_flight_origin(key);
      suppress_base = !origin || *origin != RequestOrigin::User;
    }
    bool any_update = false;
    for (auto& event : protocol::decode_packet(packet)) {
      bool suppress = false;
      if (auto* malformed = std::get_if<protocol::Malformed>(&event)) {
        TLOG_WARN("malformed packet", logging::display("word", fmt::format("0x{:04x}", malformed->packet.command)),
                  logging::display("payload", payload_numbers(malformed->packet.payload)),
                  logging::display("error", protocol::to_string(malformed->error)));
      } else if (auto* rejected = std::get_if<protocol::Rejected>(&event)) {
        const auto word = protocol::request_word(rejected->feature, rejected->id);
        // For these two reads an incorrect-state rejection is kept from the updates even when the
        // user asked. The requesting client still gets the error as its answer.
        suppress = suppress_base || ((word == protocol::cmd::kGetLeakthroughGainConfiguration ||
                                      word == protocol::cmd::kGetLeakthroughGainStep) &&
                                     rejected->reason == protocol::RejectReason::IncorrectState);
      }
      auto applied = protocol::apply_device_event(device_, event);
      for (auto& update : applied.updates) {
        // Only the rejection notice is held back, and other updates from the same event still go
        // out.
        if (suppress && update.type() == protocol::UpdateType::CommandRejected) continue;
        updates_.send(std::move(update));
        any_update = true;
      }
      for (auto& follow_up : applied.follow_ups) {
        // A further features page is not requested from here, while any other follow-up becomes an
        // internal read that no client waits for.
        if (std::holds_alternative<protocol::NextFeaturesPage>(follow_up)) continue;
        if (!attached_ || !lease_none()) continue;
        push_request(SessionRequest::internal(protocol::follow_up_reads(follow_up)), std::nullopt);
      }
    }
    if (any_update) publish_session_info();
    if (!is_reply) return;
    // Only a v3 error packet counts as a rejection. A legacy acknowledgement is passed on as a
    // packet whatever its payload says.
    const bool rejection = v3 && type == protocol::PacketType::Error;
    RequestAnswer reply_answer =
        rejection ? RequestAnswer(tamri::unexpected(SessionError::rejected_by_payload(packet.payload)))
                  : RequestAnswer(packet);
    auto completed = queue_.match(key, [&](ClientReply r) { r.answer(reply_answer); });
    if (!completed) {
      TLOG_DEBUG("late or unsolicited reply (state updated)", logging::display("key", key_debug(key)));
      // A late answer to a timed-out reset: the headset heard it and said so after all.
      if (unanswered_reset_ && *unanswered_reset_ == key) reset_answered(rejection);
      return;
    }
    // Only a matched reply clears the count. An unsolicited packet merely moves last_rx_, which
    // makes requests sent before it count as not silent.
    silent_timeouts_ = 0;
    if (completed->origin == RequestOrigin::Probe) probe_outstanding_ = false;
    if (completed->expect_reset) reset_answered(rejection);
  }

  // A refused reset will not happen; a headset that resets right after acknowledging the
  // reset drops the link soon after.
  void reset_answered(bool rejection) {
    unanswered_reset_.reset();
    // Starts the window in which handle_link_lost takes a drop for the headset's reset.
    if (!rejection) reset_acknowledged_at_ = Clock::now();
  }

  // ---- time-outs and polls ---------------------------------------------------------

  // True when the link was declared unresponsive.
  awaitable<bool> handle_timeouts(Clock::time_point now) {
    // Clients of expired requests are answered first, and the records are then judged for
    // liveness. The first silent time-out sends a probe, and a second one, or a silent probe,
    // gives up the link.
    auto expired = queue_.expire(now, [](ClientReply r) { r.answer(tamri::unexpected(SessionError::timeout())); });
    for (const auto& record : expired) {
      if (record.origin == RequestOrigin::Probe) probe_outstanding_ = false;
      // The headset resets instead of answering: a reset that got no answer is carried
      // out, however late the loss of the link is noticed.
      if (record.expect_reset) unanswered_reset_ = record.key;
      // Silent means that nothing at all arrived since the request went out. For a request sent at
      // 100 s, a last packet at 98 s makes it silent, while one at 101 s shows that the link is
      // alive and only this answer is missing.
      const bool silent = record.counts_for_liveness && last_rx_ < record.sent_at;
      TLOG_WARN("request timed out", logging::display("key", key_debug(record.key)),
                logging::display("origin", origin_name(record.origin)), logging::field("silent", silent));
      if (!silent) continue;
      ++silent_timeouts_;
      if (silent_timeouts_ > 1 || record.origin == RequestOrigin::Probe) {
        co_await handle_link_lost(lost_reason::kUnresponsive);
        co_return true;
      }
      if (!probe_outstanding_ && attached_ && lease_none()) {
        probe_outstanding_ = true;
        auto probe = SessionRequest::probe(protocol::gaia_request(protocol::cmd::kGetApplicationVersion),
                                           to_clock(options_.probe_timeout));
        // Goes to the front of the queue so that waiting requests do not delay the verdict on the
        // link.
        queue_.push_front(std::move(probe), std::nullopt);
      }
    }
    co_return false;
  }

  // Returns the polls that are due, 0 for battery and 1 for statistics, and re-arms their timers.
  // An unset timer is due at once. The next time counts from now, so a late pass leads to one poll
  // and not to a burst: with a 60 s interval, a poll due at 60 s but run at 75 s is next due at
  // 135 s.
  std::vector<int> due_polls(Clock::time_point now) {
    std::vector<int> kinds;
    if (!battery_timer_ || *battery_timer_ <= now) {
      kinds.push_back(0);
      battery_timer_ = now + to_clock(options_.battery_poll_interval);
    }
    if (live_polling_) {
      if (!live_timer_ || *live_timer_ <= now) {
        kinds.push_back(1);
        live_timer_ = now + to_clock(options_.live_poll_interval);
      }
    } else {
      live_timer_.reset();
    }
    return kinds;
  }

  void enqueue_poll(int kind) {
    if (!attached_ || !lease_none()) return;
    const auto& features = device_.info.features;
    if (kind == 0) {
      // Without the battery feature the poll asks for the application version instead.
      auto read = protocol::gaia_request(protocol::cmd::kGetApplicationVersion);
      if (protocol::has_feature(features, protocol::feature::kBattery)) {
        std::vector<std::uint8_t> ids = device_.battery.supported;
        // With no battery list known yet, it asks for id 0, so the request is not empty.
        if (ids.empty()) ids.push_back(0);
        read = protocol::encode_battery_levels(ids);
      }
      push_request(SessionRequest::internal(std::move(read), CoalesceClass::BatteryPoll), std::nullopt);
    } else {
      auto info = info_rx_.borrow();
      // A blocked firmware gate or a missing statistics feature skips the read. The timer is
      // already re-armed, so the test is simply made again at the next interval.
      if ((info->firmware_gate && info->firmware_gate->blocked) ||
          !protocol::has_feature(features, protocol::feature::kStatistics))
        return;
      auto read = protocol::encode_statistics_read(1, 0);
      push_request(SessionRequest::internal(std::move(read), CoalesceClass::StatisticsPoll), std::nullopt);
    }
  }

  void send_updates(std::vector<protocol::DeviceUpdate> updates) {
    for (auto& update : updates) updates_.send(std::move(update));
    // The loop moves the elements out but leaves the vector's size alone, so this still tells
    // whether there were any updates.
    if (!updates.empty()) publish_session_info();
  }

  // Applies changes that come from the client side and not from a headset packet. They go through
  // the same update channel, so listeners need not tell the two apart.
  void apply_state_edit(StateEdit edit) {
    std::vector<protocol::DeviceUpdate> updates;
    if (auto* select = std::get_if<SelectEqSet>(&edit)) {
      auto before = device_.eq;
      device_.eq.pending_set = select->set;
      // Selecting the set that is already pending changes nothing and sends nothing.
      if (!(before == device_.eq)) updates.push_back(protocol::DeviceUpdate{device_.eq});
    } else if (std::holds_alternative<MarkNameChangePending>(edit)) {
      device_.name_change_pending = true;
    } else if (std::holds_alternative<ClearAuracastScan>(edit)) {
      updates = protocol::edit_auracast_scan_started(device_);
    } else if (auto* joined = std::get_if<AuracastJoined>(&edit)) {
      updates = protocol::edit_auracast_joining(device_, joined->source);
    } else if (std::holds_alternative<ClearAuracastError>(edit)) {
      updates = protocol::edit_auracast_error_cleared(device_);
    }
    send_updates(std::move(updates));
  }

  // Switching on leaves the live timer unset, so in Ready the housekeeping of the same pass queues
  // the first statistics poll at once.
  void set_live_polling(bool enabled) {
    live_polling_ = enabled;
    if (!enabled) live_timer_.reset();
    publish_session_info();
  }

  // ---- the handshake -------------------------------------------------------------

  void start_handshake() {
    // The strong sender lives in the handshake's client and keeps the command channel open while
    // the handshake runs. If none can be had, every handle is gone and the session closes.
    auto sender = weak_commands_.upgrade();
    if (!sender) {
      TLOG_INFO("no session handle left; closing");
      publish_status(SessionState::closed());
      exit_ = true;
      return;
    }
    SessionClient client{std::move(*sender), status_rx_, info_rx_};
    // Must be a separate task: its client sends requests through commands_, which only this loop
    // serves, so awaiting it here would block both.
    handshake_.emplace(runtime::spawn(executor_, notify_when_done(handshake_runner_(options_, std::move(client)), wake_)));
  }

  awaitable<void> finish_handshake() {
    auto outcome = co_await handshake_->join();
    handshake_.reset();
    // A result that comes after the state has moved on, or after the link has gone, no longer
    // applies and is dropped.
    if (!(state_.kind == SessionState::Kind::Handshaking) || !attached_) co_return;
    // There are two levels of failure: the outer one means that the task itself died, the inner
    // one that the handshake ran and failed. Both end the session without a reconnect.
    if (!outcome) {
      TLOG_ERROR("handshake task died", logging::display("error", join_error_text(outcome.error())));
      co_await lose_session(lost_reason::kInternal);
      co_return;
    }
    if (!*outcome) {
      TLOG_WARN("handshake failed", logging::display("error", to_string(outcome->error())));
      co_await lose_session(lost_reason::kHandshakeFailed);
      co_return;
    }
    auto info = info_rx_.borrow();
    TLOG_INFO("device session ready",
              logging::display("firmware", optional_text_debug(info->state.info.firmware_version)),
              logging::display("model", model_debug(info->model)),
              logging::display("gated", (info->firmware_gate && info->firmware_gate->blocked) ? "true" : "false"),
              logging::display("battery", battery_debug(info->state.battery)));
    const auto now = Clock::now();
    // Puts the first battery poll a full interval away. A timer left unset, or left over from
    // before a reconnect, could be due immediately.
    battery_timer_ = now + to_clock(options_.battery_poll_interval);
    live_timer_.reset();
    publish_status(SessionState::ready());
  }

  // ---- loss and reconnection -----------------------------------------------------

  awaitable<void> lose_session(std::string_view reason) {
    co_await disconnect_link();
    drain(SessionError::link_lost());
    publish_status(SessionState::lost(reason, false));
    exit_ = true;
  }

  void drain(const SessionError& error) {
    queue_.drain([&](ClientReply r) { r.answer(tamri::unexpected(error)); });
  }

  // Decides what a lost link means, in this order: a lease waits for the headset to return, an
  // expected reset closes the session, too many losses give up, and anything else reconnects. Does
  // nothing without a link, so reporting the same loss twice is harmless.
  awaitable<void> handle_link_lost(std::string_view reason) {
    if (!attached_) co_return;
    TLOG_WARN("link to the headset lost", logging::field("reason", reason));
    // A drop is the headset's reset while the reset request is out, once it went
    // unanswered until its time ran out (the next loss, whether the link closed, a write
    // failed or the probe found it dead), or shortly after the headset acknowledged it.
    // One still queued never reached it, and a refused or long-acknowledged one is over.
    const bool reset_drop =
        queue_.reset_in_flight() || unanswered_reset_.has_value() ||
        (reset_acknowledged_at_ && Clock::now() - *reset_acknowledged_at_ <= to_clock(options_.reset_drop_window));
    // The reset marks serve one loss only, so that a later drop is judged on its own.
    reset_acknowledged_at_.reset();
    unanswered_reset_.reset();
    co_await disconnect_link();
    drain(SessionError::link_lost());
    if (handshake_) {
      handshake_->abort();
      handshake_.reset();
    }
    rx_buffer_.clear();
    probe_outstanding_ = false;
    silent_timeouts_ = 0;
    if (lender_.link_lost()) co_return;  // the update waits for the link to come back
    if (reset_drop) {
      TLOG_INFO("expected disconnect (headset reset); closing the session");
      publish_status(SessionState::closed());
      exit_ = true;
      co_return;
    }
    // Kept for finish_link_task: if the reconnect fails, the session reports why the link was lost
    // in the first place.
    loss_reason_ = std::string(reason);
    if (link_keeps_dropping()) {
      TLOG_WARN("the link keeps dropping; giving up instead of reconnecting again",
                logging::field("losses", drop_history_.size()),
                logging::display("window", duration_text(options_.drop_window)));
      publish_status(SessionState::lost(lost_reason::kLinkUnstable, false));
      exit_ = true;
      co_return;
    }
    start_reconnect();
  }

  // Records this loss, forgets those older than the window and checks the limit. With a limit of 3
  // and a 60 s window, losses at 0, 50 and 70 s leave two, so it goes on, and another at 80 s
  // makes three and it gives up.
  bool link_keeps_dropping() {
    const auto now = Clock::now();
    drop_history_.push_back(now);
    const auto window = to_clock(options_.drop_window);
    while (!drop_history_.empty() && now - drop_history_.front() > window) drop_history_.pop_front();
    // A limit of 0 is treated as 1, and either gives up at the first loss.
    return drop_history_.size() >= std::max<std::size_t>(options_.max_drops, 1);
  }

  void start_reconnect() {
    publish_status(SessionState::reconnecting());
    link_task_ = LinkTaskReconnect{
        runtime::spawn(executor_, notify_when_done(run_reconnect(connector_, device_id_, options_), wake_))};
  }

  bool link_task_running() const { return !std::holds_alternative<LinkTaskNone>(link_task_); }

  // Call only while link_task_running() is true: with no task, std::get throws
  // std::bad_variant_access.
  runtime::TaskHandle<LinkTaskResult>& link_task_handle() {
    if (auto* r = std::get_if<LinkTaskReconnect>(&link_task_)) return r->task;
    return std::get<LinkTaskPostReboot>(link_task_).task;
  }

  void request_post_reboot_reconnect(std::uint64_t lease_id, runtime::OneShotSender<std::optional<LeaseGrant>> reply) {
    // Refused for a stale lease id, while a link is still attached, or while another link task
    // runs, as link_task_ has room for only one.
    if (!lender_.holds(lease_id) || attached_ || link_task_running()) {
      TLOG_WARN("refusing a lease reconnect (stale generation or link up)", logging::field("gen", lease_id));
      (void)reply.send(std::nullopt);
      return;
    }
    TLOG_INFO("post-reboot reconnect requested", logging::field("gen", lease_id));
    link_task_ = LinkTaskPostReboot{
        lease_id, std::move(reply),
        runtime::spawn(executor_, notify_when_done(run_post_reboot_reconnect(connector_, device_id_, options_), wake_))};
  }

  awaitable<void> finish_link_task() {
    // Taken out and cleared first, so that code called from here, such as resume_after_lease, no
    // longer sees a running task.
    LinkTask task = std::move(link_task_);
    link_task_ = LinkTaskNone{};
    auto joined = co_await (std::holds_alternative<LinkTaskReconnect>(task) ? std::get<LinkTaskReconnect>(task).task
                                                                             : std::get<LinkTaskPostReboot>(task).task)
                      .join();
    // Stays empty when the task died, which is then handled like a reconnect that found no
    // headset.
    LinkTaskResult outcome;
    if (!joined) {
      TLOG_ERROR("reconnect task died", logging::display("error", join_error_text(joined.error())));
    } else {
      outcome = std::move(*joined);
    }
    if (std::holds_alternative<LinkTaskReconnect>(task)) {
      if (!outcome) {
        std::string reason = loss_reason_.empty() ? std::string(lost_reason::kReconnectFailed) : loss_reason_;
        TLOG_WARN("could not reconnect to the headset", logging::field("reason", reason));
        publish_status(SessionState::lost(std::move(reason), false));
        exit_ = true;
        co_return;
      }
      TLOG_INFO("reconnected; re-handshaking");
      attach_link(std::move(*outcome));
      publish_status(SessionState::handshaking());
      start_handshake();
      co_return;
    }
    auto& post = std::get<LinkTaskPostReboot>(task);
    // The lease may have ended while the task ran. resume_after_lease leaves that case open, and
    // it is settled here: a link that was opened goes to a new handshake, and without one the
    // session is lost.
    const bool current = lender_.holds(post.lease_id);
    if (!outcome) {
      (void)post.reply.send(std::nullopt);
      if (!current) {
        publish_status(SessionState::lost(lost_reason::kReconnectFailed, false));
        exit_ = true;
      }
      // While the lease is still current, a failed attempt does not end the session. Its holder
      // gets nullopt and can ask again or end the lease.
      co_return;
    }
    // Attached before the grant, which needs the link through attached_.
    attach_link(std::move(*outcome));
    if (!current) {
      (void)post.reply.send(std::nullopt);
      publish_status(SessionState::handshaking());
      start_handshake();
      co_return;
    }
    if (!lender_.grant_after_reboot(executor_, *attached_->link, std::move(post.reply))) resume_after_lease();
  }

  // ---- the firmware-update lease ----------------------------------------------------

  bool lease_none() const { return lender_.idle(); }

  // Only opens the draining phase: the grant comes from housekeeping, when lender_.grant_due says
  // so. Publishing Leased first makes enqueue_request refuse new requests meanwhile.
  void begin_dfu_lease(runtime::OneShotSender<LeaseAnswer> reply) {
    if (auto refusal = lender_.refusal(state_.kind, attached_.has_value())) {
      (void)reply.send(tamri::unexpected(std::move(*refusal)));
      return;
    }
    TLOG_INFO("DFU lease requested; draining pending requests");
    publish_status(SessionState::leased());
    // Only requests still waiting are failed here. Those already sent may finish until the drain
    // time-out, and grant_lease then answers the remaining ones.
    queue_.fail_queued([](ClientReply r) { r.answer(tamri::unexpected(SessionError::device_busy())); });
    lender_.begin(std::move(reply), Clock::now() + to_clock(options_.lease_drain_timeout));
  }

  void grant_lease() {
    drain(SessionError::device_busy());
    probe_outstanding_ = false;
    silent_timeouts_ = 0;
    std::optional<Bytes> pending;
    // Bytes received but not yet parsed go to the lease holder, so that the start of a frame is
    // not lost at the handover.
    if (!rx_buffer_.empty()) pending = rx_buffer_.take_pending();
    if (!lender_.grant(executor_, attached_ ? attached_->link.get() : nullptr, std::move(pending))) resume_after_lease();
  }

  // The bytes go out unframed through the same writer as requests, which keeps their order. On
  // success the reply travels with them and is not answered here.
  void send_through_lease(std::uint64_t lease_id, Bytes bytes, runtime::OneShotSender<LeaseSendAnswer> reply) {
    if (!lender_.holds(lease_id) || !attached_) {
      (void)reply.send(tamri::unexpected(transport::TransportError::disconnected("lease is not active")));
      return;
    }
    (void)attached_->writer_input.try_send(WriterMessage{std::move(reply), std::move(bytes)});
  }

  // An id for which lender_.end returns false is ignored, so a late end does not disturb the
  // session.
  void end_lease(std::uint64_t lease_id) {
    if (lender_.end(lease_id)) resume_after_lease();
  }

  // The link is the session's again: handshake on it, or get it back.
  void resume_after_lease() {
    // What is left from before or during the lease must not be read as the start of a new frame.
    rx_buffer_.clear();
    if (attached_) {
      publish_status(SessionState::handshaking());
      start_handshake();
    } else if (link_task_running()) {
      // The post-reboot reconnect's end decides.
    } else {
      // The loss was taken by the lease, so the reason is set here for the case that this
      // reconnect fails.
      loss_reason_ = lost_reason::kLinkClosed;
      start_reconnect();
    }
  }

  // ---- the end -------------------------------------------------------------------

  awaitable<void> end_session() {
    if (handshake_) {
      handshake_->abort();
      (void)co_await handshake_->join();
      handshake_.reset();
    }
    if (link_task_running()) {
      // Refers into link_task_, which must therefore stay in place until the join is done and the
      // post-reboot reply has been sent.
      auto& handle = link_task_handle();
      handle.abort();
      (void)co_await handle.join();
      if (auto* post = std::get_if<LinkTaskPostReboot>(&link_task_)) (void)post->reply.send(std::nullopt);
      link_task_ = LinkTaskNone{};
    }
    lender_.close();
    drain(SessionError::not_connected());
    co_await disconnect_link();
    // A Lost status with its reason is the final word and is not overwritten by Closed.
    if (!(state_.kind == SessionState::Kind::Lost) && !(state_.kind == SessionState::Kind::Closed))
      publish_status(SessionState::closed());
    TLOG_INFO("device session ended", logging::display("status", debug_text(state_)));
    if (close_reply_) (void)close_reply_->send(std::monostate{});
  }

  // identity
  std::uint64_t session_id_;
  std::string device_id_;
  std::string bt_name_;
  SessionOptions options_;
  std::shared_ptr<LinkConnector> connector_;
  // Set at the start of run, before the first task is spawned on it.
  runtime::Executor executor_;
  // channels
  runtime::Notify wake_;
  runtime::Receiver<SessionCommand> commands_;
  // Weak, so that the actor does not keep its own command channel open and can notice when the
  // last handle is dropped.
  runtime::WeakSender<SessionCommand> weak_commands_;
  std::shared_ptr<runtime::WatchSender<SessionState>> status_tx_;
  runtime::WatchReceiver<SessionState> status_rx_;
  runtime::WatchSender<SessionInfo> info_tx_;
  runtime::WatchReceiver<SessionInfo> info_rx_;
  runtime::BroadcastSender<protocol::DeviceUpdate> updates_;
  HandshakeRunner handshake_runner_;
  std::optional<runtime::Sender<WriteFailure>> failures_tx_;
  std::optional<runtime::Receiver<WriteFailure>> failures_rx_;
  // session
  SessionState state_;
  // Survives a reconnect: attach_link resets only the link's state, and the new handshake works on
  // top of these values.
  protocol::DeviceState device_;
  bool live_polling_ = false;
  // requests
  RequestQueue<ClientReply> queue_;
  protocol::FrameBuffer rx_buffer_;
  // link
  std::optional<AttachedLink> attached_;
  std::uint64_t link_counter_ = 0;
  // When bytes last arrived. A new link also sets it.
  Clock::time_point last_rx_;
  // liveness
  std::uint32_t silent_timeouts_ = 0;
  // True from queuing a probe until it is answered, expires or the link or lease clears it, which
  // keeps a second one from being queued.
  bool probe_outstanding_ = false;
  bool read_barrier_ = false;
  // timers
  std::optional<Clock::time_point> battery_timer_;
  std::optional<Clock::time_point> live_timer_;
  // lease
  LinkLender lender_;
  // tasks
  std::optional<runtime::TaskHandle<Outcome>> handshake_;
  LinkTask link_task_ = LinkTaskNone{};
  // losses
  std::string loss_reason_;
  std::deque<Clock::time_point> drop_history_;
  std::optional<Clock::time_point> reset_acknowledged_at_;
  // The key of a reset whose time ran out. A late reply with this key still settles it, and until
  // then the next loss counts as the reset.
  std::optional<RequestKey> unanswered_reset_;
  // exit
  bool exit_ = false;
  std::optional<runtime::OneShotSender<std::monostate>> close_reply_;
};

}  // namespace

// The actor lives in this coroutine's frame for the whole session, so the caller has to keep the
// coroutine running until it returns.
awaitable<void> run_session_actor(ActorSetup setup, transport::OpenedLink first_link) {
  Actor actor(std::move(setup));
  co_await actor.run(std::move(first_link));
}

}  // namespace tamri::session
