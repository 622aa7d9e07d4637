// Stream mode of a tunnel session: see stream.h.
#include "dongle/tunnel_stream/stream.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/expected.h"
#include "logging/log.h"
#include "runtime/timer.h"

namespace tamri::dongle::tunnel_stream {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::tunnel::stream";
using logging::display;
using logging::field;
using tunnel::Bytes;
using tunnel::tunnel_closed_error;

std::string text_of(const TransportError& error) { return transport::transport_error_text(error); }
std::string reason_text(const dp::StreamReason& reason) { return dp::stream_reason_text(reason); }
expected<void, TransportError> done() { return {}; }

// Closes the session when the operation is abandoned half-way or ends in an error, with
// the warning unless the session was closed already.
class HalfWayGuard {
 public:
  // The guard takes a shared pointer, so the session outlives the operation even if its coroutine
  // is destroyed while suspended. That destruction runs the destructor below, which is how an
  // abandoned operation is noticed.
  explicit HalfWayGuard(std::shared_ptr<TunnelSessionState> session) : session_(std::move(session)) {}
  ~HalfWayGuard() {
    // Paths that went through fail_stream have closed the session already, so they leave here
    // without a second warning. What remains is a dropped coroutine or an early return that closed
    // nothing.
    if (done_ || !session_ || session_->is_closed()) return;
    TLOG_WARN("dongle stream: an operation was dropped half-way; closing the session");
    session_->close();
  }
  HalfWayGuard(const HalfWayGuard&) = delete;
  HalfWayGuard& operator=(const HalfWayGuard&) = delete;
  // Called once the operation has ended in a state the session can go on from, or just before
  // fail_stream closes it with a warning of its own.
  void finish() { done_ = true; }
  // Errors of these steps close the session without the warning.
  void close_quietly() {
    done_ = true;
    if (session_) session_->close();
  }

 private:
  std::shared_ptr<TunnelSessionState> session_;
  bool done_ = false;
};

}  // namespace

// The stream owns the session but refers to the tunnel weakly, so it does not keep the tunnel
// alive between operations. The window is shared with the session: receipts and events change it
// from the inbound side while the coroutines here admit parents, wait and poll.
TunnelStream::TunnelStream(std::weak_ptr<DongleTunnel> tunnel, std::shared_ptr<TunnelSessionState> session,
                           std::uint16_t maximum_frame)
    : tunnel_(std::move(tunnel)), session_(std::move(session)), maximum_frame_(maximum_frame) {
  // window_ has its default initialiser, so it exists by the time the body runs and the session
  // gets a real window.
  session_->attach_stream(window_);
}

// Returns a strong reference that callers keep across their awaits, so the tunnel cannot be
// destroyed in the middle of an operation. It can still be closed meanwhile, so a later step may
// fail all the same.
expected<std::shared_ptr<DongleTunnel>, TransportError> TunnelStream::live_tunnel() const {
  auto tunnel = tunnel_.lock();
  if (!tunnel || tunnel->is_closed()) return unexpected(tunnel_closed_error());
  return tunnel;
}

bool TunnelStream::streaming() const { return window_->streaming(); }

std::uint32_t TunnelStream::window_credit() { return window_->credit(); }

// ---- opting in ----

boost::asio::awaitable<expected<std::uint32_t, TransportError>> TunnelStream::opt_in(std::uint32_t max_rx) {
  co_return co_await stream_opt_in(max_rx);
}

