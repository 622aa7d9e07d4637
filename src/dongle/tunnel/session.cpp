// One headset session's state on a tunnel channel: its inbound DATA queue, its plain
// transmit state and the change signal.
#include <algorithm>

#include "dongle/tunnel/session.h"

namespace tamri::dongle::tunnel {

// Only the sending half of the watch is kept; receivers come from subscribe().
TunnelSessionState::TunnelSessionState(runtime::Sender<Bytes> sender, BootPair pair)
    : boot_nonce(pair.nonce),
      session_id(pair.session),
      data_(std::move(sender)),
      change_(runtime::watch<std::uint64_t>(0).first) {}

void TunnelSessionState::signal() {
  // The value is a bare counter, so a woken waiter learns only that something changed and must
  // read the state again.
  change_.send_modify([](std::uint64_t& v) { ++v; });
}

void TunnelSessionState::close() {
  // The exchange lets one caller through; a repeated or concurrent close returns here without a
  // second signal.
  if (closed_.exchange(true)) return;
  std::optional<runtime::Sender<Bytes>> sender;
  {
    std::lock_guard lock(inbound_lock_);
    sender = std::move(data_);
    // Moving from an optional leaves it engaged, so without this reset deliver_data would still
    // find a sender instead of answering Ended.
    data_.reset();
  }
  // Destroyed outside inbound_lock_, so nothing the sender's end sets off runs under that lock.
  sender.reset();
  signal();
}

TunnelSessionState::DataDelivery TunnelSessionState::deliver_data(const dp::TunnelFrame& frame) {
  // Held over both the counter check and the send, so concurrent callers cannot queue payloads out
  // of order.
  std::lock_guard lock(inbound_lock_);
  if (!data_) return {Delivery::Ended, reassembly_.next_expected};
  auto accepted = dp::accept_data_sequence(reassembly_, frame);
  if (!accepted) return {Delivery::Gap, accepted.error().expected};
  // Two layers of result: an error is a gap, while success with no payload is a frame already
  // taken.
  if (!*accepted) return {Delivery::Repeat, reassembly_.next_expected};
  auto sent = data_->try_send(std::move(**accepted));
  if (sent) return {Delivery::Taken, reassembly_.next_expected};
  return {sent.error().full() ? Delivery::FellBehind : Delivery::Refused, reassembly_.next_expected};
}

void TunnelSessionState::attach_stream(std::shared_ptr<StreamReceiver> receiver) {
  std::lock_guard lock(inbound_lock_);
  stream_ = std::move(receiver);
}

std::shared_ptr<StreamReceiver> TunnelSessionState::stream() const {
  std::lock_guard lock(inbound_lock_);
  return stream_;
}

void TunnelSessionState::start_transmit(std::uint32_t grant_end) {
  std::lock_guard lock(transmit_lock_);
  dp::PlainTxState tx;
  tx.boot_nonce = boot_nonce;
  tx.session_id = session_id;
  tx.next_child = 1;
  tx.child_grant = grant_end;
  // Replaces any earlier state whole, so revision, busy and failed go back to their defaults.
  transmit_ = tx;
}

std::optional<dp::PlainTxState> TunnelSessionState::transmit_state() const {
  std::lock_guard lock(transmit_lock_);
  return transmit_;
}

bool TunnelSessionState::transmit_busy() const {
  std::lock_guard lock(transmit_lock_);
  return transmit_ && transmit_->busy;
}

expected<std::vector<dp::TunnelFrame>, std::optional<dp::SplitError>> TunnelSessionState::split_parent(
    std::span<const std::uint8_t> pdu) {
  std::lock_guard lock(transmit_lock_);
  // An empty error means there is no transmit state; a filled one carries the splitter's own
  // reason.
  if (!transmit_) return unexpected(std::optional<dp::SplitError>{});
  auto children = dp::split_parent_frames(*transmit_, pdu);
  if (!children) return unexpected(std::optional<dp::SplitError>{children.error()});
  return std::move(*children);
}

void TunnelSessionState::accept_receipt(std::uint32_t last_child, std::uint32_t child_grant, bool failed,
                                        std::uint32_t revision) {
  {
    std::lock_guard lock(transmit_lock_);
    // Receipts older than the stored revision are ignored: with 7 stored, 6 changes nothing, while
    // 7 is applied again.
    if (transmit_ && revision >= transmit_->revision) {
      auto& tx = *transmit_;
      tx.revision = revision;
      // Assigned rather than raised, so a current receipt can also lower the grant.
      tx.child_grant = child_grant;
      tx.failed = failed;
      // With last_in_flight 12, a receipt for child 11 leaves the state busy and one for 12 frees
      // it.
      if (tx.busy && last_child >= tx.last_in_flight) tx.busy = false;
    }
  }
  // Sent even when the receipt was stale or no state exists, and after the lock's scope so that a
  // woken waiter can take it.
  signal();
}

void TunnelSessionState::accept_receipt(const dp::TxAccepted& receipt) {
  // Status 4 alone marks the transmit as failed; a current receipt with another status clears the
  // mark.
  accept_receipt(receipt.last_child, receipt.child_grant, receipt.status == 4, receipt.revision);
}

void TunnelSessionState::accept_stream_receipt(const dp::TxAccepted& receipt) {
  {
    std::lock_guard lock(transmit_lock_);
    if (transmit_ && receipt.revision >= transmit_->revision) {
      // Plain receipts are checked against this same revision, so an older one arriving later is
      // dropped.
      transmit_->revision = receipt.revision;
      if (transmit_->busy && receipt.last_child >= transmit_->last_in_flight) transmit_->busy = false;
    }
  }
  signal();
}

bool TunnelSessionState::take_reported_grant(std::uint32_t next_expected_child, std::uint32_t child_grant) {
  std::lock_guard lock(transmit_lock_);
  if (!transmit_) return false;
  // With next_child 9 and grant 20, a report of (9, 24) raises the grant to 24, (9, 16) keeps 20
  // and (8, 24) is passed over, yet all three return true.
  if (next_expected_child == transmit_->next_child) transmit_->child_grant = std::max(transmit_->child_grant, child_grant);
  return true;
}

void TunnelSessionState::raise_child_grant(std::uint32_t child_grant) {
  std::lock_guard lock(transmit_lock_);
  if (transmit_) transmit_->child_grant = std::max(transmit_->child_grant, child_grant);
}

void TunnelSessionState::set_child_grant(std::uint32_t child_grant) {
  std::lock_guard lock(transmit_lock_);
  // Unlike raise_child_grant, this may lower the grant.
  if (transmit_) transmit_->child_grant = child_grant;
}

void TunnelSessionState::set_next_child(std::uint32_t next_child) {
  std::lock_guard lock(transmit_lock_);
  if (transmit_) transmit_->next_child = next_child;
}

}  // namespace tamri::dongle::tunnel
