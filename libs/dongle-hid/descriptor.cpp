// Report descriptor walks. Each item's length is checked against the bytes left before
// its data is read; a truncated item ends the walk and what came before it stands.
#include "dongle-hid/descriptor.h"

#include <limits>

namespace tamri::dongle_hid {

namespace {

constexpr std::uint8_t kLongItem = 0xFE;

struct Item {
  std::uint8_t tag;  // prefix with its size bits cleared
  std::uint32_t data;
  std::size_t data_size;
};

// Walks the short items, skipping long ones; `visit(item)` sees each short item.
template <class Visit>
void walk_items(std::span<const std::uint8_t> d, Visit&& visit) {
  std::size_t at = 0;
  while (at < d.size()) {
    const std::uint8_t prefix = d[at];
    if (prefix == kLongItem) {
      // A long item's data length is the byte after the prefix; without that byte
      // there is no item left to skip.
      if (at + 1 >= d.size()) return;
      at += static_cast<std::size_t>(d[at + 1]) + 3;
      continue;
    }
    static constexpr std::size_t sizes[4] = {0, 1, 2, 4};
    const std::size_t size = sizes[prefix & 0x03];
    if (size > d.size() - at - 1) return;
    std::uint32_t data = 0;
    for (std::size_t i = 0; i < size; ++i) data |= static_cast<std::uint32_t>(d[at + 1 + i]) << (8 * i);
    visit(Item{static_cast<std::uint8_t>(prefix & 0xFC), data, size});
    at += 1 + size;
  }
}

}  // namespace

std::string_view to_string(ReportKind kind) {
  switch (kind) {
    case ReportKind::Input: return "Input";
    case ReportKind::Output: return "Output";
    case ReportKind::Feature: return "Feature";
  }
  return "Input";
}

std::vector<ReportItem> parse_report_descriptor(std::span<const std::uint8_t> descriptor) {
  struct State {
    std::uint32_t id = 0, size = 0, count = 0;
  };
  State state;
  std::vector<State> stack;
  std::vector<ReportItem> items;
  walk_items(descriptor, [&](const Item& item) {
    switch (item.tag) {
      case 0x74: state.size = item.data; break;
      case 0x84: state.id = item.data; break;
      case 0x94: state.count = item.data; break;
      case 0xA4: stack.push_back(state); break;
      case 0xB4:
        if (stack.empty()) {
          state = {};
        } else {
          state = stack.back();
          stack.pop_back();
        }
        break;
      case 0x80:
      case 0x90:
      case 0xB0: {
        const ReportKind kind =
            item.tag == 0x80 ? ReportKind::Input : item.tag == 0x90 ? ReportKind::Output : ReportKind::Feature;
        items.push_back({static_cast<std::uint64_t>(state.size) * state.count, state.id, kind});
        break;
      }
      default: break;
    }
  });
  return items;
}

std::optional<std::uint64_t> report_size(std::span<const ReportItem> items, ReportKind kind, std::uint32_t report_id) {
  std::optional<std::uint64_t> bits;
  for (const auto& item : items) {
    if (item.kind != kind || item.report_id != report_id) continue;
    const std::uint64_t sum = bits.value_or(0);
    bits = item.bits > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                        : sum + item.bits;
  }
  if (!bits) return std::nullopt;
  return *bits / 8 + (*bits % 8 != 0 ? 1 : 0);
}

bool report_present(std::span<const ReportItem> items, ReportKind kind, std::uint32_t report_id) {
  for (const auto& item : items)
    if (item.kind == kind && item.report_id == report_id) return true;
  return false;
}

std::vector<TopCollection> top_level_collections(std::span<const std::uint8_t> descriptor) {
  std::vector<TopCollection> out;
  std::uint16_t usage_page = 0;
  std::optional<std::uint32_t> usage;
  int depth = 0;
  walk_items(descriptor, [&](const Item& item) {
    switch (item.tag) {
      case 0x04: usage_page = static_cast<std::uint16_t>(item.data); break;
      case 0x08:
        if (!usage) usage = item.data;  // the first usage names the collection
        break;
      case 0xA0: {
        if (depth == 0) {
          const std::uint32_t u = usage.value_or(0);
          // A four-byte usage carries its own page in the upper half.
          out.push_back({u > 0xFFFF ? static_cast<std::uint16_t>(u >> 16) : usage_page, static_cast<std::uint16_t>(u)});
        }
        ++depth;
        usage.reset();
        break;
      }
      case 0xC0:
        if (depth > 0) --depth;
        usage.reset();
        break;
      case 0x80:
      case 0x90:
      case 0xB0: usage.reset(); break;  // main items consume the local usages
      default: break;
    }
  });
  return out;
}

}  // namespace tamri::dongle_hid
