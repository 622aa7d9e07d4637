// Display texts of the request builders' refusals.
#include "protocol/command_build_error.h"

#include <fmt/format.h>

#include "protocol/float_text.h"

namespace tamri::protocol {

// Each case reads only the members that the matching factory function fills in; the others hold
// their defaults.
std::string to_string(const CommandBuildError& e) {
  using K = CommandBuildError::Kind;
  // There is no default label, so compilers that check enum switches can point out a kind without
  // a text.
  switch (e.kind) {
    case K::BroadcastCodeEmpty:
      return "broadcast code is empty";
    case K::BroadcastCodeTooLong:
      return fmt::format("broadcast code is {} UTF-8 bytes, max 16", e.length);
    case K::BroadcastIdTooWide:
      return fmt::format("broadcast id 0x{:x} does not fit in 24 bits", e.broadcast_id);
    case K::NamePrefixTooLong:
      return fmt::format("name prefix is {} UTF-8 bytes, max {}", e.length, e.max);
    case K::NoEqGains:
      return "no EQ gains given";
    case K::EqBandRange:
      return fmt::format("EQ band range {}..={} is invalid", e.start_band, e.end_band);
    case K::EqGainOutOfRange:
      return fmt::format("EQ gain {} dB is out of range", f32_text(e.gain_db));
  }
  // Reached only when `kind` holds a value outside the enumerators; the text is then empty.
  return {};
}

}  // namespace tamri::protocol