boost::asio::awaitable<expected<std::uint32_t, TransportError>> TunnelStream::stream_opt_in(
    std::optional<std::uint32_t> max_rx) {
  auto& session = *session_;
  // Once the mode is on, the stored interior is returned without any traffic and a new max_rx has
  // no effect. begin_batch relies on this when it passes no value.
  if (const auto on = window_->interior_when_on()) co_return *on;
  if (!max_rx)
    co_return unexpected(TransportError::connect_failed("dongle tunnel: STREAM_V2 needs a fresh MAX_RX on this link first"));
  auto tunnel = live_tunnel();
  if (!tunnel || session.is_closed()) co_return unexpected(tunnel_closed_error());
  auto lease = TAMRI_CO_TRY(co_await tunnel::read_lease_status(*tunnel, session.pair()));
  // The lease must be active and belong to this tunnel's owner. Its ID goes into the enable
  // request and later into the scope of each batch, where replies are checked against it.
  if (lease.state != 2 || lease.owner != (*tunnel)->owner || lease.lease_id == 0)
    co_return unexpected(TransportError::send_failed("dongle stream: no active upgrade lease"));
  const auto transmit = session.transmit_state();
  if (!transmit) co_return unexpected(tunnel_closed_error());
  // The next_child of this snapshot is compared with the dongle's answer below, and a frame in
  // flight could make the two differ for no real reason.
  if (transmit->busy)
    co_return unexpected(TransportError::connect_failed("dongle tunnel: stream opt-in with a frame in flight"));
  const auto request = dp::encode_stream_enable((*tunnel)->owner, lease.lease_id);
  auto reply = TAMRI_CO_TRY(co_await tunnel::ctrl_request(*tunnel, Bytes(request.begin(), request.end()), session.pair()));
  auto enable = dp::parse_stream_enable_reply(reply.payload);
  if (!enable) {
    const auto reason = reason_text(enable.error());
    TLOG_WARN("dongle stream: opt-in refused", display("error", reason));
    // This refusal does not close the session itself, and turn_on has not run, so the window stays
    // in plain mode. The mismatches below go through fail_stream and do close it.
    co_return unexpected(TransportError::refused({"dongle_upgrade_unsupported", "STREAM_V2 opt-in: " + reason}));
  }
  // The answer must name our owner and lease and expect the same next child as we do. If the
  // counters differed, every stream child sent afterwards would be numbered wrongly for the
  // dongle.
  if (enable->owner != (*tunnel)->owner || enable->lease != lease.lease_id || enable->next_hid != transmit->next_child)
    co_return unexpected(fail_stream(session, "opt-in answered another scope", dp::to_debug_string(*enable)));
  if (enable->deadline_ms > 15000)
    co_return unexpected(TransportError::refused(
        {"dongle_upgrade_unsupported", fmt::format("STREAM_V2 remote deadline {} ms", enable->deadline_ms)}));
  // The smallest of three limits counts, less 4 bytes. With max_rx 200 and maximum_frame 300 the
  // limit is 196; with 517 and 512 it is 255 - 4 = 251.
  const std::uint32_t smallest = std::min<std::uint32_t>({*max_rx, maximum_frame_, 255U});
  // The comparison keeps the unsigned subtraction from wrapping: a smallest value of 3 gives 0,
  // not a huge limit, and any native size above 0 is then refused.
  const std::uint32_t limit = smallest >= 4 ? smallest - 4 : 0;
  if (enable->native > limit)
    co_return unexpected(fail_stream(session, "native PDU over the link limits", fmt::format("{} > {}", enable->native, limit)));
  // A geometry that the check rejects is not an error here: interior becomes 0 and the opt-in
  // still succeeds with that value.
  const auto interior = dp::check_stream_geometry(enable->logical, enable->native).value_or(0);
  // Set before the mode goes on, because open_batch starts its window from the session's transmit
  // state.
  session.set_child_grant(enable->hid_grant);
  // The local parent deadline is the dongle's plus a margin: 5000 ms with a margin of 500 ms gives
  // 5500 ms. The final 1 is the first batch ID.
  window_->turn_on(StreamParams{std::chrono::milliseconds(enable->deadline_ms) + (*tunnel)->options.deadline_margin,
                                enable->logical, enable->slots, lease.lease_id, interior, 1});
  TLOG_INFO("dongle stream: STREAM_V2 on", field("lease", lease.lease_id), field("native", enable->native),
            field("interior", interior), field("slots", enable->slots), field("window", enable->max_window));
  co_return interior;
}

// ---- batches ----

