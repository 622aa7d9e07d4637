// Address, model, version and gate helpers.
#include "protocol/headset_model.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/ascii.h"
#include "core/digits.h"
#include "core/utf8.h"
#include "protocol/features.h"

namespace tamri::protocol {

namespace {

// A field as an unsigned 64-bit decimal number with an optional "+"; anything else is 0.
std::uint64_t version_field(std::string_view field) {
  // from_chars does not accept a leading "+", so it is removed here.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be read: "3-dev" gives 0, not 3, and so does a number too large for 64
  // bits.
  if (ec != std::errc{} || end != field.data() + field.size()) return 0;
  return value;
}

// Splits at every dot and keeps empty fields as 0, so the result has at least one entry: "" gives
// {0} and "3..1" gives {3, 0, 1}.
std::vector<std::uint64_t> version_fields(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    out.push_back(version_field(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 6>> parse_bt_address(std::string_view text) {
  // Exactly 17 bytes: six pairs and five separators.
  if (text.size() != 17) return std::nullopt;
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) {
    // Pair i starts at 3 * i with its separator just before it. The last pair reads positions 15
    // and 16, which the length check above has made valid.
    const std::size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':') return std::nullopt;
    const int hi = hex_digit_value(text[at]);
    const int lo = hex_digit_value(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

// parse_headset_model and model_from_bt_name match against these names too, so changing one also
// changes which headsets are recognised.
std::string_view headset_model_name(HeadsetModel model) {
  return model == HeadsetModel::Qmx702 ? "QMX70.2" : "QMX40";
}

std::string_view headset_model_key(HeadsetModel model) { return model == HeadsetModel::Qmx702 ? "qmx702" : "qmx40"; }

std::optional<HeadsetModel> parse_headset_model(std::string_view model_name) {
  const auto name = ::tamri::trim_unicode_whitespace(model_name);
  for (auto model : {HeadsetModel::Qmx702, HeadsetModel::Qmx40})
    if (equals_ignoring_ascii_case(name, headset_model_name(model))) return model;
  return std::nullopt;
}

std::optional<HeadsetModel> model_from_bt_name(std::string_view bt_name) {
  // Lower-casing only ASCII letters is enough here: no other character lower-cases to
  // one of the letters, digits, "." or blank that a match looks at.
  const std::string name = ascii_lowered(::tamri::trim_unicode_whitespace(bt_name));
  for (auto model : {HeadsetModel::Qmx702, HeadsetModel::Qmx40}) {
    const std::string wanted = ascii_lowered(headset_model_name(model));
    if (name == wanted) return model;
    // The blank belongs to the suffix, so "My QMX40" matches but "MyQMX40" does not.
    const std::string suffix = " " + wanted;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return model;
  }
  return std::nullopt;
}

// The first differing field decides: 2.9 is below 2.21.0 because 9 is less than 21, although "9"
// sorts after "2" as text.
std::strong_ordering compare_firmware_versions(std::string_view a, std::string_view b) {
  const auto fa = version_fields(a);
  const auto fb = version_fields(b);
  for (std::size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
    const std::uint64_t x = i < fa.size() ? fa[i] : 0;
    const std::uint64_t y = i < fb.size() ? fb[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

FirmwareGate firmware_gate(HeadsetModel model, std::string_view firmware_version) {
  FirmwareGate gate;
  // Set before the version is looked up, so the gate names a minimum even when the text holds no
  // version.
  gate.minimum = model == HeadsetModel::Qmx702 ? "3.3.0" : "2.21.0";
  // Cutting the version out first keeps suffixes away from the comparison: "3.3.0-dev" is compared
  // as 3.3.0, which equals the QMX70.2 minimum and is not blocked.
  if (auto version = protocol::find_dotted_version(firmware_version))
    gate.blocked = compare_firmware_versions(*version, *gate.minimum) == std::strong_ordering::less;
  return gate;
}

}  // namespace tamri::protocol
