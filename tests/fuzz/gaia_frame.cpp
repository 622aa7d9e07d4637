// Fuzzes the GAIA frame decoder and scanner with one read (a frame's bytes and whatever
// follows them): a decoded frame lies within the read and re-encodes to bytes that decode
// to the same packet, every refusal has its text, every packet the scanner cuts re-encodes
// to a frame that it cuts back whole, and what it keeps stays bounded.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_input.h"
#include "protocol/frame.h"

using namespace tamri::protocol;
using tamri::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto decoded = decode_frame(input)) {
    check(decoded->consumed <= size && decoded->consumed <= kMaxFrameSize);
    auto frame = encode_frame(decoded->packet, (input[2] & kFlagChecksum) != 0, input[1]);
    check(frame.has_value());
    auto again = decode_frame(*frame);
    check(again && again->packet == decoded->packet && again->consumed == frame->size());
  } else {
    check(!to_string(decoded.error()).empty());
  }
  FrameBuffer buffer;
  buffer.append(input);
  while (auto packet = scan_frame(buffer)) {
    for (bool checksum : {false, true}) {
      auto frame = encode_frame(*packet, checksum, size > 1 ? data[1] : 1);
      check(frame.has_value());
      FrameBuffer again;
      again.append(*frame);
      check(scan_frame(again) == packet && again.empty());
    }
  }
  check(buffer.size() <= kScanBufferLimit);
  (void)payload_limit_for_packet(size > 4 ? (std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                             std::uint32_t{data[2]} << 8 | data[3])
                                          : 0);
  return 0;
}