boost::asio::awaitable<expected<void, TransportError>> TunnelStream::begin_batch(std::uint32_t planned) {
  auto& session = *session_;
  // Without a max_rx this succeeds only if the mode is on already. An error here or from
  // live_tunnel leaves the session open, since the guard does not exist yet.
  TAMRI_CO_TRY(co_await stream_opt_in(std::nullopt));
  auto tunnel = TAMRI_CO_TRY(live_tunnel());
  HalfWayGuard guard(session_);
  // There is one batch window per session and open_batch overwrites it, so the previous batch has
  // to be finished first.
  TAMRI_CO_TRY(co_await await_batch_drain(tunnel));
  // The window enters batch mode before BEGIN is sent, so a CAPACITY for the new batch that
  // overtakes the reply already finds it. DATA stays refused until confirm_begin marks the batch
  // open.
  auto scope = TAMRI_CO_TRY(window_->open_batch(session, tunnel->owner, planned));
  auto request = dp::encode_batch_request(scope.owner, scope.lease, scope.batch, dp::batch_op::begin, planned);
  if (!request) co_return unexpected(fail_stream(session, "BEGIN not encodable", reason_text(request.error())));
  auto reply = co_await tunnel::ctrl_request(tunnel, Bytes(request->begin(), request->end()), session.pair());
  if (!reply) co_return unexpected(fail_stream(session, "BEGIN unanswered", text_of(reply.error())));
  auto parsed = dp::parse_batch_reply(reply->payload);
  if (!parsed) co_return unexpected(fail_stream(session, "BEGIN refused", reason_text(parsed.error())));
  // A fresh batch has accepted nothing. Any other count would mean that the dongle's position and
  // our new window disagree from the start.
  if (parsed->state != dp::batch_state::active || parsed->accepted != 0 || parsed->accepted_parent != 0)
    co_return unexpected(fail_stream(session, "BEGIN not ACTIVE", dp::to_debug_string(*parsed)));
  // The window's lock is not held across the request, so the mode and scope are checked again
  // before the batch opens.
  switch (window_->confirm_begin(*parsed)) {
    case StreamWindow::Begun::Gone:
      co_return unexpected(tunnel_closed_error());
    case StreamWindow::Begun::OtherBatch:
      co_return unexpected(fail_stream(session, "BEGIN answered another batch", "SCOPE_MISMATCH"));
    case StreamWindow::Begun::Open:
      break;
  }
  TLOG_DEBUG("dongle stream: batch begun", field("batch", scope.batch), field("planned", planned));
  guard.finish();
  co_return done();
}

// Waits until all of the batch is accepted or it has ended. Both an error and an abandoned wait
// close the session, because the guard is released only on success.
boost::asio::awaitable<expected<void, TransportError>> TunnelStream::await_batch() {
  auto tunnel = TAMRI_CO_TRY(live_tunnel());
  HalfWayGuard guard(session_);
  auto drained = co_await await_batch_drain(tunnel);
  if (drained) guard.finish();
  co_return drained;
}

// ---- the stream write path ----

boost::asio::awaitable<expected<void, TransportError>> TunnelStream::send_data(tunnel::ParentWrite write, Bytes pdu,
                                                                               std::uint32_t logical) {
  auto& session = *session_;
  HalfWayGuard guard(session_);
  // Taken once, outside the loop, so that wake-ups do not extend the wait. With a parent deadline
  // of 5 s, wake-ups at 2 s and 4 s try again, while one at 5.1 s fails.
  const auto started = Clock::now();
  dp::AdmittedParent admitted;
  for (;;) {
    // A successful admission already reserves the parent's ordinal and child range in the window.
    // From then on any failure must close the session, because the reserved range cannot be given
    // back.
    auto admission = window_->admit(pdu.size(), logical);
    if (std::holds_alternative<StreamWindow::Gone>(admission)) co_return unexpected(tunnel_closed_error());
    if (const auto* refused = std::get_if<Refusal>(&admission)) {
      guard.finish();
      co_return unexpected(fail_stream(session, *refused));
    }
    if (const auto* no_room = std::get_if<StreamWindow::NoRoom>(&admission)) {
      if (Clock::now() - started < no_room->parent_deadline) {
        // Returns when something changed or after a recovery poll, neither of which promises room,
        // so admission is tried again from the beginning.
        TAMRI_CO_TRY(co_await batch_status(write.tunnel));
        continue;
      }
      guard.finish();
      co_return unexpected(fail_stream(session, no_room->late));
    }
    admitted = std::get<StreamWindow::Admitted>(admission).parent;
    break;
  }
  if (session.is_closed()) co_return unexpected(tunnel_closed_error());
  // Moved on before the write suspends, so the session does not offer these numbers to another
  // frame meanwhile. If the parent uses children 40 to 43, the next one is 44.
  session.set_next_child(admitted.last_child + 1);
  auto children = dp::split_stream_children(admitted.first_child, session.boot_nonce, session.session_id, pdu);
  auto written = co_await tunnel::write_frames(std::move(write.pump), children);
  if (!written) {
    guard.finish();
    co_return unexpected(fail_stream(session, "parent write failed", text_of(written.error())));
  }
  // The parent's clock restarts now that its children are written. Success means written, not
  // accepted: acceptance shows up later through receipts, and await_batch waits for it.
  window_->parent_written(admitted.parent);
  guard.finish();
  co_return done();
}

