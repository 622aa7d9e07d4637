// Stream mode of a tunnel session: see stream.h.
#include "dongle/tunnel_stream/stream.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "logging/log.h"
#include "runtime/timer.h"

namespace tamri::dongle::tunnel_stream {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::tunnel::stream";
using logging::display;
using logging::field;
using tunnel::Bytes;
using tunnel::Clock;
using tunnel::tunnel_closed_error;

std::string text_of(const TransportError& error) { return transport::transport_error_text(error); }
std::string reason_text(const dp::StreamReason& reason) { return dp::stream_reason_text(reason); }

// Closes the session when the operation is abandoned half-way or ends in an error, with
// the warning unless the session was closed already.
class HalfWayGuard {
 public:
  explicit HalfWayGuard(std::shared_ptr<TunnelSessionState> session) : session_(std::move(session)) {}
  ~HalfWayGuard() {
    if (done_ || !session_ || session_->is_closed()) return;
    TLOG_WARN("dongle stream: an operation was dropped half-way; closing the session");
    tunnel::close_session_state(*session_);
  }
  HalfWayGuard(const HalfWayGuard&) = delete;
  HalfWayGuard& operator=(const HalfWayGuard&) = delete;
  void finish() { done_ = true; }
  // Errors of these steps close the session without the warning.
  void close_quietly() {
    done_ = true;
    if (session_) tunnel::close_session_state(*session_);
  }

