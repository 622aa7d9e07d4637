// Typed reading: numbers, texts, members, records and enumeration names.
#include "json/read.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace tamri::json {

// Turns parsed JSON values into typed results, or into an error naming what was found and what was
// expected. The scalar readers test the JSON type before converting, so a string such as "1" is
// not accepted as a number. A float is read as a double first and then narrowed, which fails for
// non-finite or too large values. Records hand each member or element to the matching slot and
// stop at the first error.
std::optional<float> narrow_to_f32(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Halfway between FLT_MAX and 2^128: from here on, rounding to nearest gives infinity.
  // Checked before the cast because a double out of float range must not be cast.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::fabs(value) >= kOverflow) return std::nullopt;
  return static_cast<float>(value);
}

expected<double, Error> read_f64(const Value& value) {
  // Unsigned goes first because nlohmann also reports unsigned values as integers; read as int64,
  // 18446744073709551615 would become -1. Integers beyond 2^53 may round.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return unexpected(invalid_type(value, "f64"));
}

expected<float, Error> read_f32(const Value& value) {
  // Tested here so that the message names f32; read_f64 would name f64.
  if (!value.is_number()) return unexpected(invalid_type(value, "f32"));
  auto wide = TAMRI_TRY(read_f64(value));
  auto narrow = narrow_to_f32(wide);
  if (!narrow) return unexpected(invalid_value(value, "f32"));
  return *narrow;
}

expected<bool, Error> read_bool(const Value& value) {
  if (!value.is_boolean()) return unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

expected<std::string, Error> read_string(const Value& value) {
  if (!value.is_string()) return unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Null means an absent key or a value that is no object; a member holding JSON null still gives a
// pointer. It points into object, so it must not outlive it.
const Value* find_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

expected<void, Error> read_record(const Value& value, std::string_view description,
                                  std::initializer_list<FieldSlot> fields) {
  const std::vector<const FieldSlot*> slots = [&] {
    std::vector<const FieldSlot*> out;
    for (const auto& f : fields) out.push_back(&f);
    return out;
  }();

  if (value.is_object()) {
    std::vector<bool> seen(slots.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        // A key that matches no slot is ignored.
        if (slots[i]->name != it.key()) continue;
        if (seen[i]) return unexpected(duplicate_field(slots[i]->name));
        seen[i] = true;
        TAMRI_TRY(slots[i]->take(it.value()));
        break;
      }
    }
    // Runs after every present member was taken, so an error in a value is reported before a
    // missing field.
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i]->required && !seen[i]) return unexpected(missing_field(slots[i]->name));
    return {};
  }

  if (value.is_array()) {
    const std::string expecting = fmt::format("{} with {} elements", description, slots.size());
    // Elements match slots by position. With three slots and two elements, a required third slot
    // fails with length 2, while an optional one is skipped.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (i >= value.size()) {
        if (slots[i]->required) return unexpected(invalid_length(i, expecting));
        continue;
      }
      TAMRI_TRY(slots[i]->take(value[i]));
    }
    if (value.size() > slots.size()) return unexpected(invalid_length(value.size(), "fewer elements in array"));
    return {};
  }

  return unexpected(invalid_type(value, description));
}

Error unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return custom_error(fmt::format("unknown variant `{}`, {}", name, expected));
}

}  // namespace tamri::json
