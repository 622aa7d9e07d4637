// A session's stream mode and its send window: see window.h.
#include "dongle/tunnel_stream/window.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/debug_text.h"
#include "logging/log.h"

namespace tamri::dongle::tunnel_stream {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::tunnel::stream";
using logging::field;

// Only describes the failure. Refusals are built while the window's lock is held, and the session
// is closed after it has been released.
Refusal refusal(std::string_view message, std::string detail) { return Refusal{std::string(message), std::move(detail)}; }
Refusal refusal(std::string_view message, const dp::StreamReason& reason) {
  return refusal(message, dp::stream_reason_text(reason));
}

// For inbound receipts and events, where no caller is waiting for an error, so the returned one is
// dropped. Waiting operations learn of the failure from the closed session.
void close_with(TunnelSessionState& session, const Refusal& why) { (void)fail_stream(session, why); }
}  // namespace

// Closes the session and returns the error for the caller to pass on, so one call does both.
// Callers hold no window lock at this point.
TransportError fail_stream(TunnelSessionState& session, std::string_view message, std::string_view detail) {
  TLOG_WARN(fmt::format("dongle stream: {}; closing the session", message), logging::display("detail", detail));
  session.close();
  return TransportError::send_failed(fmt::format("dongle stream: {}: {}", message, detail));
}

TransportError fail_stream(TunnelSessionState& session, const Refusal& why) {
  return fail_stream(session, why.message, why.detail);
}

// ---- helpers under the lock ----

bool StreamWindow::batch_running() const {
  // The caller holds lock_. A batch whose BEGIN is still unanswered counts as running too, since
  // `open` is not looked at; admit checks that itself.
  return mode_ == StreamMode::Batch && batch_ && !batch_->done && !batch_->ended;
}

bool StreamWindow::oldest_deadline_passed() const {
  // The caller holds lock_. Deadlines are queued in parent order and just the oldest is examined.
  // Reaching the deadline exactly counts as passed.
  return batch_ && !batch_->deadlines.empty() && batch_->deadlines.front().deadline <= Clock::now();
}

// Needs lock_ and a present batch, and must run after accepted_parent has moved. Acceptance is
// cumulative: with parents 4, 5 and 6 queued and 5 accepted, only 6 keeps a deadline. The quiet
// period before a STATUS also starts again.
void StreamWindow::note_progress() {
  auto& window = *batch_;
  while (!window.deadlines.empty() && window.deadlines.front().parent <= window.window.accepted_parent)
    window.deadlines.pop_front();
  window.last_progress = Clock::now();
}

std::optional<dp::StreamReason> StreamWindow::finish(const dp::BatchDone& done) {
  auto& window = *batch_;
  // If the check fails, the batch is not marked done and the reason goes back to the caller, who
  // turns it into a refusal that closes the session.
  auto checked = dp::check_batch_done(window.window, done);
  if (!checked) return checked.error();
  note_progress();
  window.done = true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - window.started).count();
  // 1,000,000 bytes in 4000 ms give 250,000 bytes per second. The product is 64 bits wide because
  // planned * 1000 passes 32 bits from about 4.3 million bytes; a batch under 1 ms reports 0 to
  // avoid dividing by zero.
  const std::uint64_t per_s = ms == 0 ? 0 : static_cast<std::uint64_t>(window.window.planned) * 1000 / static_cast<std::uint64_t>(ms);
  TLOG_INFO("dongle stream: batch complete", field("batch", window.window.batch), field("bytes", window.window.planned),
            field("parents", window.window.accepted_parent), field("ms", static_cast<std::int64_t>(ms)),
            field("bytes_per_s", per_s), field("max_in_flight", window.high_water));
  return std::nullopt;
}

// ---- the mode ----

bool StreamWindow::streaming() const {
  std::lock_guard lock(lock_);
  // True between batches as well, since only plain mode counts as not streaming.
  return mode_ != StreamMode::Plain;
}

// Empty means the mode is off, which keeps it apart from an interior of 0 with the mode on.
std::optional<std::uint32_t> StreamWindow::interior_when_on() const {
  std::lock_guard lock(lock_);
  if (mode_ == StreamMode::Plain) return std::nullopt;
  return params_.interior;
}

// Replaces the parameters as a whole, the batch ID counter included, so it is meant for the step
// from plain mode into stream mode. stream_opt_in returns early when the mode is already on.
void StreamWindow::turn_on(StreamParams params) {
  std::lock_guard lock(lock_);
  mode_ = StreamMode::StreamIdle;
  batch_.reset();
  params_ = params;
}

