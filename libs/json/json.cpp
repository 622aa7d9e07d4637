// Parsing with the duplicate-key and byte-order-mark checks, and the shared messages.
#include "json/json.h"

#include "json/scan.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <vector>

namespace tamri::json {

namespace {

// nlohmann parses any depth without recursion, but copying, comparing and writing a
// value recurse once per level: a text of a few hundred kilobytes of "[" would overflow
// the stack there. Texts nested deeper than kMaxDepth are refused before parsing.
constexpr std::size_t kMaxDepth = 127;

}  // namespace

expected<Value, Error> parse(std::string_view text) {
  if (auto mark = scan::byte_order_mark(text)) return unexpected(std::move(*mark));
  if (auto nul = scan::nul_byte(text)) return unexpected(std::move(*nul));
  if (auto deep = scan::too_deep(text, kMaxDepth))
    return unexpected(Error{ErrorKind::Syntax, fmt::format("recursion limit exceeded at line {} column {}",
                                                           deep->line, deep->column)});

  // nlohmann keeps the last of repeated keys without a word; the callback sees every
  // key as it is read, so each open object keeps the set of keys seen so far.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Value::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
        }
        break;
      default:
        break;
    }
    return true;
  };

  try {
    Value value = Value::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                               /*ignore_comments=*/false);
    if (duplicate) return unexpected(Error{ErrorKind::Data, fmt::format("duplicate field `{}`", *duplicate)});
    return value;
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error{ErrorKind::Syntax, scan::without_exception_prefix(e.what())});
  } catch (const std::exception& e) {
    return unexpected(Error{ErrorKind::Syntax, e.what()});
  }
}

std::string dump(const Value& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string dump(const OrderedValue& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_pretty(const Value& value) { return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string dump_pretty(const OrderedValue& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe_unexpected(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", dump(value));
    case Value::value_t::string:
      return fmt::format("string {}", dump(value));
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      break;
  }
  return "discarded value";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return {ErrorKind::Data, fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected)};
}
Error invalid_value(const Value& found, std::string_view expected) {
  return {ErrorKind::Data, fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected)};
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return {ErrorKind::Data, fmt::format("invalid length {}, expected {}", length, expected)};
}
Error missing_field(std::string_view name) { return {ErrorKind::Data, fmt::format("missing field `{}`", name)}; }
Error duplicate_field(std::string_view name) { return {ErrorKind::Data, fmt::format("duplicate field `{}`", name)}; }
Error custom_error(std::string message) { return {ErrorKind::Data, std::move(message)}; }

}  // namespace tamri::json
