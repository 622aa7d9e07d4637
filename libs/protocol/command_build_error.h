// The request builders' refusal of their input; callers turn it into the session's
// invalid-argument error carrying this text.
#pragma once

#include <cstdint>
#include <string>

namespace tamri::protocol {

struct CommandBuildError {
  enum class Kind : std::uint8_t {
    BroadcastCodeEmpty,
    BroadcastCodeTooLong,
    BroadcastIdTooWide,
    NamePrefixTooLong,
    NoEqGains,
    EqBandRange,
    EqGainOutOfRange,
  };

  Kind kind = Kind::NoEqGains;
  std::size_t length = 0;          // BroadcastCodeTooLong, NamePrefixTooLong: UTF-8 bytes
  std::size_t max = 0;             // NamePrefixTooLong
  std::uint32_t broadcast_id = 0;  // BroadcastIdTooWide
  std::uint32_t start_band = 0;    // EqBandRange
  std::uint32_t end_band = 0;      // EqBandRange
  float gain_db = 0;               // EqGainOutOfRange, unchanged

  static CommandBuildError broadcast_code_empty() { return {Kind::BroadcastCodeEmpty}; }
  static CommandBuildError broadcast_code_too_long(std::size_t length) {
    CommandBuildError e{Kind::BroadcastCodeTooLong};
    e.length = length;
    return e;
  }
  static CommandBuildError broadcast_id_too_wide(std::uint32_t id) {
    CommandBuildError e{Kind::BroadcastIdTooWide};
    e.broadcast_id = id;
    return e;
  }
  static CommandBuildError name_prefix_too_long(std::size_t length, std::size_t max) {
    CommandBuildError e{Kind::NamePrefixTooLong};
    e.length = length;
    e.max = max;
    return e;
  }
  static CommandBuildError no_eq_gains() { return {Kind::NoEqGains}; }
  static CommandBuildError eq_band_range(std::uint32_t start, std::uint32_t end) {
    CommandBuildError e{Kind::EqBandRange};
    e.start_band = start;
    e.end_band = end;
    return e;
  }
  static CommandBuildError eq_gain_out_of_range(float gain) {
    CommandBuildError e{Kind::EqGainOutOfRange};
    e.gain_db = gain;
    return e;
  }
};

// The display text: "broadcast code is empty", "EQ band range 250..=256 is invalid", ...
std::string to_string(const CommandBuildError& error);

}  // namespace tamri::protocol