boost::asio::awaitable<expected<void, TransportError>> TunnelStream::cancel_batch(std::shared_ptr<DongleTunnel> tunnel) {
  auto& session = *session_;
  // The request is noted in the window before CANCEL goes out, so that a cancelled state or a
  // non-zero BATCH_DONE counts as the expected end and not as a failure. With no batch running
  // there is nothing to send.
  const auto scope = window_->request_cancel();
  if (!scope) co_return done();
  auto request = dp::encode_batch_request(scope->owner, scope->lease, scope->batch, dp::batch_op::cancel, 0);
  if (!request) co_return unexpected(fail_stream(session, "CANCEL not encodable", reason_text(request.error())));
  auto reply = co_await tunnel::ctrl_request(tunnel, Bytes(request->begin(), request->end()), session.pair());
  if (!reply) co_return unexpected(fail_stream(session, "CANCEL unanswered", text_of(reply.error())));
  auto parsed = dp::parse_batch_reply(reply->payload);
  if (!parsed) co_return unexpected(fail_stream(session, "CANCEL refused", reason_text(parsed.error())));
  // The reply is handled like a STATUS reply, so it may end the batch at once and the loop below
  // returns on its first pass.
  TAMRI_CO_TRY(apply_batch_status(*parsed));
  const auto deadline = Clock::now() + tunnel->options.cancel_drain;
  for (;;) {
    // The state is read before the deadline is compared, so a batch that has just drained counts
    // as success even when time is up. The deadline is looked at between polls, so one poll may
    // run past it.
    const auto state = window_->cancel_state();
    if (state == StreamWindow::Drain::Gone) co_return unexpected(tunnel_closed_error());
    if (state == StreamWindow::Drain::Drained) {
      TLOG_INFO("dongle stream: batch cancelled", field("batch", scope->batch));
      co_return done();
    }
    if (Clock::now() >= deadline)
      co_return unexpected(fail_stream(session, "CANCEL did not drain", fmt::format("batch {}", scope->batch)));
    TAMRI_CO_TRY(co_await batch_status(tunnel));
  }
}

// Plain frames must not mix with a running batch, so it is first cancelled (abort) or waited out.
// With none running this returns at once, and the window has dropped any finished batch on the
// way.
boost::asio::awaitable<expected<void, TransportError>> TunnelStream::before_plain_write(bool abort) {
  if (!window_->running_or_clear()) co_return done();
  HalfWayGuard guard(session_);
  auto tunnel = TAMRI_CO_TRY(live_tunnel());  // the guard closes the session with its warning
  auto settled = co_await (abort ? cancel_batch(tunnel) : await_batch_drain(tunnel));
  if (!settled) {
    guard.close_quietly();
    co_return unexpected(settled.error());
  }
  guard.finish();
  co_return done();
}

// ---- recovery of a batch ----

expected<void, TransportError> TunnelStream::apply_batch_status(const dp::BatchReply& reply) {
  auto& session = *session_;
  // The session may have closed while the reply was awaited, and the window does not know about
  // that.
  if (session.is_closed()) return unexpected(tunnel_closed_error());
  const auto applied = window_->apply_status(reply);
  if (const auto* refused = std::get_if<Refusal>(&applied)) return unexpected(fail_stream(session, *refused));
  // The window has released its lock by now. Waiters are woken only for a change, so a stale reply
  // costs them no extra pass.
  if (std::get<StreamWindow::StatusApplied>(applied) == StreamWindow::StatusApplied::Changed) session.signal();
  return done();
}

