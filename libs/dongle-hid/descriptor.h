// HID report descriptors: the report items they declare (for the layout checks) and
// their top-level collections (for listing a node the way hidapi does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tamri::dongle_hid {

enum class ReportKind : std::uint8_t { Input = 0, Output = 1, Feature = 2 };

std::string_view to_string(ReportKind kind);  // the variant name

// One main item: Report Size x Report Count bits under the current report id.
struct ReportItem {
  std::uint64_t bits = 0;
  std::uint32_t report_id = 0;  // 0 when the descriptor declares none
  ReportKind kind = ReportKind::Input;

  friend bool operator==(const ReportItem&, const ReportItem&) = default;
};

std::vector<ReportItem> parse_report_descriptor(std::span<const std::uint8_t> descriptor);

// Sum of the matching items' bits in whole bytes (rounded up); none when nothing matches.
std::optional<std::uint64_t> report_size(std::span<const ReportItem> items, ReportKind kind, std::uint32_t report_id);
bool report_present(std::span<const ReportItem> items, ReportKind kind, std::uint32_t report_id);

struct TopCollection {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;

  friend bool operator==(const TopCollection&, const TopCollection&) = default;
};

// Every collection opened at nesting depth 0, with the usage page and usage in force.
std::vector<TopCollection> top_level_collections(std::span<const std::uint8_t> descriptor);

}  // namespace tamri::dongle_hid
