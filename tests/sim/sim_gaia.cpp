/*
 * Packs packets into frames for the host, cuts the host's byte stream back into packets and judges
 * the layout of each request. Bytes enter the receiver through append and leave through next,
 * which has to be called until it gives nullopt, since one append can bring several frames or a
 * piece of one. What is left in the buffer waits for the next append. The request check keeps no
 * state: it takes one cut packet and returns a verdict. Two-byte values are big-endian in both
 * directions.
 */
#include "sim/sim_gaia.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/sim_wire.h"

namespace tamri::sim {

namespace {

// Nothing escapes this value inside a payload, so a later 0xFF is no sign of a new frame; the
// length field alone tells where a frame ends.
constexpr std::uint8_t kStart = 0xFF;
constexpr std::uint8_t kChecksumFlag = 0x01;
constexpr std::uint8_t kWideLengthFlag = 0x02;
constexpr std::uint16_t kLegacyVendor = 0x000A;

}  // namespace

Bytes encode_gaia_frame(const protocol::GaiaPacket& packet) {
  const std::size_t n = packet.payload.size();
  // One length byte holds up to 255. A payload of 300 bytes (0x012C) sets the wide flag and writes
  // 01 2C; one of 255 writes just FF.
  const bool wide = n > 0xFF;
  Bytes out{kStart, 1, static_cast<std::uint8_t>(wide ? kWideLengthFlag : 0)};
  if (wide) out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  for (std::uint16_t v : {packet.vendor, packet.command}) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

void GaiaReceiver::append(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

// An empty result means wait for more bytes, an error means some bytes were dropped and the call
// can be repeated, a packet means one frame was consumed. Each result that is not empty removes at
// least one byte, so a loop over next() ends.
std::optional<tamri::expected<protocol::GaiaPacket, std::string>> GaiaReceiver::next() {
  if (buffer_.empty()) return std::nullopt;
  // Without a start byte in the buffer, find gives the end and the whole buffer is dropped as one
  // run.
  const auto start = std::find(buffer_.begin(), buffer_.end(), kStart);
  if (start != buffer_.begin()) {
    // Bytes before a start of frame belong to no frame.
    const auto skipped = static_cast<std::size_t>(start - buffer_.begin());
    buffer_.erase(buffer_.begin(), start);
    return tamri::unexpected(fmt::format("{} bytes outside any frame", skipped));
  }
  // Start, version, flags and the first length byte must be there before the flags can tell how
  // long the header is.
  if (buffer_.size() < 4) return std::nullopt;
  const std::uint8_t flags = buffer_[2];
  std::size_t header = 4;
  std::size_t length = buffer_[3];
  if (flags & kWideLengthFlag) {
    if (buffer_.size() < 5) return std::nullopt;
    header = 5;
    length = wire::be16(buffer_, 3);
  }
  // The added 4 is vendor and command. A payload of 3 bytes with a short header makes 4 + 4 + 3 =
  // 11 bytes, or 12 with a checksum.
  const std::size_t total = header + 4 + length + ((flags & kChecksumFlag) ? 1 : 0);
  if (buffer_.size() < total) return std::nullopt;
  if (flags & kChecksumFlag) {
    std::uint8_t x = 0;
    // The XOR covers everything before the checksum byte, the start byte included.
    for (std::size_t i = 0; i + 1 < total; ++i) x ^= buffer_[i];
    if (const std::uint8_t got = buffer_[total - 1]; x != got) {
      // A damaged frame costs its start byte; the stream is read again from the next one.
      buffer_.erase(buffer_.begin());
      return tamri::unexpected(fmt::format("a frame whose checksum {:#04x} is not {:#04x}", got, x));
    }
  }
  protocol::GaiaPacket packet;
  packet.vendor = wire::be16(buffer_, header);
  packet.command = wire::be16(buffer_, header + 2);
  packet.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(header + 4),
                        buffer_.begin() + static_cast<std::ptrdiff_t>(header + 4 + length));
  // Bytes behind this frame stay in the buffer as the start of the next one.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
  return packet;
}

// The tests run from outside in: vendor, packet type, then payload. A packet that fails one of the
// first two is ignored without a reply; a bad payload is rejected with status 5. An empty
// RequestCheck is Take.
RequestCheck check_gaia_request(const protocol::GaiaPacket& packet, std::size_t max_prefix) {
  using Verdict = RequestCheck::Verdict;
  const std::uint16_t word = packet.command;
  const auto& p = packet.payload;
  auto ignore = [](std::string rule) { return RequestCheck{Verdict::Ignore, 0, std::move(rule)}; };
  if (packet.vendor == kLegacyVendor) {
    // The one legacy exchange: the API-version read.
    if (word != 0x0300 || !p.empty()) return ignore(fmt::format("legacy command {:#06x} of {} bytes", word, p.size()));
    return {};
  }
  if (packet.vendor != kGaiaVendor) return ignore(fmt::format("vendor {:#06x}", packet.vendor));
  // Bits 7 and 8 hold the type, 0 being a request. For 0x0A81, a notification word, the shift
  // gives 21 and the mask leaves 1, so it is ignored when the host sends it.
  const unsigned type = (word >> 7) & 3;
  if (type != 0) return ignore(fmt::format("packet {:#06x} of type {} from the host", word, type));
  auto reject = [&](std::string what) {
    return RequestCheck{Verdict::Reject, kInvalidParameter, fmt::format("command {:#06x}: {}", word, what)};
  };
  // Both helpers return a verdict when the rule is broken and nothing when it holds. flag_at
  // indexes the payload unchecked, so size_is has to run before it.
  auto size_is = [&](std::size_t n) -> std::optional<RequestCheck> {
    if (p.size() != n) return reject(fmt::format("{} payload bytes, not {}", p.size(), n));
    return std::nullopt;
  };
  auto flag_at = [&](std::size_t at) -> std::optional<RequestCheck> {
    if (p[at] > 1) return reject(fmt::format("byte {} is {}, not 0 or 1", at, p[at]));
    return std::nullopt;
  };
  switch (word) {
    // Reads and actions without a payload.
    case 0x0000: case 0x0001: case 0x0002: case 0x0003: case 0x0004: case 0x0005:
    case 0x0A00: case 0x0A01: case 0x0A02: case 0x0A04:
    case 0x0C00: case 0x0C01:
    case 0x1002: case 0x1003: case 0x1011: case 0x1012:
    case 0x1A00:
    case 0x3E00: case 0x3E03: case 0x3E06: case 0x3E07: case 0x3E08: case 0x3E0B: case 0x3E0C: case 0x3E0D:
      if (auto bad = size_is(0)) return *bad;
      return {};
    case 0x0007:  // register notifications: [feature]
      if (auto bad = size_is(1)) return *bad;
      if (p[0] > 127) return reject(fmt::format("feature {}", p[0]));
      return {};
    case 0x000C:  // transport information: [parameter]
    case 0x1000:  // noise control state: [control]
    case 0x1004:  // noise control mode: [mode]
    case 0x1013:  // transparency step: [step]
    case 0x3E02:  // broadcast scan: [byte]
      if (auto bad = size_is(1)) return *bad;
      return {};
    case 0x0A03:  // EQ set: [set]
      if (auto bad = size_is(1)) return *bad;
      if (p[0] > 63) return reject(fmt::format("EQ set {}", p[0]));
      return {};
    case 0x000D:  // transport parameter: [parameter][value, 4 bytes]
      if (auto bad = size_is(5)) return *bad;
      return {};
    case 0x0A05:  // user bands: [start][end]
      if (auto bad = size_is(2)) return *bad;
      if (p[1] < p[0]) return reject(fmt::format("bands {} to {}", p[0], p[1]));
      return {};
    case 0x0A06:  // user gains: [start][end][16-bit gain per band]
      // The order matters: the size test guards p[0] and p[1], and the band test keeps the
      // difference from going negative before the cast. Bands 2 to 4 need 2 + 2 * 3 = 8 bytes.
      if (p.size() < 2 || p[1] < p[0] || p.size() != 2 + 2 * static_cast<std::size_t>(p[1] - p[0] + 1))
        return reject(fmt::format("{} payload bytes for the bands given", p.size()));
      return {};
    case 0x0E00:  // multipoint: [enabled]
      if (auto bad = size_is(1)) return *bad;
      if (auto bad = flag_at(0)) return *bad;
      return {};
    case 0x1001:  // noise control state: [control][state]
      if (auto bad = size_is(2)) return *bad;
      if (auto bad = flag_at(1)) return *bad;
      return {};
    case 0x1801:  // statistics: [category, 2 bytes][first id]
      if (auto bad = size_is(3)) return *bad;
      return {};
    case 0x1A01:  // battery levels: the battery ids
      if (p.empty()) return reject("no battery ids");
      return {};
    case 0x3E01:  // prompt volume: [volume][preview]
      if (auto bad = size_is(2)) return *bad;
      if (auto bad = flag_at(1)) return *bad;
      return {};
    case 0x3E04:  // join a broadcast: 11 bytes, or 27 with its code
      if (p.size() != 11 && p.size() != 27) return reject(fmt::format("{} payload bytes, not 11 or 27", p.size()));
      return {};
    case 0x3E05:  // broadcast code
      if (auto bad = size_is(16)) return *bad;
      return {};
    case 0x3E0E:  // name prefix
      // An empty prefix passes.
      if (p.size() > max_prefix) return reject(fmt::format("a prefix of {} bytes, more than {}", p.size(), max_prefix));
      return {};
    case 0x0C02: {  // upgrade control: exactly one update packet
      // Bytes 1 and 2 give the length of what follows them, so a length of 4 needs exactly 7
      // bytes. The first test guards the read of that length.
      if (p.size() < 3 || p.size() != 3 + std::size_t{wire::be16(p, 1)})
        return reject(fmt::format("{} bytes that are not one update packet", p.size()));
      return {};
    }
    default: return {};  // answered by what the headset supports
  }
}

}  // namespace tamri::sim
