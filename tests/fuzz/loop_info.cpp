// Fuzzes the MP4 box walk with "moov" payloads from outside: it must answer a loop or
// an error text, never read past the bytes given or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_input.h"
#include "soundscape/loop_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto got = tamri::soundscape::find_loop_info(std::span<const std::uint8_t>(data, size));
  if (got) tamri::fuzz::check(got->frames != 0 && got->timescale != 0 && got->start >= 0);
  else tamri::fuzz::check(!got.error().empty());
  return 0;
}
