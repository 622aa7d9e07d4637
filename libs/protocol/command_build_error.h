// The request encoders' refusal of a request they cannot build, with its display text.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tamri::protocol {

struct CommandBuildError {
  enum class Kind : std::uint8_t {
    BroadcastCodeEmpty,
    BroadcastCodeTooLong,  // length
    BroadcastIdTooWide,    // broadcast_id
    NamePrefixTooLong,     // length, max
    NoEqGains,
    EqBandRange,       // start_band, end_band
    EqGainOutOfRange,  // gain_db
  };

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
  // The end band may lie beyond 255: that is what makes the range invalid.
  static CommandBuildError eq_band_range(std::uint32_t start, std::uint32_t end) {
    CommandBuildError e{Kind::EqBandRange};
    e.start_band = start;
    e.end_band = end;
    return e;
  }
  static CommandBuildError eq_gain_out_of_range(float gain_db) {
    CommandBuildError e{Kind::EqGainOutOfRange};
    e.gain_db = gain_db;
    return e;
  }

  Kind kind;
  std::size_t length = 0;
  std::size_t max = 0;
  std::uint32_t broadcast_id = 0;
  std::uint32_t start_band = 0;
  std::uint32_t end_band = 0;
  float gain_db = 0.0f;
};

namespace detail {
// The shortest decimal text that reads back as the same float, never in exponent form:
// 600, 546.2, NaN, inf, -inf.
inline std::string float_plain_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form ("-1.5e+02"); they are
  // then written out in plain positional notation, padded with zeros.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", value);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // The decimal point sits after digit number exponent + 1.
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}
}  // namespace detail

inline std::string command_build_error_text(const CommandBuildError& error) {
  using Kind = CommandBuildError::Kind;
  switch (error.kind) {
    case Kind::BroadcastCodeEmpty:
      return "broadcast code is empty";
    case Kind::BroadcastCodeTooLong:
      return fmt::format("broadcast code is {} UTF-8 bytes, max 16", error.length);
    case Kind::BroadcastIdTooWide:
      return fmt::format("broadcast id {:#x} does not fit in 24 bits", error.broadcast_id);
    case Kind::NamePrefixTooLong:
      return fmt::format("name prefix is {} UTF-8 bytes, max {}", error.length, error.max);
    case Kind::NoEqGains:
      return "no EQ gains given";
    case Kind::EqBandRange:
      return fmt::format("EQ band range {}..={} is invalid", error.start_band, error.end_band);
    case Kind::EqGainOutOfRange:
      return fmt::format("EQ gain {} dB is out of range", detail::float_plain_text(error.gain_db));
  }
  return "invalid request";
}

}  // namespace tamri::protocol
