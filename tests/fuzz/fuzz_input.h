// Reading a fuzz input as a script of small choices and byte runs; past its end every
// read yields zeros or nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamri::fuzz {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size - std::min(at, size));
    std::vector<std::uint8_t> out(data + at, data + at + n);
    at += n;
    return out;
  }
};

// A broken invariant stops the run where the fuzzer can see it.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace tamri::fuzz