 private:
  std::shared_ptr<TunnelSessionState> session_;
  bool done_ = false;
};

bool batch_running(const TunnelSessionState& session) {
  return session.mode == StreamMode::Batch && session.batch && !session.batch->done && !session.batch->ended;
}

bool oldest_deadline_passed(const BatchWindow& window) {
  return !window.deadlines.empty() && window.deadlines.front().deadline <= Clock::now();
}

std::string debug_duration(tunnel::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

TransportError fail_stream(TunnelSessionState& session, std::string_view message, std::string_view detail) {
  TLOG_WARN(fmt::format("dongle stream: {}; closing the session", message), display("detail", detail));
  tunnel::close_session_state(session);
  return TransportError::send_failed(fmt::format("dongle stream: {}: {}", message, detail));
}

TunnelStream::TunnelStream(std::weak_ptr<DongleTunnel> tunnel, std::shared_ptr<TunnelSessionState> session,
                           std::uint16_t maximum_frame)
    : tunnel_(std::move(tunnel)), session_(std::move(session)), maximum_frame_(maximum_frame) {}

expected<std::shared_ptr<DongleTunnel>, TransportError> TunnelStream::live_tunnel() const {
  auto tunnel = tunnel_.lock();
  if (!tunnel || tunnel->closed.load()) return unexpected(tunnel_closed_error());
  return tunnel;
}

boost::asio::awaitable<expected<std::uint32_t, TransportError>> TunnelStream::opt_in(std::uint32_t max_rx) {
  co_return co_await stream_opt_in(max_rx);
}

boost::asio::awaitable<expected<std::uint32_t, TransportError>> TunnelStream::stream_opt_in(
    std::optional<std::uint32_t> max_rx) {
  auto& session = *session_;
  {
    std::lock_guard lock(session.window_lock);
    if (session.mode != StreamMode::Plain) co_return session.params.interior;
  }
  if (!max_rx)
    co_return unexpected(TransportError::connect_failed("dongle tunnel: STREAM_V2 needs a fresh MAX_RX on this link first"));
  auto tunnel = live_tunnel();
  if (!tunnel || session.is_closed()) co_return unexpected(tunnel_closed_error());
  auto lease = co_await tunnel::read_lease_status(*tunnel, session.pair());
  if (!lease) co_return unexpected(lease.error());
  if (lease->state != 2 || lease->owner != (*tunnel)->owner || lease->lease_id == 0)
    co_return unexpected(TransportError::send_failed("dongle stream: no active upgrade lease"));
  std::uint32_t next_child = 0;
  {
    std::lock_guard lock(session.tx_lock);
    if (!session.plain_tx) co_return unexpected(tunnel_closed_error());
    if (session.plain_tx->busy)
      co_return unexpected(TransportError::connect_failed("dongle tunnel: stream opt-in with a frame in flight"));
    next_child = session.plain_tx->next_child;
  }
  const auto request = dp::encode_stream_enable((*tunnel)->owner, lease->lease_id);
  auto reply = co_await tunnel::ctrl_request(*tunnel, Bytes(request.begin(), request.end()), session.pair());
  if (!reply) co_return unexpected(reply.error());
  auto enable = dp::parse_stream_enable_reply(reply->payload);
  if (!enable) {
    const auto reason = reason_text(enable.error());
    TLOG_WARN("dongle stream: opt-in refused", display("error", reason));
    co_return unexpected(TransportError::refused({"dongle_upgrade_unsupported", "STREAM_V2 opt-in: " + reason}));
  }
  if (enable->owner != (*tunnel)->owner || enable->lease != lease->lease_id || enable->next_hid != next_child)
    co_return unexpected(fail_stream(session, "opt-in answered another scope", dp::to_debug_string(*enable)));
  if (enable->deadline_ms > 15000)
    co_return unexpected(TransportError::refused(
        {"dongle_upgrade_unsupported", fmt::format("STREAM_V2 remote deadline {} ms", enable->deadline_ms)}));
  const std::uint32_t smallest = std::min<std::uint32_t>({*max_rx, maximum_frame_, 255U});
  const std::uint32_t limit = smallest >= 4 ? smallest - 4 : 0;
  if (enable->native > limit)
    co_return unexpected(fail_stream(session, "native PDU over the link limits", fmt::format("{} > {}", enable->native, limit)));
  const auto interior = dp::check_stream_geometry(enable->logical, enable->native).value_or(0);
  {
    std::lock_guard lock(session.tx_lock);
    if (session.plain_tx) session.plain_tx->child_grant = enable->hid_grant;
  }
  {
    std::lock_guard lock(session.window_lock);
    session.mode = StreamMode::StreamIdle;
    session.batch.reset();
    session.params = tunnel::StreamParams{std::chrono::milliseconds(enable->deadline_ms) + (*tunnel)->options.deadline_margin,
                                          enable->logical, enable->slots, lease->lease_id, interior, 1};
  }
  TLOG_INFO("dongle stream: STREAM_V2 on", field("lease", lease->lease_id), field("native", enable->native),
            field("interior", interior), field("slots", enable->slots), field("window", enable->max_window));
  co_return interior;
}

boost::asio::awaitable<expected<void, TransportError>> TunnelStream::begin_batch(std::uint32_t planned) {
  auto& session = *session_;
  auto on = co_await stream_opt_in(std::nullopt);
  if (!on) co_return unexpected(on.error());
  auto tunnel = live_tunnel();
  if (!tunnel) co_return unexpected(tunnel.error());
  HalfWayGuard guard(session_);
  auto drained = co_await await_batch_drain(*tunnel, session_);
  if (!drained) co_return unexpected(drained.error());
  std::uint64_t owner = 0;
  std::uint32_t lease = 0, batch_id = 0;
  {
    std::lock_guard lock(session.window_lock);
    if (session.mode == StreamMode::Plain) co_return unexpected(tunnel_closed_error());
    std::uint32_t next_child = 0, child_grant = 0;
    {
      std::lock_guard tx_lock(session.tx_lock);
      if (!session.plain_tx) co_return unexpected(tunnel_closed_error());
      next_child = session.plain_tx->next_child;
      child_grant = session.plain_tx->child_grant;
    }
    batch_id = session.params.next_batch;
    if (batch_id == 0xFFFFFFFFU)
      co_return unexpected(TransportError::connect_failed("dongle tunnel: batch IDs exhausted"));
    ++session.params.next_batch;
    owner = (*tunnel)->owner;
    lease = session.params.lease;
    tunnel::BatchWindow window;
    window.window = dp::init_stream_window(owner, lease, batch_id, planned, next_child, child_grant,
                                           static_cast<std::uint32_t>(session.params.slots));
    window.last_progress = window.started = Clock::now();
    session.batch = std::move(window);
    session.mode = StreamMode::Batch;
  }
  auto request = dp::encode_batch_request(owner, lease, batch_id, dp::batch_op::begin, planned);
  if (!request) co_return unexpected(fail_stream(session, "BEGIN not encodable", reason_text(request.error())));
  auto reply = co_await tunnel::ctrl_request(*tunnel, Bytes(request->begin(), request->end()), session.pair());
  if (!reply) co_return unexpected(fail_stream(session, "BEGIN unanswered", text_of(reply.error())));
  auto parsed = dp::parse_batch_reply(reply->payload);
  if (!parsed) co_return unexpected(fail_stream(session, "BEGIN refused", reason_text(parsed.error())));
  if (parsed->state != dp::batch_state::active || parsed->accepted != 0 || parsed->accepted_parent != 0)
    co_return unexpected(fail_stream(session, "BEGIN not ACTIVE", dp::to_debug_string(*parsed)));
  {
    std::unique_lock lock(session.window_lock);
    if (session.mode != StreamMode::Batch || !session.batch) co_return unexpected(tunnel_closed_error());
    auto& window = *session.batch;
    if (!dp::check_batch_scope(window.window, parsed->owner, parsed->lease, parsed->batch)) {
      lock.unlock();
      co_return unexpected(fail_stream(session, "BEGIN answered another batch", "SCOPE_MISMATCH"));
    }
    window.window.parent_grant = std::max(window.window.parent_grant, parsed->parent_grant);
    window.open = true;
    window.last_progress = Clock::now();
  }
  TLOG_DEBUG("dongle stream: batch begun", field("batch", batch_id), field("planned", planned));
  guard.finish();
  co_return expected<void, TransportError>{};
}

std::uint32_t TunnelStream::window_credit() {
  std::lock_guard lock(session_->window_lock);
  if (!batch_running(*session_)) return 0;
  return session_->batch->window.admitted_logical - session_->batch->window.accepted_logical;
}

boost::asio::awaitable<expected<void, TransportError>> TunnelStream::await_batch() {
  auto tunnel = live_tunnel();
  if (!tunnel) co_return unexpected(tunnel.error());
  HalfWayGuard guard(session_);
  auto drained = co_await await_batch_drain(*tunnel, session_);
  if (drained) guard.finish();
  co_return drained;
}

// ---- the stream write path ----

boost::asio::awaitable<expected<void, TransportError>> send_stream_data(tunnel::TunnelLink& link, Bytes pdu,
                                                                        std::uint32_t logical) {
  auto session_ptr = link.session();
  auto& session = *session_ptr;
  auto held = co_await link.write_lock().lock();
  auto tunnel = tunnel::link_tunnel(link);
  if (!tunnel) co_return unexpected(tunnel.error());
  auto pump = tunnel::tunnel_pump(**tunnel);
  if (!pump) co_return unexpected(pump.error());
  HalfWayGuard guard(session_ptr);
  const auto started = Clock::now();
  dp::AdmittedParent admitted;
  for (;;) {
    std::unique_lock lock(session.window_lock);
    if (session.mode == StreamMode::Plain) co_return unexpected(tunnel_closed_error());
    if (pdu.size() > session.params.logical_limit) {
      lock.unlock();
      guard.finish();
      co_return unexpected(fail_stream(session, "parent over the logical limit", std::to_string(pdu.size())));
    }
    if (session.mode != StreamMode::Batch || !session.batch || !session.batch->open || session.batch->done ||
        session.batch->ended) {
      lock.unlock();
      guard.finish();
      co_return unexpected(fail_stream(session, "DATA outside a batch", std::to_string(logical)));
    }
    auto& window = *session.batch;
    if (oldest_deadline_passed(window)) {
      lock.unlock();
      guard.finish();
      co_return unexpected(fail_stream(session, "parent not accepted in time", "slot wait"));
    }
    if (!dp::parent_fits_window(window.window, pdu.size())) {
      const auto deadline = session.params.parent_deadline;
      lock.unlock();
      if (Clock::now() - started < deadline) {
        auto status = co_await batch_status(*tunnel, session_ptr);
        if (!status) co_return unexpected(status.error());
        continue;
      }
      guard.finish();
      co_return unexpected(fail_stream(session, "no slot or grant for the next parent", debug_duration(deadline)));
    }
    auto admit = dp::admit_parent(window.window, pdu.size(), logical);
    if (!admit) {
      lock.unlock();
      guard.finish();
      co_return unexpected(fail_stream(session, "parent not admitted", reason_text(admit.error())));
    }
    admitted = *admit;
    window.deadlines.push_back({admitted.parent, Clock::now() + 2 * session.params.parent_deadline});
    window.high_water = std::max<std::uint64_t>(window.high_water, window.window.receipts.size());
    break;
  }
  if (session.is_closed()) co_return unexpected(tunnel_closed_error());
  {
    std::lock_guard lock(session.tx_lock);
    if (session.plain_tx) session.plain_tx->next_child = admitted.last_child + 1;
  }
  auto children = dp::split_stream_children(admitted.first_child, session.boot_nonce, session.session_id, pdu);
  auto written = co_await tunnel::write_frames(std::move(*pump), children);
  if (!written) {
    guard.finish();
    co_return unexpected(fail_stream(session, "parent write failed", text_of(written.error())));
  }
  {
    std::lock_guard lock(session.window_lock);
    if (session.mode == StreamMode::Batch && session.batch) {
      for (auto& d : session.batch->deadlines)
        if (d.parent == admitted.parent) d.deadline = Clock::now() + session.params.parent_deadline;
    }
  }
  guard.finish();
  co_return expected<void, TransportError>{};
}

namespace {

boost::asio::awaitable<expected<void, TransportError>> cancel_batch(std::shared_ptr<DongleTunnel> tunnel,
                                                                    std::shared_ptr<TunnelSessionState> session_ptr) {
  auto& session = *session_ptr;
  std::uint64_t owner = 0;
  std::uint32_t lease = 0, batch = 0;
  {
    std::lock_guard lock(session.window_lock);
    if (!batch_running(session)) co_return expected<void, TransportError>{};
    session.batch->cancel_requested = true;
    owner = session.batch->window.owner;
    lease = session.batch->window.lease;
    batch = session.batch->window.batch;
  }
  auto request = dp::encode_batch_request(owner, lease, batch, dp::batch_op::cancel, 0);
  if (!request) co_return unexpected(fail_stream(session, "CANCEL not encodable", reason_text(request.error())));
  auto reply = co_await tunnel::ctrl_request(tunnel, Bytes(request->begin(), request->end()), session.pair());
  if (!reply) co_return unexpected(fail_stream(session, "CANCEL unanswered", text_of(reply.error())));
  auto parsed = dp::parse_batch_reply(reply->payload);
  if (!parsed) co_return unexpected(fail_stream(session, "CANCEL refused", reason_text(parsed.error())));
  auto applied = apply_batch_status(session, *parsed);
  if (!applied) co_return unexpected(applied.error());
  const auto deadline = Clock::now() + tunnel->options.cancel_drain;
  for (;;) {
    {
      std::lock_guard lock(session.window_lock);
      if (session.mode == StreamMode::Plain) co_return unexpected(tunnel_closed_error());
      if (session.mode == StreamMode::StreamIdle || !session.batch || session.batch->done || session.batch->ended) {
        session.batch.reset();
        session.mode = StreamMode::StreamIdle;
        TLOG_INFO("dongle stream: batch cancelled", field("batch", batch));
        co_return expected<void, TransportError>{};
      }
    }
    if (Clock::now() >= deadline)
      co_return unexpected(fail_stream(session, "CANCEL did not drain", fmt::format("batch {}", batch)));
    auto status = co_await batch_status(tunnel, session_ptr);
    if (!status) co_return unexpected(status.error());
  }
}

}  // namespace

boost::asio::awaitable<expected<void, TransportError>> prepare_plain_write(TunnelStream& stream, bool abort) {
  auto session_ptr = stream.session();
  auto& session = *session_ptr;
  bool running = false;
  {
    std::lock_guard lock(session.window_lock);
    running = batch_running(session);
    if (!running && session.mode == StreamMode::Batch) {
      session.batch.reset();
      session.mode = StreamMode::StreamIdle;
    }
  }
  if (!running) co_return expected<void, TransportError>{};
  HalfWayGuard guard(session_ptr);
  auto tunnel = stream.live_tunnel();
  if (!tunnel) co_return unexpected(tunnel.error());  // the guard closes the session with its warning
  auto done = abort ? co_await cancel_batch(*tunnel, session_ptr) : co_await await_batch_drain(*tunnel, session_ptr);
  if (!done) {
    guard.close_quietly();
    co_return unexpected(done.error());
  }
  guard.finish();
  co_return expected<void, TransportError>{};
}

// ---- receipts and recovery of a batch ----

void note_batch_progress(BatchWindow& window) {
  while (!window.deadlines.empty() && window.deadlines.front().parent <= window.window.accepted_parent)
    window.deadlines.pop_front();
  window.last_progress = Clock::now();
}

std::optional<dp::StreamReason> finish_batch(BatchWindow& window, const dp::BatchDone& done) {
  auto checked = dp::check_batch_done(window.window, done);
  if (!checked) return checked.error();
  note_batch_progress(window);
  window.done = true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - window.started).count();
  const std::uint64_t per_s = ms == 0 ? 0 : static_cast<std::uint64_t>(window.window.planned) * 1000 / static_cast<std::uint64_t>(ms);
  TLOG_INFO("dongle stream: batch complete", field("batch", window.window.batch), field("bytes", window.window.planned),
            field("parents", window.window.accepted_parent), field("ms", static_cast<std::int64_t>(ms)),
            field("bytes_per_s", per_s), field("max_in_flight", window.high_water));
  return std::nullopt;
}

expected<void, TransportError> apply_batch_status(TunnelSessionState& session, const dp::BatchReply& reply) {
  if (session.is_closed()) return unexpected(tunnel_closed_error());
  std::optional<dp::StreamReason> reason;
  {
    std::unique_lock lock(session.window_lock);
    if (session.mode != StreamMode::Batch || !session.batch) return {};
    auto& window = *session.batch;
    if (reply.batch != window.window.batch) {
      lock.unlock();
      return unexpected(fail_stream(session, "STATUS of another batch", std::to_string(reply.batch)));
    }
    if (!dp::check_batch_scope(window.window, reply.owner, reply.lease, reply.batch) ||
        reply.planned != window.window.planned) {
      reason = dp::StreamReasonCode::ScopeMismatch;
    } else if (window.done || window.ended || reply.accepted_parent < window.window.accepted_parent) {
      return {};
    } else if (oldest_deadline_passed(window)) {
      reason = dp::StreamReasonCode::BatchFailed;
    } else {
      switch (reply.state) {
        case 1:
        case 5: {
          auto popped = dp::advance_batch_prefix(window.window, reply.accepted_parent, reply.accepted);
          if (!popped)
            reason = popped.error();
          else if (!popped->empty())
            note_batch_progress(window);
          break;
        }
        case dp::batch_state::complete: {
          dp::BatchDone done{reply.owner, reply.lease, reply.batch, 0, reply.planned, reply.accepted,
                             reply.accepted_parent, reply.parent_grant};
          reason = finish_batch(window, done);
          break;
        }
        case dp::batch_state::cancelled:
          if (window.cancel_requested)
            window.ended = true;
          else
            reason = dp::StreamReasonCode::BatchFailed;
          break;
        default:
          reason = dp::StreamReasonCode::BatchFailed;
          break;
      }
    }
  }
  if (reason)
    return unexpected(fail_stream(session, "batch state", fmt::format("{} (state {})", reason_text(*reason), reply.state)));
  session.signal();
  return {};
}

boost::asio::awaitable<expected<void, TransportError>> batch_status(std::shared_ptr<DongleTunnel> tunnel,
                                                                    std::shared_ptr<TunnelSessionState> session_ptr) {
  auto& session = *session_ptr;
  if (session.is_closed()) co_return unexpected(tunnel_closed_error());
  auto rx = session.subscribe();
  tunnel::Duration wait = tunnel->options.status_wait;
  {
    std::lock_guard lock(session.window_lock);
    if (session.mode == StreamMode::Batch && session.batch && !session.batch->deadlines.empty()) {
      const auto left = session.batch->deadlines.front().deadline - Clock::now();
      if (left < wait) wait = std::max(left, tunnel::Duration::zero());
    }
  }
  auto changed = co_await runtime::timeout(wait, rx.changed());
  if (changed) {
    if (!*changed || session.is_closed()) co_return unexpected(tunnel_closed_error());
    co_return expected<void, TransportError>{};
  }
  std::uint64_t owner = 0;
  std::uint32_t lease = 0, batch = 0;
  {
    std::lock_guard lock(session.window_lock);
    if (session.mode != StreamMode::Batch || !session.batch) co_return expected<void, TransportError>{};
    auto& window = *session.batch;
    const bool deadline_ok = window.deadlines.empty() || window.deadlines.front().deadline > Clock::now();
    const bool quiet = Clock::now() - window.last_progress >= tunnel->options.status_wait;
    if (!deadline_ok || !quiet || !window.open) co_return expected<void, TransportError>{};
    owner = window.window.owner;
    lease = window.window.lease;
    batch = window.window.batch;
  }
  auto request = dp::encode_batch_request(owner, lease, batch, dp::batch_op::status, 0);
  if (!request) co_return unexpected(fail_stream(session, "STATUS not encodable", reason_text(request.error())));
  auto reply = co_await tunnel::ctrl_request(tunnel, Bytes(request->begin(), request->end()), session.pair());
  if (!reply) co_return unexpected(fail_stream(session, "STATUS unanswered", text_of(reply.error())));
  auto parsed = dp::parse_batch_reply(reply->payload);
  if (!parsed) co_return unexpected(fail_stream(session, "STATUS refused", reason_text(parsed.error())));
  auto applied = apply_batch_status(session, *parsed);
  if (!applied) co_return unexpected(applied.error());
  auto page = co_await tunnel::read_tx_status(tunnel, session_ptr);
  if (!page) co_return unexpected(fail_stream(session, "STATUS TX", text_of(page.error())));
  std::optional<std::uint32_t> grant;
  {
    std::unique_lock lock(session.window_lock);
    if (batch_running(session)) {
      auto& window = *session.batch;
      if (page->next_expected_child > window.window.next_child) {
        lock.unlock();
        co_return unexpected(fail_stream(session, "STATUS grants refused", "DEVICE_COUNTER_AHEAD"));
      }
      window.transmit_revision = std::max(window.transmit_revision, page->revision);
      window.window.child_grant = std::max(window.window.child_grant, page->child_grant);
      window.window.parent_grant = std::max(window.window.parent_grant, parsed->parent_grant);
      window.last_progress = Clock::now();
      grant = window.window.child_grant;
    }
  }
  if (grant) {
    std::lock_guard lock(session.tx_lock);
    if (session.plain_tx) session.plain_tx->child_grant = std::max(session.plain_tx->child_grant, *grant);
  }
  TLOG_DEBUG("dongle stream: recovered from STATUS", field("batch", batch));
  session.signal();
  co_return expected<void, TransportError>{};
}

boost::asio::awaitable<expected<void, TransportError>> await_batch_drain(std::shared_ptr<DongleTunnel> tunnel,
                                                                         std::shared_ptr<TunnelSessionState> session_ptr) {
  auto& session = *session_ptr;
  for (;;) {
    {
      std::unique_lock lock(session.window_lock);
      if (session.mode == StreamMode::StreamIdle) co_return expected<void, TransportError>{};
      if (session.mode == StreamMode::Plain || !session.batch) co_return unexpected(tunnel_closed_error());
      auto& window = *session.batch;
      if (window.done || window.ended) {
        session.batch.reset();
        session.mode = StreamMode::StreamIdle;
        co_return expected<void, TransportError>{};
      }
      if (oldest_deadline_passed(window)) {
        const auto parent = window.deadlines.front().parent;
        lock.unlock();
        co_return unexpected(fail_stream(session, "parent not accepted in time", fmt::format("ordinal Some({})", parent)));
      }
    }
    auto status = co_await batch_status(tunnel, session_ptr);
    if (!status) co_return unexpected(status.error());
  }
}


// ---- the stream mode as the tunnel holds it ----

namespace {

// A TX_ACCEPTED of the session: in plain mode, or in stream mode with no batch receipt
// outstanding, the plain receipt; otherwise matched against the batch window.
void handle_tx_accepted(TunnelSessionState& session, const dp::TxAccepted& receipt) {
  std::unique_lock lock(session.window_lock);
  if (session.mode == StreamMode::Plain) {
    lock.unlock();
    tunnel::apply_tx_accepted(session, receipt);
    return;
  }
  auto* batch = session.mode == StreamMode::Batch && session.batch ? &*session.batch : nullptr;
  if (!batch || batch->window.receipts.empty()) {
    lock.unlock();
    {
      std::lock_guard tx_lock(session.tx_lock);
      if (session.plain_tx && receipt.revision >= session.plain_tx->revision) {
        session.plain_tx->revision = receipt.revision;
        if (session.plain_tx->busy && receipt.last_child >= session.plain_tx->last_in_flight) session.plain_tx->busy = false;
      }
    }
    session.signal();
    return;
  }
  const auto& oldest = batch->window.receipts.front();
  if (receipt.last_child < oldest.first_child) return;  // stale
  if (oldest_deadline_passed(*batch)) {
    const auto parent = oldest.parent;
    lock.unlock();
    (void)fail_stream(session, "receipt after the parent's deadline", std::to_string(parent));
    return;
  }
  auto matched = dp::match_tx_receipt(batch->window, receipt.first_child, receipt.last_child, receipt.parent_length);
  if (!matched) {
    lock.unlock();
    (void)fail_stream(session, "TX_ACCEPTED out of order", dp::stream_reason_text(matched.error()));
    return;
  }
  note_batch_progress(*batch);
  lock.unlock();
  session.signal();
}

// CAPACITY and BATCH_DONE of the session (ignored in plain mode).
void handle_stream_event(TunnelSessionState& session, const dp::TunnelFrame& frame) {
  {
    std::lock_guard lock(session.window_lock);
    if (session.mode == StreamMode::Plain) return;
  }
  const bool capacity = frame.payload[0] == dp::tunnel_event::capacity;
  if (capacity) {
    auto event = dp::parse_capacity(frame.payload);
    if (!event) {
      (void)fail_stream(session, "bad CAPACITY", dp::stream_reason_text(event.error()));
      return;
    }
    std::optional<std::uint32_t> child_grant;
    {
      std::unique_lock lock(session.window_lock);
      if (session.mode != StreamMode::Batch || !session.batch || event->batch != session.batch->window.batch) return;
      auto& window = *session.batch;
      if (!dp::check_batch_scope(window.window, event->owner, event->lease, event->batch)) {
        lock.unlock();
        (void)fail_stream(session, "CAPACITY refused", "SCOPE_MISMATCH");
        return;
      }
      if (event->revision < window.transmit_revision) {
        child_grant = window.window.child_grant;
      } else {
        std::optional<std::string_view> refusal;
        if (event->parent_grant < window.window.parent_grant || event->child_grant < window.window.child_grant)
          refusal = "STALE_GRANT";
        else if (event->next_child > window.window.next_child)
          refusal = "DEVICE_COUNTER_AHEAD";
        if (refusal) {
          lock.unlock();
          (void)fail_stream(session, "CAPACITY refused", *refusal);
          return;
        }
        window.window.parent_grant = event->parent_grant;
        window.window.child_grant = event->child_grant;
        window.transmit_revision = event->revision;
        child_grant = event->child_grant;
      }
      window.last_progress = Clock::now();
    }
    {
      std::lock_guard lock(session.tx_lock);
      if (session.plain_tx) session.plain_tx->child_grant = std::max(session.plain_tx->child_grant, *child_grant);
    }
    session.signal();
    return;
  }
  auto done = dp::parse_batch_done(frame.payload);
  if (!done) {
    (void)fail_stream(session, "bad BATCH_DONE", dp::stream_reason_text(done.error()));
    return;
  }
  std::optional<dp::StreamReason> reason;
  {
    std::unique_lock lock(session.window_lock);
    if (session.mode != StreamMode::Batch || !session.batch || done->batch != session.batch->window.batch) return;
    auto& window = *session.batch;
    if (window.done || window.ended) return;
    if (!dp::check_batch_scope(window.window, done->owner, done->lease, done->batch) ||
        done->planned != window.window.planned) {
      lock.unlock();
      (void)fail_stream(session, "BATCH_DONE of another scope", "SCOPE_MISMATCH");
      return;
    }
    if (done->result != 0 && window.cancel_requested) {
      window.ended = true;
    } else {
      reason = finish_batch(window, *done);
    }
  }
  if (reason) {
    (void)fail_stream(session, "batch did not complete", dp::stream_reason_text(*reason));
    return;
  }
  session.signal();
}

class TunnelStreamSupport final : public tunnel::StreamSupport {
 public:
  std::shared_ptr<tunnel::SessionStream> open_session(const std::shared_ptr<DongleTunnel>& tunnel,
                                                      const std::shared_ptr<TunnelSessionState>& session,
                                                      std::uint16_t maximum_frame) const override {
    return std::make_shared<TunnelStream>(tunnel, session, maximum_frame);
  }
  void tx_accepted(TunnelSessionState& session, const dp::TxAccepted& receipt) const override {
    handle_tx_accepted(session, receipt);
  }
  void stream_event(TunnelSessionState& session, const dp::TunnelFrame& frame) const override {
    handle_stream_event(session, frame);
  }
};

}  // namespace

std::shared_ptr<const tunnel::StreamSupport> stream_support() { return std::make_shared<const TunnelStreamSupport>(); }

tunnel::TunnelOptions with_stream_mode(tunnel::TunnelOptions options) {
  options.stream_support = stream_support();
  return options;
}

}  // namespace tamri::dongle::tunnel_stream