boost::asio::awaitable<expected<void, TransportError>> TunnelStream::batch_status(std::shared_ptr<DongleTunnel> tunnel) {
  auto& session = *session_;
  if (session.is_closed()) co_return unexpected(tunnel_closed_error());
  // Subscribed before the wait is worked out, so a signal raised in between is not missed.
  auto rx = session.subscribe();
  const auto wait = window_->change_wait(tunnel->options.status_wait);
  auto changed = co_await runtime::timeout(wait, rx.changed());
  // An empty result means the wait timed out. A present one that holds a failure means the
  // signal's source is gone, which is reported as a closed tunnel.
  if (changed) {
    if (!*changed || session.is_closed()) co_return unexpected(tunnel_closed_error());
    co_return done();
  }
  // Time has passed since the wait began, so the window decides afresh. If it declines, for
  // instance because the oldest parent is overdue, this still returns success and the caller's
  // loop finds the reason.
  const auto scope = window_->status_due(tunnel->options.status_wait);
  if (!scope) co_return done();
  auto request = dp::encode_batch_request(scope->owner, scope->lease, scope->batch, dp::batch_op::status, 0);
  if (!request) co_return unexpected(fail_stream(session, "STATUS not encodable", reason_text(request.error())));
  auto reply = co_await tunnel::ctrl_request(tunnel, Bytes(request->begin(), request->end()), session.pair());
  if (!reply) co_return unexpected(fail_stream(session, "STATUS unanswered", text_of(reply.error())));
  auto parsed = dp::parse_batch_reply(reply->payload);
  if (!parsed) co_return unexpected(fail_stream(session, "STATUS refused", reason_text(parsed.error())));
  TAMRI_CO_TRY(apply_batch_status(*parsed));
  // The batch reply brings accepted parents and the parent grant; this page adds the child grant.
  // If the reply has just completed the batch, apply_tx_page finds none running and no grant is
  // raised.
  auto page = co_await tunnel::read_tx_status(tunnel, session_);
  if (!page) co_return unexpected(fail_stream(session, "STATUS TX", text_of(page.error())));
  const auto grants = window_->apply_tx_page(*page, parsed->parent_grant);
  if (const auto* refused = std::get_if<Refusal>(&grants)) co_return unexpected(fail_stream(session, *refused));
  if (const auto grant = std::get<std::optional<std::uint32_t>>(grants)) session.raise_child_grant(*grant);
  TLOG_DEBUG("dongle stream: recovered from STATUS", field("batch", scope->batch));
  // Wakes other waiters too, such as a send_data held up for a grant that only the TX page
  // brought.
  session.signal();
  co_return done();
}

boost::asio::awaitable<expected<void, TransportError>> TunnelStream::await_batch_drain(std::shared_ptr<DongleTunnel> tunnel) {
  auto& session = *session_;
  for (;;) {
    // The state is read again after each wait, because a wake-up may stem from a single receipt or
    // a grant. Overdue closes the session, since a parent without acceptance leaves the position
    // on the dongle unknown.
    const auto state = window_->drain_state();
    if (const auto* overdue = std::get_if<StreamWindow::Overdue>(&state))
      co_return unexpected(
          fail_stream(session, "parent not accepted in time", fmt::format("ordinal Some({})", overdue->parent)));
    const auto drain = std::get<StreamWindow::Drain>(state);
    if (drain == StreamWindow::Drain::Drained) co_return done();
    if (drain == StreamWindow::Drain::Gone) co_return unexpected(tunnel_closed_error());
    TAMRI_CO_TRY(co_await batch_status(tunnel));
  }
}

// ---- the stream mode as the tunnel holds it ----

namespace {

// Holds no state, so one const object can serve many tunnels and sessions; what belongs to a
// session lives in the TunnelStream made for it.
class TunnelStreamSupport final : public tunnel::StreamSupport {
 public:
  std::shared_ptr<tunnel::SessionStream> open_session(const std::shared_ptr<DongleTunnel>& tunnel,
                                                      const std::shared_ptr<TunnelSessionState>& session,
                                                      std::uint16_t maximum_frame) const override {
    return std::make_shared<TunnelStream>(tunnel, session, maximum_frame);
  }
};

}  // namespace

std::shared_ptr<const tunnel::StreamSupport> stream_support() { return std::make_shared<const TunnelStreamSupport>(); }

// Takes the options by value and replaces just the stream support, so the caller's own copy stays
// as it was.
tunnel::TunnelOptions with_stream_mode(tunnel::TunnelOptions options) {
  options.stream_support = stream_support();
  return options;
}

}  // namespace tamri::dongle::tunnel_stream
