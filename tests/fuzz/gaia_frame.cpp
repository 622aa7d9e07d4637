// Fuzzes the GAIA frame decoder with one frame's bytes (and whatever follows them): a
// decoded frame re-encodes to bytes that decode to the same packet, and every refusal is
// one of the decoder's own.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "protocol/frame.h"

using namespace tamri::protocol;
using tamri::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto decoded = decode_frame(input);
  if (!decoded) {
    (void)to_string(decoded.error());
    return 0;
  }
  check(decoded->consumed <= size && decoded->consumed <= kMaxFrameSize);
  const bool checksum = (input[2] & kFlagChecksum) != 0;
  auto frame = encode_frame(decoded->packet, checksum, input[1]);
  check(frame.has_value());
  auto again = decode_frame(*frame);
  check(again && again->packet == decoded->packet && again->consumed == frame->size());
  (void)payload_limit_for_packet(size > 4 ? (std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                             std::uint32_t{data[2]} << 8 | data[3])
                                          : 0);
  return 0;
}