// ---- a batch's life ----

expected<BatchScope, TransportError> StreamWindow::open_batch(const TunnelSessionState& session, std::uint64_t owner,
                                                              std::uint32_t planned) {
  // Overwrites whatever batch is held, so the caller must have drained the previous one.
  std::lock_guard lock(lock_);
  if (mode_ == StreamMode::Plain) return unexpected(tunnel::tunnel_closed_error());
  const auto transmit = session.transmit_state();
  if (!transmit) return unexpected(tunnel::tunnel_closed_error());
  const std::uint32_t batch_id = params_.next_batch;
  // The highest value is kept back, so 0xFFFFFFFE is the last ID handed out and the increment
  // below cannot wrap to 0. An ID is used up even if its BEGIN fails later.
  if (batch_id == 0xFFFFFFFFU) return unexpected(TransportError::connect_failed("dongle tunnel: batch IDs exhausted"));
  ++params_.next_batch;
  BatchWindow window;
  // Child numbers continue from the session's counter and are not restarted per batch, so receipts
  // stay unambiguous from one batch to the next.
  window.window = dp::init_stream_window(owner, params_.lease, batch_id, planned, transmit->next_child,
                                         transmit->child_grant, static_cast<std::uint32_t>(params_.slots));
  window.last_progress = window.started = Clock::now();
  batch_ = std::move(window);
  // Batch mode starts here, but admit refuses DATA until confirm_begin sets `open`.
  mode_ = StreamMode::Batch;
  return BatchScope{owner, params_.lease, batch_id};
}

StreamWindow::Begun StreamWindow::confirm_begin(const dp::BatchReply& reply) {
  std::lock_guard lock(lock_);
  if (mode_ != StreamMode::Batch || !batch_) return Begun::Gone;
  auto& window = *batch_;
  if (!dp::check_batch_scope(window.window, reply.owner, reply.lease, reply.batch)) return Begun::OtherBatch;
  // A CAPACITY handled before this reply may have raised the grant already, so the larger value is
  // kept.
  window.window.parent_grant = std::max(window.window.parent_grant, reply.parent_grant);
  window.open = true;
  window.last_progress = Clock::now();
  return Begun::Open;
}

std::uint32_t StreamWindow::credit() const {
  std::lock_guard lock(lock_);
  if (!batch_running()) return 0;
  // The amount admitted but not yet accepted: 12000 admitted and 8000 accepted give 4000. It is 0
  // when no batch is running.
  return batch_->window.admitted_logical - batch_->window.accepted_logical;
}

// More than a query: a batch that is done or ended is dropped and the mode returns to idle, so
// that the plain write that follows does not meet its remains.
bool StreamWindow::running_or_clear() {
  std::lock_guard lock(lock_);
  const bool running = batch_running();
  if (!running && mode_ == StreamMode::Batch) {
    batch_.reset();
    mode_ = StreamMode::StreamIdle;
  }
  return running;
}

// ---- parents ----

StreamWindow::Admission StreamWindow::admit(std::size_t size, std::uint32_t logical) {
  std::lock_guard lock(lock_);
  // The checks run from lasting to passing obstacles: wrong mode, size and batch state are refused
  // outright, and only a full window is worth waiting for.
  if (mode_ == StreamMode::Plain) return Gone{};
  if (size > params_.logical_limit) return refusal("parent over the logical limit", std::to_string(size));
  if (mode_ != StreamMode::Batch || !batch_ || !batch_->open || batch_->done || batch_->ended)
    return refusal("DATA outside a batch", std::to_string(logical));
  auto& window = *batch_;
  // Checked before the room, because an overdue parent means the batch has failed and waiting for
  // a slot would only hide that.
  if (oldest_deadline_passed()) return refusal("parent not accepted in time", "slot wait");
  // Nothing in the window has changed at this point, so send_data can simply ask again. The
  // refusal travels along for the case that its wait runs out.
  if (!dp::parent_fits_window(window.window, size))
    return NoRoom{params_.parent_deadline,
                  refusal("no slot or grant for the next parent", duration_text(params_.parent_deadline))};
  auto admitted = dp::admit_parent(window.window, size, logical);
  if (!admitted) return refusal("parent not admitted", admitted.error());
  // A provisional deadline that leaves time for the write; parent_written replaces it. With a
  // parent deadline of 6 s, a parent admitted at 0 s first has until 12 s, and once written at 1 s
  // it has until 7 s.
  window.deadlines.push_back({admitted->parent, Clock::now() + 2 * params_.parent_deadline});
  dp::raise_batch_high_water(window.high_water, window.window.receipts.size());
  return Admitted{*admitted};
}

