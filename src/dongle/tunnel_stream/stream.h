// The tunnel's batched stream mode for headset firmware images: opting a session in,
// batches, the window credit, receipts matched against the window, batch STATUS
// recovery and BATCH_DONE. It is built on the plain tunnel, which holds it through the
// tunnel's StreamSupport and SessionStream and is given it in its options.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "dongle/tunnel/tunnel.h"

namespace tamri::dongle::tunnel_stream {

using tunnel::BatchWindow;
using tunnel::DongleTunnel;
using tunnel::StreamMode;
using tunnel::TransportError;
using tunnel::TunnelSessionState;
namespace dp = dongle_protocol;

class TunnelStream;

// The stream path of one upgrade data packet.
boost::asio::awaitable<expected<void, TransportError>> send_stream_data(tunnel::TunnelLink& link, tunnel::Bytes pdu,
                                                                        std::uint32_t logical);
// Before a plain write in stream mode: cancels a running batch for an abort, otherwise
// waits for it to drain; a finished batch is cleared.
boost::asio::awaitable<expected<void, TransportError>> prepare_plain_write(TunnelStream& stream, bool abort);

class TunnelStream final : public tunnel::SessionStream {
 public:
  TunnelStream(std::weak_ptr<DongleTunnel> tunnel, std::shared_ptr<TunnelSessionState> session,
               std::uint16_t maximum_frame);

  boost::asio::awaitable<expected<std::uint32_t, TransportError>> opt_in(std::uint32_t max_rx) override;
  boost::asio::awaitable<expected<void, TransportError>> begin_batch(std::uint32_t planned) override;
  std::uint32_t window_credit() override;
  boost::asio::awaitable<expected<void, TransportError>> await_batch() override;
  boost::asio::awaitable<expected<void, TransportError>> send_data(tunnel::TunnelLink& link, tunnel::Bytes pdu,
                                                                   std::uint32_t logical) override {
    return send_stream_data(link, std::move(pdu), logical);
  }
  boost::asio::awaitable<expected<void, TransportError>> before_plain_write(bool abort) override {
    return prepare_plain_write(*this, abort);
  }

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

// The stream mode the program's tunnels offer.
std::shared_ptr<const tunnel::StreamSupport> stream_support();
// `options` with the stream mode.
tunnel::TunnelOptions with_stream_mode(tunnel::TunnelOptions options);

// Closes the session with the stream warning and answers SendFailed "dongle stream: m: d".
TransportError fail_stream(TunnelSessionState& session, std::string_view message, std::string_view detail);

boost::asio::awaitable<expected<void, TransportError>> batch_status(std::shared_ptr<DongleTunnel> tunnel,
                                                                    std::shared_ptr<TunnelSessionState> session);
expected<void, TransportError> apply_batch_status(TunnelSessionState& session, const dp::BatchReply& reply);
boost::asio::awaitable<expected<void, TransportError>> await_batch_drain(std::shared_ptr<DongleTunnel> tunnel,
                                                                         std::shared_ptr<TunnelSessionState> session);
// With the window lock held.
std::optional<dp::StreamReason> finish_batch(BatchWindow& window, const dp::BatchDone& done);
void note_batch_progress(BatchWindow& window);

}  // namespace tamri::dongle::tunnel_stream
