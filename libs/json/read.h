// Typed reading of parsed JSON: exact integer widths, floats, texts, lists, optional
// members and records (object or positional array form). Mismatches are reported in one
// vocabulary: "invalid type: string \"3\", expected u8", "invalid value: integer `256`,
// expected u8", "missing field `screen`", "unknown variant `x`, expected `a` or `b`", ...
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "json/json.h"

namespace tamri::json {

// Reader<T>::read(const Value&) -> expected<T, Error>. Specialise it for a record type
// (usually with read_record below) to make it readable everywhere, lists included.
template <class T, class = void>
struct Reader;

template <class T>
expected<T, Error> read(const Value& value) {
  return Reader<T>::read(value);
}

// The name of an integer type as mismatch messages write it: "u8", "i64", ...
template <std::integral T>
std::string integer_type_name() {
  return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(std::numeric_limits<T>::digits +
                                                                       (std::is_signed_v<T> ? 1 : 0));
}

// An integer of exactly T's width. Only JSON integers qualify: a number written with a
// fraction or an exponent is a floating-point value and is refused, as is any value
// outside T's range.
template <std::integral T>
  requires(!std::same_as<T, bool>)
expected<T, Error> read_integer(const Value& value) {
  const std::string name = integer_type_name<T>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return unexpected(invalid_value(value, name));
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return unexpected(invalid_value(value, name));
    } else {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return unexpected(invalid_value(value, name));
    }
    return static_cast<T>(i);
  }
  return unexpected(invalid_type(value, name));
}

// A double rounded to the nearest float, or none when that rounding overflows to an
// infinity (non-finite inputs give none too). Values too small become zero or subnormal.
std::optional<float> narrow_to_f32(double value);

// Any JSON number as a double (integers to the nearest double).
expected<double, Error> read_f64(const Value& value);
// Any JSON number as a float, rounded to nearest; a value whose magnitude lies beyond
// the float range is refused ("invalid value: ..., expected f32") instead of becoming
// infinite.
expected<float, Error> read_f32(const Value& value);
expected<bool, Error> read_bool(const Value& value);
expected<std::string, Error> read_string(const Value& value);

template <>
struct Reader<bool> {
  static expected<bool, Error> read(const Value& v) { return read_bool(v); }
};
template <>
struct Reader<std::string> {
  static expected<std::string, Error> read(const Value& v) { return read_string(v); }
};
template <>
struct Reader<double> {
  static expected<double, Error> read(const Value& v) { return read_f64(v); }
};
template <>
struct Reader<float> {
  static expected<float, Error> read(const Value& v) { return read_f32(v); }
};
template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static expected<T, Error> read(const Value& v) { return read_integer<T>(v); }
};
// Any value, taken as it is; the user checks it.
template <>
struct Reader<Value> {
  static expected<Value, Error> read(const Value& v) { return v; }
};
// Null gives none.
template <class T>
struct Reader<std::optional<T>> {
  static expected<std::optional<T>, Error> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = TAMRI_TRY(Reader<T>::read(v));
    return std::optional<T>{std::move(inner)};
  }
};
template <class T>
struct Reader<std::vector<T>> {
  static expected<std::vector<T>, Error> read(const Value& v) {
    if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = TAMRI_TRY(Reader<T>::read(element));
      out.push_back(std::move(item));
    }
    return out;
  }
};

// The member `key` of an object, or nullptr when it is absent or `object` is no object.
const Value* find_member(const Value& object, std::string_view key);

// A member that may be absent or null; both give none.
template <class T>
expected<std::optional<T>, Error> read_optional(const Value& object, std::string_view key) {
  const Value* member = find_member(object, key);
  if (!member || member->is_null()) return std::optional<T>{};
  auto value = TAMRI_TRY(Reader<T>::read(*member));
  return std::optional<T>{std::move(value)};
}

// One field of a record: its key and how its value is read and stored.
struct FieldSlot {
  std::string_view name;
  bool required = true;
  std::function<expected<void, Error>(const Value&)> take;
};

// A field that must be given.
template <class T>
FieldSlot field(std::string_view name, T& out) {
  return {name, true, [&out](const Value& v) -> expected<void, Error> {
            auto value = TAMRI_TRY(Reader<T>::read(v));
            out = std::move(value);
            return {};
          }};
}

// A field that may be left out: `out` then keeps the value it holds (its default).
template <class T>
FieldSlot field_or_default(std::string_view name, T& out) {
  FieldSlot slot = field(name, out);
  slot.required = false;
  return slot;
}

// Reads a record given as an object (members visited in ascending key order; unknown
// keys ignored; the first bad value ends the reading; then the first missing required
// field in field order is reported) or as an array of its values in field order
// (trailing defaulted fields may be left out; more values than fields are refused).
// `description` names the record in messages, e.g. "struct UiContext".
expected<void, Error> read_record(const Value& value, std::string_view description,
                                  std::initializer_list<FieldSlot> fields);

// The message for a name that is none of `names`: "unknown variant `x`, expected one
// of `a`, `b`, `c`" (or "expected `a` or `b`", "expected `a`").
Error unknown_variant(std::string_view name, const std::vector<std::string_view>& names);

}  // namespace tamri::json
