// Fuzzes the GAIA frame scanner with bytes as a link delivers them: the input arrives in
// reads of a size the first byte picks, packets come out, the buffer stays bounded, and
// on inputs small enough for it the plain rule of the scanner gives the same packets and
// keeps the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "protocol/frame.h"
#include "support/reference_frame_scanner.h"

using namespace tamri::protocol;
using tamri::fuzz::check;

namespace {

// The plain rule decodes each candidate afresh, and the held bytes are compared after
// every read: both cost the square of the input, so only inputs up to this size are
// checked against it.
constexpr std::size_t kCompareUpTo = 4 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const bool compare = input.size() <= kCompareUpTo;

  FrameBuffer buffer;
  tamri::test::ReferenceFrameScanner rule;
  for (std::size_t at = 0; at < input.size(); at += step) {
    const auto chunk = input.subspan(at, std::min(step, input.size() - at));
    buffer.append(chunk);
    if (compare) rule.append(chunk);
    for (;;) {
      auto packet = scan_frame(buffer);
      if (compare) check(rule.scan() == packet);
      if (!packet) break;
      // Every packet cut out of the stream re-encodes to a frame that reads back whole.
      for (bool checksum : {false, true}) {
        auto frame = encode_frame_v1(*packet, checksum);
        check(frame.has_value());
        FrameBuffer again;
        again.append(*frame);
        check(scan_frame(again) == packet && again.empty());
      }
    }
    if (compare) {
      const auto pending = buffer.pending();
      check(std::equal(pending.begin(), pending.end(), rule.pending().begin(), rule.pending().end()));
    }
    check(buffer.size() <= kScanBufferLimit);
  }
  return 0;
}
