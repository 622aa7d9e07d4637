// Strict reader of the page's AuracastSource argument.
#include "protocol/auracast_source_json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace tamri::protocol {

using nlohmann::json;

namespace {

// Used in both the wrong-type and the wrong-length message, so the two name the record alike.
constexpr std::string_view kShape = "struct AuracastSource with 6 elements";
// The order is a contract: read_fields takes the values by these positions, and the array form is
// read in the same order.
constexpr std::array<std::string_view, 6> kFields = {"broadcastId", "advSid", "rssi",
                                                     "addressType", "address", "name"};

// How a value is named in an "invalid type" message.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      // dump() writes the string as JSON, quotes and escapes included, so the text 3 shows as "3"
      // and can't be mistaken for a number.
      return fmt::format("string {}", v.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Reads an integer of T's range and refuses floats, even whole ones such as 3.0. The signed branch
// casts T's maximum to int64, which holds for the widths used here but would wrap for a 64-bit
// unsigned T.
template <class T>
expected<T, std::string> read_int(const json& v, std::string_view type_name) {
  // Must come first: is_number_integer() is true for unsigned values too, and a large one would
  // turn negative when read as int64.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, type_name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // For a u8, -1 falls below the minimum 0 and is refused here.
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, type_name));
    return static_cast<T>(i);
  }
  return unexpected(fmt::format("invalid type: {}, expected {}", describe(v), type_name));
}

// Checks the type, then the length, then each byte, so [1,2,3] is reported by its length and a 256
// among six values as out of range for u8.
expected<BtAddressBytes, std::string> read_address(const json& v) {
  if (!v.is_array()) return unexpected(fmt::format("invalid type: {}, expected an array of length 6", describe(v)));
  if (v.size() != 6) return unexpected(fmt::format("invalid length {}, expected an array of length 6", v.size()));
  BtAddressBytes out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = TAMRI_TRY(read_int<std::uint8_t>(v[i], "u8"));
  return out;
}

expected<std::string, std::string> read_string(const json& v) {
  if (!v.is_string()) return unexpected(fmt::format("invalid type: {}, expected a string", describe(v)));
  return v.get<std::string>();
}

// Reads the six values in field order.
expected<AuracastSource, std::string> read_fields(const std::array<const json*, 6>& f) {
  AuracastSource s;
  // The first bad value in this order is the one reported; later ones are not looked at.
  s.broadcast_id = TAMRI_TRY(read_int<std::uint32_t>(*f[0], "u32"));
  s.adv_sid = TAMRI_TRY(read_int<std::uint8_t>(*f[1], "u8"));
  s.rssi = TAMRI_TRY(read_int<std::int8_t>(*f[2], "i8"));
  s.address_type = TAMRI_TRY(read_int<std::uint8_t>(*f[3], "u8"));
  s.address = TAMRI_TRY(read_address(*f[4]));
  s.name = TAMRI_TRY(read_string(*f[5]));
  return s;
}

}  // namespace

expected<AuracastSource, std::string> auracast_source_from_json(const json& value) {
  // Pointers into `value`, which outlives the call, so no element is copied before it is read.
  std::array<const json*, 6> fields{};
  if (value.is_array()) {
    if (value.size() != 6) return unexpected(fmt::format("invalid length {}, expected {}", value.size(), kShape));
    for (std::size_t i = 0; i < 6; ++i) fields[i] = &value[i];
    return read_fields(fields);
  }
  if (!value.is_object())
    return unexpected(fmt::format("invalid type: {}, expected {}", describe(value), kShape));
  // All six keys are looked up before any value is read. An object holding only a broadcastId of
  // the wrong type is therefore reported as missing `advSid`, not as a type mismatch. A key
  // present with null passes this step and fails in read_fields.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto it = value.find(std::string(kFields[i]));
    if (it == value.end()) return unexpected(fmt::format("missing field `{}`", kFields[i]));
    fields[i] = &*it;
  }
  return read_fields(fields);
}

}  // namespace tamri::protocol