// If the receipt came before the write returned, the parent's entry is already gone and the loop
// finds nothing to change.
void StreamWindow::parent_written(std::uint32_t parent) {
  std::lock_guard lock(lock_);
  if (mode_ != StreamMode::Batch || !batch_) return;
  for (auto& d : batch_->deadlines)
    if (d.parent == parent) d.deadline = Clock::now() + params_.parent_deadline;
}

// ---- waiting, recovering, cancelling ----

Duration StreamWindow::change_wait(Duration wait) const {
  std::lock_guard lock(lock_);
  if (mode_ == StreamMode::Batch && batch_ && !batch_->deadlines.empty()) {
    // Shortens the wait so that the caller wakes in time to see an overdue parent: with a wait of
    // 2 s and 300 ms left it waits 300 ms. A deadline already passed gives zero, not a negative
    // time.
    const auto left = batch_->deadlines.front().deadline - Clock::now();
    if (left < wait) wait = std::max(left, Duration::zero());
  }
  return wait;
}

// Says whether a STATUS is worth sending: the batch is open, nothing has moved for `quiet` and the
// oldest parent still has time. The scope is returned as a copy, so the request can be built and
// sent without the lock.
std::optional<BatchScope> StreamWindow::status_due(Duration quiet) const {
  std::lock_guard lock(lock_);
  if (mode_ != StreamMode::Batch || !batch_) return std::nullopt;
  const auto& window = *batch_;
  const bool deadline_ok = window.deadlines.empty() || window.deadlines.front().deadline > Clock::now();
  const bool quiet_enough = Clock::now() - window.last_progress >= quiet;
  if (!deadline_ok || !quiet_enough || !window.open) return std::nullopt;
  return BatchScope{window.window.owner, window.window.lease, window.window.batch};
}

