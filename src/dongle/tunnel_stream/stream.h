// The tunnel's batched stream mode for headset firmware images: opting a session in,
// batches, the window credit, receipts matched against the window, batch STATUS
// recovery and BATCH_DONE.
#pragma once

#include <memory>

#include "dongle/tunnel/tunnel.h"

namespace tamri::dongle::tunnel_stream {

using tunnel::BatchWindow;
using tunnel::DongleTunnel;
using tunnel::StreamMode;
using tunnel::TransportError;
using tunnel::TunnelSessionState;
namespace dp = dongle_protocol;

class TunnelStream final : public transport::UpgradeStream {
 public:
  TunnelStream(std::weak_ptr<DongleTunnel> tunnel, std::shared_ptr<TunnelSessionState> session,
               std::uint16_t maximum_frame);

  boost::asio::awaitable<expected<std::uint32_t, TransportError>> opt_in(std::uint32_t max_rx) override;
  boost::asio::awaitable<expected<void, TransportError>> begin_batch(std::uint32_t planned) override;
  std::uint32_t window_credit() override;
  boost::asio::awaitable<expected<void, TransportError>> await_batch() override;

  // The opt-in proper; without MAX_RX only an earlier opt-in answers.
  boost::asio::awaitable<expected<std::uint32_t, TransportError>> stream_opt_in(std::optional<std::uint32_t> max_rx);

  // A live, open channel, or "dongle tunnel closed".
  expected<std::shared_ptr<DongleTunnel>, TransportError> live_tunnel() const;
  const std::shared_ptr<TunnelSessionState>& session() const { return session_; }

 private:
  std::weak_ptr<DongleTunnel> tunnel_;
  std::shared_ptr<TunnelSessionState> session_;
  std::uint16_t maximum_frame_;
};

// Made only when the open offers stream mode (LE route and both stream capability bits).
std::shared_ptr<TunnelStream> new_stream_context(bool offered, const std::shared_ptr<DongleTunnel>& tunnel,
                                                 const std::shared_ptr<TunnelSessionState>& session,
                                                 std::uint16_t stream_frame_size, std::uint16_t maximum_frame);

// The stream path of one upgrade data packet.
boost::asio::awaitable<expected<void, TransportError>> send_stream_data(tunnel::TunnelLink& link, tunnel::Bytes pdu,
                                                                        std::uint32_t logical);
// Before a plain write in stream mode: cancels a running batch for an abort, otherwise
// waits for it to drain; a finished batch is cleared.
boost::asio::awaitable<expected<void, TransportError>> prepare_plain_write(TunnelStream& stream, DongleTunnel& tunnel,
                                                                           bool abort);

boost::asio::awaitable<expected<void, TransportError>> batch_status(std::shared_ptr<DongleTunnel> tunnel,
                                                                    std::shared_ptr<TunnelSessionState> session);
expected<void, TransportError> apply_batch_status(TunnelSessionState& session, const dp::BatchReply& reply);
boost::asio::awaitable<expected<void, TransportError>> await_batch_drain(std::shared_ptr<DongleTunnel> tunnel,
                                                                         std::shared_ptr<TunnelSessionState> session);
// With the window lock held.
std::optional<dp::StreamReason> finish_batch(BatchWindow& window, const dp::BatchDone& done);
void note_batch_progress(BatchWindow& window);

}  // namespace tamri::dongle::tunnel_stream
