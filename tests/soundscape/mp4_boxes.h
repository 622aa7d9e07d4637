// Builders for MP4 box fixtures: big-endian numbers and boxes around payloads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tamri::test::mp4 {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order with no padding, so the offset of a field is the sum of the lengths
// before it.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes u32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
inline Bytes u64(std::uint64_t v) { return cat({u32(std::uint32_t(v >> 32)), u32(std::uint32_t(v))}); }
// Copies the characters without checking the length; a type that is not four characters long would
// shift all that follows.
inline Bytes fourcc(std::string_view t) { return Bytes(t.begin(), t.end()); }
inline Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// The size includes the 8-byte header: a 20-byte payload gives 28.
inline Bytes box(std::string_view type, const Bytes& payload) {
  return cat({u32(std::uint32_t(8 + payload.size())), fourcc(type), payload});
}
// A box with a 64-bit size field.
inline Bytes box64(std::string_view type, const Bytes& payload) {
  // A 32-bit size of 1 announces the 64-bit size after the type, which makes the header 16 bytes
  // long and counts it in the total.
  return cat({u32(1), fourcc(type), u64(16 + payload.size()), payload});
}

// Version 0 headers: timescale at payload byte 12.
inline Bytes mvhd(std::uint32_t timescale) { return box("mvhd", cat({zeros(12), u32(timescale), zeros(4)})); }
inline Bytes mdhd(std::uint32_t timescale) { return box("mdhd", cat({zeros(12), u32(timescale), zeros(4)})); }
inline Bytes hdlr(std::string_view handler) { return box("hdlr", cat({zeros(8), fourcc(handler), zeros(12)})); }
// The entry type lands at payload bytes 12 to 15, after version, count and entry size.
inline Bytes stsd(std::string_view entry) { return box("stsd", cat({zeros(4), u32(1), u32(0), fourcc(entry)})); }
// A media time of -1 is stored as 0xFFFFFFFF, the mark of an empty edit.
inline Bytes elst0(std::uint32_t duration, std::int32_t media_time) {
  return box("elst", cat({zeros(4), u32(1), u32(duration), u32(std::uint32_t(media_time)), u32(0x10000)}));
}
// The leading byte 1 selects version 1, where duration and media time take 8 bytes each.
inline Bytes elst1(std::uint64_t duration, std::int64_t media_time) {
  return box("elst", cat({u32(0x01000000), u32(1), u64(duration), u64(std::uint64_t(media_time)), u32(0x10000)}));
}

// One track: edts (optional), mdia with mdhd, hdlr and minf/stbl/stsd.
inline Bytes trak(const Bytes& edts_payload, std::uint32_t media_timescale, std::string_view handler,
                  std::string_view entry) {
  // An empty payload omits the box entirely instead of writing an empty edts.
  Bytes edts = edts_payload.empty() ? Bytes{} : box("edts", edts_payload);
  return box("trak", cat({edts, box("mdia", cat({mdhd(media_timescale), hdlr(handler),
                                                 box("minf", box("stbl", stsd(entry)))}))}));
}

}  // namespace tamri::test::mp4