std::variant<StreamWindow::StatusApplied, Refusal> StreamWindow::apply_status(const dp::BatchReply& reply) {
  std::lock_guard lock(lock_);
  if (mode_ != StreamMode::Batch || !batch_) return StatusApplied::Unchanged;
  auto& window = *batch_;
  // A wrong batch ID has its own message; a wrong owner, lease or planned size under the right ID
  // is reported as a scope mismatch below.
  if (reply.batch != window.window.batch) return refusal("STATUS of another batch", std::to_string(reply.batch));
  std::optional<dp::StreamReason> reason;
  if (!dp::check_batch_scope(window.window, reply.owner, reply.lease, reply.batch) ||
      reply.planned != window.window.planned) {
    reason = dp::StreamReasonCode::ScopeMismatch;
  } else if (window.done || window.ended || reply.accepted_parent < window.window.accepted_parent) {
    return StatusApplied::Unchanged;
  } else if (oldest_deadline_passed()) {
    reason = dp::StreamReasonCode::BatchFailed;
  } else {
    switch (reply.state) {
      case 1:
      case 5: {
        // The reply stands in for receipts that did not arrive: the parents it reports as accepted
        // are taken off the window. If none were, last_progress stays as it was.
        auto popped = dp::advance_batch_prefix(window.window, reply.accepted_parent, reply.accepted);
        if (!popped)
          reason = popped.error();
        else if (!popped->empty())
          note_progress();
        break;
      }
      case dp::batch_state::complete: {
        // A completed state passes through the same check as a BATCH_DONE event, so a lost event
        // does no harm. Whichever arrives second finds the batch done and is ignored.
        dp::BatchDone done{reply.owner, reply.lease, reply.batch, 0, reply.planned, reply.accepted,
                           reply.accepted_parent, reply.parent_grant};
        reason = finish(done);
        break;
      }
      case dp::batch_state::cancelled:
        // Cancellation is a normal end only after request_cancel. Otherwise the dongle has given
        // up a batch that we still count on.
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
  if (reason)
    return refusal("batch state", fmt::format("{} (state {})", dp::stream_reason_text(*reason), reply.state));
  return StatusApplied::Changed;
}

std::variant<std::optional<std::uint32_t>, Refusal> StreamWindow::apply_tx_page(const dp::TxStatus& page,
                                                                                 std::uint32_t parent_grant) {
  std::lock_guard lock(lock_);
  // The batch may have ended while the page was being read. An empty value tells the caller to
  // leave the session's grant alone.
  if (!batch_running()) return std::optional<std::uint32_t>{};
  auto& window = *batch_;
  // The dongle cannot expect a child beyond the next one we would send. With next_child 50, a page
  // saying 50 is fine and one saying 51 is refused.
  if (page.next_expected_child > window.window.next_child)
    return refusal("STATUS grants refused", "DEVICE_COUNTER_AHEAD");
  // A CAPACITY may have been applied while the page was under way, so the values are merged by
  // maximum and an older page cannot take a grant back.
  window.transmit_revision = std::max(window.transmit_revision, page.revision);
  window.window.child_grant = std::max(window.window.child_grant, page.child_grant);
  window.window.parent_grant = std::max(window.window.parent_grant, parent_grant);
  window.last_progress = Clock::now();
  return std::optional<std::uint32_t>{window.window.child_grant};
}

std::variant<StreamWindow::Drain, StreamWindow::Overdue> StreamWindow::drain_state() {
  std::lock_guard lock(lock_);
  if (mode_ == StreamMode::StreamIdle) return Drain::Drained;
  if (mode_ == StreamMode::Plain || !batch_) return Drain::Gone;
  // Looked at before the deadlines, so a finished batch is not reported as overdue. Dropping it
  // here makes room for the next open_batch, and later events that name it find no batch and are
  // ignored.
  if (batch_->done || batch_->ended) {
    batch_.reset();
    mode_ = StreamMode::StreamIdle;
    return Drain::Drained;
  }
  if (oldest_deadline_passed()) return Overdue{batch_->deadlines.front().parent};
  return Drain::Pending;
}

// The flag must be set before CANCEL is sent, since apply_status and apply_batch_done read it to
// tell an expected end from a failure.
std::optional<BatchScope> StreamWindow::request_cancel() {
  std::lock_guard lock(lock_);
  if (!batch_running()) return std::nullopt;
  batch_->cancel_requested = true;
  return BatchScope{batch_->window.owner, batch_->window.lease, batch_->window.batch};
}

StreamWindow::Drain StreamWindow::cancel_state() {
  std::lock_guard lock(lock_);
  if (mode_ == StreamMode::Plain) return Drain::Gone;
  // A batch that completed before the cancel took effect counts as drained too. Unlike
  // drain_state, this reports no overdue parent; cancel_batch sets its own time limit.
  if (mode_ == StreamMode::StreamIdle || !batch_ || batch_->done || batch_->ended) {
    batch_.reset();
    mode_ = StreamMode::StreamIdle;
    return Drain::Drained;
  }
  return Drain::Pending;
}

// ---- inbound ----

// In plain mode, or in stream mode with no batch receipt outstanding, the plain receipt;
// otherwise matched against the batch window.
void StreamWindow::tx_accepted(TunnelSessionState& session, const dp::TxAccepted& receipt) {
  // Filled under the lock and acted on after it, so the session is not called while the window is
  // locked.
  std::optional<Refusal> refused;
  {
    std::unique_lock lock(lock_);
    if (mode_ == StreamMode::Plain) {
      lock.unlock();
      session.accept_receipt(receipt);
      return;
    }
    auto* batch = mode_ == StreamMode::Batch && batch_ ? &*batch_ : nullptr;
    if (!batch || batch->window.receipts.empty()) {
      lock.unlock();
      // With nothing outstanding in a batch, the receipt belongs to a frame sent outside the
      // window, so the session handles it.
      session.accept_stream_receipt(receipt);
      return;
    }
    const auto& oldest = batch->window.receipts.front();
    // If the oldest outstanding parent starts at child 20, a receipt ending at 19 repeats
    // something settled earlier. Dropping it keeps a duplicate from closing the session.
    if (receipt.last_child < oldest.first_child) return;  // stale
    // A late receipt is refused even if it would match, in line with the waiting side, which
    // treats the same deadline as a failure.
    if (oldest_deadline_passed()) {
      refused = refusal("receipt after the parent's deadline", std::to_string(oldest.parent));
    } else if (auto matched =
                   dp::match_tx_receipt(batch->window, receipt.first_child, receipt.last_child, receipt.parent_length);
               !matched) {
      refused = refusal("TX_ACCEPTED out of order", matched.error());
    } else {
      note_progress();
    }
  }
  if (refused) {
    close_with(session, *refused);
    return;
  }
  // Wakes the coroutines in batch_status, which then look again for room or for the end of the
  // batch.
  session.signal();
}

// CAPACITY: the grants move on, the session's child grant with them. None: not this batch.
std::variant<std::optional<std::uint32_t>, Refusal, std::monostate> StreamWindow::apply_capacity(const dp::Capacity& event) {
  std::lock_guard lock(lock_);
  // An event for another batch, such as one just dropped, is neither applied nor an error.
  if (mode_ != StreamMode::Batch || !batch_ || event.batch != batch_->window.batch) return std::monostate{};
  auto& window = *batch_;
  if (!dp::check_batch_scope(window.window, event.owner, event.lease, event.batch))
    return refusal("CAPACITY refused", "SCOPE_MISMATCH");
  std::optional<std::uint32_t> child_grant;
  // An event older than the last applied revision changes no grants. The current child grant is
  // returned instead, and the event still counts as a sign of life.
  if (event.revision < window.transmit_revision) {
    child_grant = window.window.child_grant;
  } else {
    // At the same or a newer revision a grant may not shrink, because children may already have
    // been sent against the larger one. This also makes the plain assignments below sufficient.
    if (event.parent_grant < window.window.parent_grant || event.child_grant < window.window.child_grant)
      return refusal("CAPACITY refused", "STALE_GRANT");
    if (event.next_child > window.window.next_child) return refusal("CAPACITY refused", "DEVICE_COUNTER_AHEAD");
    window.window.parent_grant = event.parent_grant;
    window.window.child_grant = event.child_grant;
    window.transmit_revision = event.revision;
    child_grant = event.child_grant;
  }
  window.last_progress = Clock::now();
  return child_grant;
}

// BATCH_DONE: the batch ends (a cancelled one, as we asked); `changed` tells whether it did.
std::optional<Refusal> StreamWindow::apply_batch_done(const dp::BatchDone& done, bool& changed) {
  std::lock_guard lock(lock_);
  // Cleared first, so each early return below reports no change.
  changed = false;
  if (mode_ != StreamMode::Batch || !batch_ || done.batch != batch_->window.batch) return std::nullopt;
  auto& window = *batch_;
  if (window.done || window.ended) return std::nullopt;
  if (!dp::check_batch_scope(window.window, done.owner, done.lease, done.batch) || done.planned != window.window.planned)
    return refusal("BATCH_DONE of another scope", "SCOPE_MISMATCH");
  // A non-zero result is the expected end after a cancel. If the batch completed with result 0 in
  // spite of the request, it goes through finish like any other completed batch.
  if (done.result != 0 && window.cancel_requested) {
    window.ended = true;
  } else if (auto reason = finish(done)) {
    return refusal("batch did not complete", *reason);
  }
  changed = true;
  return std::nullopt;
}

void StreamWindow::stream_event(TunnelSessionState& session, const dp::TunnelFrame& frame) {
  // The lock is released again after this test, so apply_capacity and apply_batch_done check the
  // mode once more themselves.
  if (!streaming()) return;
  // The first payload byte selects the event, so the frame must carry at least one byte. Whatever
  // is not a CAPACITY is parsed as BATCH_DONE, and a failed parse closes the session.
  if (frame.payload[0] == dp::tunnel_event::capacity) {
    auto event = dp::parse_capacity(frame.payload);
    if (!event) {
      close_with(session, refusal("bad CAPACITY", event.error()));
      return;
    }
    auto applied = apply_capacity(*event);
    if (const auto* refused = std::get_if<Refusal>(&applied)) {
      close_with(session, *refused);
      return;
    }
    const auto* grant = std::get_if<std::optional<std::uint32_t>>(&applied);
    // No grant pointer means the event was for another batch, so the session is neither changed
    // nor woken.
    if (!grant) return;
    if (*grant) session.raise_child_grant(**grant);
    session.signal();
    return;
  }
  auto done = dp::parse_batch_done(frame.payload);
  if (!done) {
    close_with(session, refusal("bad BATCH_DONE", done.error()));
    return;
  }
  bool changed = false;
  if (auto refused = apply_batch_done(*done, changed)) {
    close_with(session, *refused);
    return;
  }
  // A repeated BATCH_DONE leaves `changed` false and wakes nobody.
  if (changed) session.signal();
}

}  // namespace tamri::dongle::tunnel_stream
