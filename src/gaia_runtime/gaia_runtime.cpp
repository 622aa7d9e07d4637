// Direct GAIA exchanges on a link: transact, the V4 negotiation, MAX_RX.
#include "gaia_runtime/gaia_runtime.h"

#include <fmt/format.h>

#include "core/byte_order.h"
#include "core/expected.h"
#include "protocol/encoders.h"
#include "protocol/frame.h"

namespace tamri::gaia_runtime {
namespace {

using Clock = std::chrono::steady_clock;

// A reply answers by either vendor's rule, whatever vendor it names.
bool answers(std::uint16_t reply_word, std::uint16_t request_word) {
  return protocol::reply_matches(protocol::kVendorLegacy, request_word, reply_word) ||
         protocol::reply_matches(protocol::kVendorGaia, request_word, reply_word);
}

// The type comes from the command word alone; the payload is not looked at, so an error reply may
// carry no status byte.
bool is_error_reply(const protocol::GaiaPacket& reply) {
  return protocol::word_type(reply.command) == protocol::PacketType::Error;
}

// The status is the first payload byte, printed as a number: a payload starting with 3 gives
// "Some(3)", an empty one gives "None" instead of reading past the end.
std::string rejection_text(std::string_view label, const protocol::GaiaPacket& reply) {
  std::string status = reply.payload.empty() ? std::string("None") : fmt::format("Some({})", reply.payload[0]);
  return fmt::format("device rejected {} (V3 error status {})", label, status);
}

// Packets that do not answer the request are consumed and dropped on the way. Scanning stops at
// the first match, so whatever follows it stays in the buffer for the next call. An empty result
// means the buffer yields no further packet until more bytes are appended.
std::optional<protocol::GaiaPacket> take_answer(protocol::FrameBuffer& buffer, std::uint16_t request_word) {
  while (auto packet = protocol::scan_frame(buffer))
    if (answers(packet->command, request_word)) return packet;
  return std::nullopt;
}

}  // namespace

std::string to_string(const GaiaRuntimeError& error) {
  switch (error.kind) {
    case GaiaRuntimeError::Kind::Link: return transport::transport_error_text(error.link);
    case GaiaRuntimeError::Kind::Timeout: return fmt::format("timed out waiting for {}", error.label);
    case GaiaRuntimeError::Kind::Closed: return fmt::format("link closed before {}", error.label);
    case GaiaRuntimeError::Kind::Protocol: return "protocol error: " + error.text;
  }
  // Reached only if kind holds a value outside the cases above.
  return "protocol error: " + error.text;
}

// Sends one request and returns the first packet that answers it. The reply's type is not checked
// here, so callers must test for an error reply themselves.
boost::asio::awaitable<tamri::expected<protocol::GaiaPacket, GaiaRuntimeError>> gaia_transact(
    transport::HeadsetLink& link, transport::IncomingReceiver& incoming, protocol::FrameBuffer& buffer,
    std::string_view label, const protocol::GaiaPacket& request, std::uint16_t request_word,
    std::chrono::nanoseconds reply_wait) {
  {
    // The inner scope keeps the encoded frame alive until the send has finished, then frees it
    // before the wait for the reply.
    auto frame = protocol::encode_frame_v1(request, false);
    if (!frame) co_return tamri::unexpected(GaiaRuntimeError::protocol(protocol::to_string(frame.error())));
    auto sent = co_await link.send(*frame);
    if (!sent) co_return tamri::unexpected(GaiaRuntimeError::from_link(sent.error()));
  }
  // The caller's buffer may still hold bytes from an earlier exchange, so it is searched before
  // waiting for new ones.
  if (auto reply = take_answer(buffer, request_word)) co_return std::move(*reply);
  for (;;) {
    // The deadline is computed anew for each chunk, so reply_wait limits the gap between chunks,
    // not the whole exchange.
    auto item = co_await incoming.recv_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(reply_wait));
    if (!item) {
      if (item.error() == runtime::RecvError::TimedOut) co_return tamri::unexpected(GaiaRuntimeError::timeout(label));
      co_return tamri::unexpected(GaiaRuntimeError::closed(label));
    }
    // A chunk need not hold a whole packet; partial bytes stay buffered until later chunks
    // complete them.
    buffer.append(*item);
    if (auto reply = take_answer(buffer, request_word)) co_return std::move(*reply);
  }
}

