// The tunnel's batched stream mode for headset firmware images: opting a session in,
// batches, the window credit, receipts matched against the window, batch STATUS
// recovery and BATCH_DONE. It is built on the plain tunnel: the tunnel's options carry
// its StreamSupport, the session's link holds its SessionStream and hands it what a
// data packet is written with, and the session hands it its receipts and stream events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "dongle/tunnel/tunnel.h"
#include "dongle/tunnel_stream/window.h"

namespace tamri::dongle::tunnel_stream {

using tunnel::DongleTunnel;

class TunnelStream final : public tunnel::SessionStream {
 public:
  TunnelStream(std::weak_ptr<DongleTunnel> tunnel, std::shared_ptr<TunnelSessionState> session,
               std::uint16_t maximum_frame);

  // The upgrade stream.
  boost::asio::awaitable<expected<std::uint32_t, TransportError>> opt_in(std::uint32_t max_rx) override;
  boost::asio::awaitable<expected<void, TransportError>> begin_batch(std::uint32_t planned) override;
  std::uint32_t window_credit() override;
  boost::asio::awaitable<expected<void, TransportError>> await_batch() override;

  // What the link asks of it.
  bool streaming() const override;
  boost::asio::awaitable<expected<void, TransportError>> send_data(tunnel::ParentWrite write, tunnel::Bytes pdu,
                                                                   std::uint32_t logical) override;
  boost::asio::awaitable<expected<void, TransportError>> before_plain_write(bool abort) override;

 private:
  // The opt-in proper; without MAX_RX only an earlier opt-in answers.
  boost::asio::awaitable<expected<std::uint32_t, TransportError>> stream_opt_in(std::optional<std::uint32_t> max_rx);
  // A live, open channel, or "dongle tunnel closed".
  expected<std::shared_ptr<DongleTunnel>, TransportError> live_tunnel() const;
  // Waits for a change of the batch; when none comes, asks the dongle (batch STATUS, then
  // STATUS TX) once the batch has been quiet long enough.
  boost::asio::awaitable<expected<void, TransportError>> batch_status(std::shared_ptr<DongleTunnel> tunnel);
  expected<void, TransportError> apply_batch_status(const dp::BatchReply& reply);
  boost::asio::awaitable<expected<void, TransportError>> await_batch_drain(std::shared_ptr<DongleTunnel> tunnel);
  boost::asio::awaitable<expected<void, TransportError>> cancel_batch(std::shared_ptr<DongleTunnel> tunnel);

  std::weak_ptr<DongleTunnel> tunnel_;
  std::shared_ptr<TunnelSessionState> session_;
  std::uint16_t maximum_frame_;
  std::shared_ptr<StreamWindow> window_ = std::make_shared<StreamWindow>();
};

// The stream mode the program's tunnels offer.
std::shared_ptr<const tunnel::StreamSupport> stream_support();
// `options` with the stream mode.
tunnel::TunnelOptions with_stream_mode(tunnel::TunnelOptions options);

}  // namespace tamri::dongle::tunnel_stream
