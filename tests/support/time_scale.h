// How much longer than written the tests' deadlines run on this machine: every wait for a
// condition and every product time-out that a test shrinks goes through scaled(), so that
// a busy machine slows the tests down instead of failing them.
//
// The factor is TAMRI_TEST_TIME_SCALE (a number of at least 1; 1 when unset or unreadable).
// scripts/test.sh sets it from the machine's load; set it by hand to run a suite on a
// machine that is busy with something else:
//
//   TAMRI_TEST_TIME_SCALE=4 ctest --test-dir build-asan -R tunnel
//
// What a test expects to happen *before* a deadline (a reply, an event) must be bounded
// by a scaled deadline. A time-out that a test expects to fire is scaled as well: it then
// fires later, which costs time but never a result. Texts that quote a time-out are made
// from the scaled value.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace tamri::test {

inline double read_time_scale(const char* text) {
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value < 1.0) return 1.0;
  return value > 100.0 ? 100.0 : value;
}

inline double time_scale() {
  static const double scale = read_time_scale(std::getenv("TAMRI_TEST_TIME_SCALE"));
  return scale;
}

// `d` times the factor, rounded up to its own unit (150ms stays 150ms at 1).
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
  const double scale = time_scale();
  if (scale == 1.0) return d;
  return std::chrono::duration<Rep, Period>(static_cast<Rep>(std::ceil(static_cast<double>(d.count()) * scale)));
}

}  // namespace tamri::test
