// One headset session on a tunnel channel, as the channel, its link and the session's
// stream mode share it; and the names the tunnel's files share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/expected.h"
#include "dongle-protocol/tunnel2.h"
#include "runtime/channel.h"
#include "runtime/watch.h"
#include "transport/transport_error.h"

namespace tamri::dongle::tunnel {

namespace dp = dongle_protocol;
using transport::TransportError;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Bytes = std::vector<std::uint8_t>;

struct BootPair {
  std::uint64_t nonce = 0;
  std::uint32_t session = 0;
  friend bool operator==(const BootPair&, const BootPair&) = default;
};

class StreamReceiver;

// One headset session on a channel: its inbound bytes, its plain transmit state and its
// change signal, which wakes whoever waits on the session. Each operation takes the lock
// of the part it touches.
class TunnelSessionState {
 public:
  TunnelSessionState(runtime::Sender<Bytes> data, BootPair pair);
  TunnelSessionState(const TunnelSessionState&) = delete;
  TunnelSessionState& operator=(const TunnelSessionState&) = delete;

  const std::uint64_t boot_nonce;
  const std::uint32_t session_id;
  BootPair pair() const { return {boot_nonce, session_id}; }

  // Wakes every waiter (after the lock that guarded the change is released).
  void signal();
  runtime::WatchReceiver<std::uint64_t> subscribe() const { return change_.subscribe(); }
  bool is_closed() const { return closed_.load(); }
  // Sets closed once, ends the inbound queue and wakes every waiter.
  void close();

  // ---- inbound ----
  enum class Delivery : std::uint8_t {
    Taken,
    Repeat,      // dropped
    Ended,       // the queue has ended: dropped
    Gap,         // a frame is missing: the session cannot go on
    FellBehind,  // the queue is full: the session cannot go on
    Refused,     // the queue's receiver has gone: the session cannot go on
  };
  struct DataDelivery {
    Delivery outcome = Delivery::Taken;
    std::uint32_t expected = 0;  // the counter looked for (for a gap)
  };
  // A DATA frame's payload into the inbound queue, in counter order.
  DataDelivery deliver_data(const dp::TunnelFrame& frame);
  // The session's stream mode, which takes its receipts and stream events (none: plain).
  void attach_stream(std::shared_ptr<StreamReceiver> receiver);
  std::shared_ptr<StreamReceiver> stream() const;

  // ---- plain transmit state ----
  // Present from the open's LINK_UP on, with its first grant.
  void start_transmit(std::uint32_t grant_end);
  std::optional<dp::PlainTxState> transmit_state() const;
  bool transmit_busy() const;
  // The children of one parent; none without a transmit state (the session has gone).
  expected<std::vector<dp::TunnelFrame>, std::optional<dp::SplitError>> split_parent(std::span<const std::uint8_t> pdu);
  // A TX_ACCEPTED in plain mode (from the event, or as STATUS TX reports it), then a signal.
  void accept_receipt(const dp::TxAccepted& receipt);
  void accept_receipt(std::uint32_t last_child, std::uint32_t child_grant, bool failed, std::uint32_t revision);
  // A TX_ACCEPTED in stream mode outside a batch's receipts: its revision and the frame in
  // flight only, then a signal.
  void accept_stream_receipt(const dp::TxAccepted& receipt);
  // STATUS TX: the grant it reports counts when the dongle expects our next child. False
  // without a transmit state.
  bool take_reported_grant(std::uint32_t next_expected_child, std::uint32_t child_grant);
  void raise_child_grant(std::uint32_t child_grant);
  void set_child_grant(std::uint32_t child_grant);
  void set_next_child(std::uint32_t next_child);

 private:
  mutable std::mutex inbound_lock_;
  std::optional<runtime::Sender<Bytes>> data_;
  dp::ReassemblyState reassembly_;
  std::shared_ptr<StreamReceiver> stream_;

  mutable std::mutex transmit_lock_;
  std::optional<dp::PlainTxState> transmit_;  // none: absent

  std::atomic<bool> closed_{false};
  runtime::WatchSender<std::uint64_t> change_;
};

}  // namespace tamri::dongle::tunnel
