// Fuzzes the GAIA frame scanner and decoder with bytes as a link delivers them:
// the input arrives in chunks, packets come out, and the buffer stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/frame.h"

using namespace tamri::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so splits fall everywhere.
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  (void)decode_frame(input);

  FrameBuffer buffer;
  for (std::size_t at = 0; at < input.size(); at += step) {
    const auto chunk = input.subspan(at, std::min(step, input.size() - at));
    buffer.append(chunk);
    while (auto packet = scan_frame(buffer)) {
      // Every packet cut out of the stream re-encodes to a frame that decodes back.
      for (bool checksum : {false, true}) {
        auto frame = encode_frame_v1(*packet, checksum);
        if (!frame) std::abort();
        auto again = decode_frame(*frame);
        if (!again || again->packet != *packet || again->consumed != frame->size()) std::abort();
      }
    }
    if (buffer.size() > kScanBufferLimit) std::abort();
  }
  (void)payload_limit_for_packet(size > 4 ? (std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 |
                                              std::uint32_t{data[3]} << 8 | data[4])
                                           : 0);
  return 0;
}
