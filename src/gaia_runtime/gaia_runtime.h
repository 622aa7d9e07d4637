// The small GAIA layer that works on a headset link directly, outside any session's
// request queue: right after a link was reopened, and while a firmware update holds
// it. Whoever calls these must be the only reader of the link's incoming channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "protocol/frame.h"
#include "protocol/gaia.h"
#include "transport/headset_link.h"

namespace tamri::gaia_runtime {

struct GaiaRuntimeError {
  enum class Kind : std::uint8_t { Link, Timeout, Closed, Protocol };
  Kind kind = Kind::Protocol;
  transport::TransportError link;  // Link
  std::string_view label;          // Timeout, Closed
  std::string text;                // Protocol

  static GaiaRuntimeError from_link(transport::TransportError e) { return {Kind::Link, std::move(e), {}, {}}; }
  static GaiaRuntimeError timeout(std::string_view label) { return {Kind::Timeout, {}, label, {}}; }
  static GaiaRuntimeError closed(std::string_view label) { return {Kind::Closed, {}, label, {}}; }
  static GaiaRuntimeError protocol(std::string text) { return {Kind::Protocol, {}, {}, std::move(text)}; }
};

// "timed out waiting for get max rx packet size", "protocol error: ...", or the link
// error's own text.
std::string to_string(const GaiaRuntimeError& error);

// The fixed reply wait of one exchange.
inline constexpr std::chrono::seconds kReplyWait{10};

// One request and its reply; frames that do not answer it are discarded, bytes after
// the reply stay in `buffer`. Every received item restarts the reply wait.
boost::asio::awaitable<tamri::expected<protocol::GaiaPacket, GaiaRuntimeError>> gaia_transact(
    transport::HeadsetLink& link, transport::IncomingReceiver& incoming, protocol::FrameBuffer& buffer,
    std::string_view label, const protocol::GaiaPacket& request, std::uint16_t request_word,
    std::chrono::nanoseconds reply_wait = kReplyWait);

// Protocol version 4, the maximum transmit packet size, then the maximum receive
// packet size; answers the payload limit to use on the link.
boost::asio::awaitable<tamri::expected<std::uint32_t, GaiaRuntimeError>> negotiate_v4(
    transport::HeadsetLink& link, transport::IncomingReceiver& incoming, std::chrono::nanoseconds reply_wait = kReplyWait);

boost::asio::awaitable<tamri::expected<std::uint32_t, GaiaRuntimeError>> read_max_rx_packet_size(
    transport::HeadsetLink& link, transport::IncomingReceiver& incoming, protocol::FrameBuffer& buffer,
    std::chrono::nanoseconds reply_wait = kReplyWait);

// Reads the maximum receive packet size and opts the link's batched image stream in
// with it.
boost::asio::awaitable<tamri::expected<std::uint32_t, transport::TransportError>> read_max_rx_before_stream(
    transport::UpgradeStream& stream, transport::HeadsetLink& link, transport::IncomingReceiver& incoming,
    std::chrono::nanoseconds reply_wait = kReplyWait);

}  // namespace tamri::gaia_runtime