boost::asio::awaitable<tamri::expected<std::uint32_t, GaiaRuntimeError>> read_max_rx_packet_size(
    transport::HeadsetLink& link, transport::IncomingReceiver& incoming, protocol::FrameBuffer& buffer,
    std::chrono::nanoseconds reply_wait) {
  constexpr std::string_view label = "get max rx packet size";
  auto request = protocol::encode_transport_info_request(protocol::transport_param::kMaxRxPacketSize);
  auto reply = TAMRI_CO_TRY(co_await gaia_transact(link, incoming, buffer, label, request, request.command, reply_wait));
  if (is_error_reply(reply)) co_return tamri::unexpected(GaiaRuntimeError::protocol(rejection_text(label, reply)));
  const auto& p = reply.payload;
  // Byte 0 is skipped and bytes 1 to 4 hold the size, hence the minimum of five. A tail of 00 00
  // 04 00 reads as 1024.
  if (p.size() < 5)
    co_return tamri::unexpected(GaiaRuntimeError::protocol(fmt::format("transport-info response too short: {}", p.size())));
  co_return read_be32(p, 1);
}

boost::asio::awaitable<tamri::expected<std::uint32_t, GaiaRuntimeError>> negotiate_v4(
    transport::HeadsetLink& link, transport::IncomingReceiver& incoming, std::chrono::nanoseconds reply_wait) {
  // One buffer serves all three exchanges, so bytes that arrive behind one reply are kept for the
  // next.
  protocol::FrameBuffer buffer;
  struct Step {
    std::string_view label;
    std::uint8_t parameter;
    std::uint32_t value;
  };
  namespace param = protocol::transport_param;
  // The steps run in this order, and the first failure or rejection ends the negotiation before
  // the next request is sent.
  for (Step step : {Step{"set protocol version V4", param::kProtocolVersion, param::kProtocolVersionV4},
                    Step{"set max tx packet size", param::kMaxTxPacketSize, param::kMaxTxPacketSizeWanted}}) {
    auto request = protocol::encode_set_transport_param(step.parameter, step.value);
    auto reply =
        TAMRI_CO_TRY(co_await gaia_transact(link, incoming, buffer, step.label, request, request.command, reply_wait));
    if (is_error_reply(reply)) co_return tamri::unexpected(GaiaRuntimeError::protocol(rejection_text(step.label, reply)));
  }
  auto size = TAMRI_CO_TRY(co_await read_max_rx_packet_size(link, incoming, buffer, reply_wait));
  // Callers get the payload limit derived from the packet size, not the packet size itself.
  co_return protocol::payload_limit_for_packet(size);
}

boost::asio::awaitable<tamri::expected<std::uint32_t, transport::TransportError>> read_max_rx_before_stream(
    transport::UpgradeStream& stream, transport::HeadsetLink& link, transport::IncomingReceiver& incoming,
    std::chrono::nanoseconds reply_wait) {
  protocol::FrameBuffer buffer;
  auto size = co_await read_max_rx_packet_size(link, incoming, buffer, reply_wait);
  // The failure is folded into a transport error to fit the return type, with its text kept;
  // opt_in is not called without a size.
  if (!size) co_return tamri::unexpected(transport::TransportError::send_failed("MAX_RX before the stream opt-in: " + to_string(size.error())));
  co_return co_await stream.opt_in(*size);
}

}  // namespace tamri::gaia_runtime
