/*
 * Checks how raw HID descriptor bytes become report sizes and top-level collections, and how a
 * serial string becomes a dongle id. Hand-built byte lists go through parse_report_descriptor, and
 * the resulting items are queried by kind and id with report_size and report_present. The last
 * tests pin the debug text of link errors and the conversion of a wait to whole milliseconds.
 */
#include "dongle-hid/descriptor.h"
#include "dongle-hid/enumerate.h"
#include "dongle-hid/link_error.h"
#include "dongle-protocol/dongle_id.h"

#include <gtest/gtest.h>

using namespace tamri::dongle_hid;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Output report 0x21: id, size 8, count `count`, Output.
Bytes output_21(std::uint8_t count) { return {0x85, 0x21, 0x75, 0x08, 0x95, count, 0x91, 0x02}; }

// The result is in bytes. It is nullopt, not 0, when the descriptor has no item of that kind and
// id.
std::optional<std::uint64_t> size_of(const Bytes& d, ReportKind kind, std::uint32_t id) {
  auto items = parse_report_descriptor(d);
  return report_size(items, kind, id);
}

}  // namespace

TEST(ReportDescriptor, SizesAddUpPerKindAndId) {
  struct Case {
    const char* name;
    Bytes descriptor;
    std::optional<std::uint64_t> output_21;
  };
  // Id and size are set once and still hold for the second 0x91 item, so the two counts add up: 31
  // + 31 = 62 bytes.
  Bytes split = {0x85, 0x21, 0x75, 0x08, 0x95, 31, 0x91, 0x02, 0x95, 31, 0x91, 0x02};
  Bytes bits = {0x85, 0x21, 0x75, 0x01, 0x95, 0x09, 0x91, 0x02};  // 9 bits: 2 bytes
  // 0x96 is the count item with two data bytes, low byte first, so 0x3E 0x00 is 62.
  Bytes two_byte_count = {0x85, 0x21, 0x75, 0x08, 0x96, 0x3E, 0x00, 0x91, 0x02};
  // 0x81 declares an Input item, so a lookup for Output under the same id must find nothing.
  Bytes input_only = {0x85, 0x21, 0x75, 0x08, 0x95, 62, 0x81, 0x02};
  const Case cases[] = {
      {"one item 8 x 62", output_21(62), 62},
      {"two items of the same id", split, 62},
      {"8 x 61", output_21(61), 61},
      {"bits round up", bits, 2},
      {"two-byte count", two_byte_count, 62},
      {"other kind", input_only, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(size_of(c.descriptor, ReportKind::Output, 0x21), c.output_21) << c.name;
}

TEST(ReportDescriptor, TruncatedItemsEndTheWalkAndEarlierItemsStand) {
  Bytes d = output_21(62);
  d.insert(d.end(), {0x85, 0x22, 0x75, 0x08, 0x96, 0x3E});  // a two-byte count missing its second byte
  auto items = parse_report_descriptor(d);
  ASSERT_EQ(items.size(), 1u);
  // The size is kept in bits: 8 x 62 = 496. Rounding to bytes is left to report_size.
  EXPECT_EQ(items[0], (ReportItem{496, 0x21, ReportKind::Output}));

  // A long item whose length byte lies past the end (a trailing 0xFE) ends the walk too.
  Bytes trailing = output_21(62);
  trailing.push_back(0xFE);
  EXPECT_EQ(parse_report_descriptor(trailing).size(), 1u);
  // A whole long item is skipped; what follows it counts.
  Bytes long_item = {0xFE, 0x02, 0x10, 0xAA, 0xBB};
  // Only the first 8 bytes of d are copied, which is the complete Output item without the cut-off
  // tail.
  long_item.insert(long_item.end(), d.begin(), d.begin() + 8);
  EXPECT_EQ(size_of(long_item, ReportKind::Output, 0x21), 62u);
  // A long item that runs past the end stops the walk.
  EXPECT_TRUE(parse_report_descriptor(Bytes{0xFE, 0x10, 0x00}).empty());
  EXPECT_TRUE(parse_report_descriptor(Bytes{}).empty());
}

TEST(ReportDescriptor, PushPopAndEmptyPopReset) {
  // id 5, size 8, count 4, push, change id, pop: the Input item is under id 5 again.
  Bytes pushed = {0x85, 0x05, 0x75, 0x08, 0x95, 0x04, 0xA4, 0x85, 0x06, 0xB4, 0x81, 0x02};
  // 0xA4 saves id 5 and 0xB4 brings it back, so 4 fields of 8 bits count as 4 bytes under id 5 and
  // not 6.
  EXPECT_EQ(size_of(pushed, ReportKind::Input, 5), 4u);
  // Pop on an empty stack resets id, size and count to 0.
  Bytes reset = {0x85, 0x05, 0x75, 0x08, 0x95, 0x04, 0xB4, 0x81, 0x02};
  auto items = parse_report_descriptor(reset);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (ReportItem{0, 0, ReportKind::Input}));
  // An item of zero bits still makes its report present.
  EXPECT_TRUE(report_present(items, ReportKind::Input, 0));
  EXPECT_FALSE(report_present(items, ReportKind::Input, 5));
}

TEST(ReportDescriptor, TopLevelCollections) {
  // The usage page 0xFF00 is set once and carries over to the second collection. The collection
  // with usage 2 opens inside the first one and is not listed.
  Bytes d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0xA1, 0x00, 0xC0, 0xC0,
             0x09, 0x04, 0xA1, 0x01, 0xC0};
  EXPECT_EQ(top_level_collections(d), (std::vector<TopCollection>{{0xFF00, 1}, {0xFF00, 4}}));
}

TEST(DongleSerial, LastTwelveCharactersReadBackwards) {
  struct Case {
    std::string serial;
    std::optional<std::string> id;
  };
  // The digits are reversed one by one, so the last pair "AB" becomes the first byte BA.
  // Characters before the last twelve are dropped, yet a non-ASCII one there still refuses the
  // serial.
  const Case cases[] = {
      {"0123456789AB", "BA:98:76:54:32:10"},
      {"XY0123456789AB", "BA:98:76:54:32:10"},
      {"0123456789ab", "BA:98:76:54:32:10"},
      {"0123456789AG", std::nullopt},
      {"0123456789A", std::nullopt},
      {"\xC3\xA9" "0123456789AB", std::nullopt},  // not ASCII
  };
  for (const auto& c : cases) {
    auto id = parse_dongle_serial(c.serial);
    if (c.id)
      EXPECT_EQ(id ? tamri::dongle_protocol::format_bt_address(*id) : "none", *c.id) << c.serial;
    else
      EXPECT_FALSE(id) << c.serial;
  }
}

TEST(LinkErrorText, DebugForms) {
  EXPECT_EQ(link_error_debug(LinkError::not_found()), "NotFound");
  EXPECT_EQ(link_error_debug(LinkError::disconnected()), "Disconnected");
  EXPECT_EQ(link_error_debug(LinkError::io("short HID write: 62 of 63")), "Io(\"short HID write: 62 of 63\")");
  EXPECT_EQ(link_error_debug(LinkError::timeout()), "Timeout");
}

TEST(ReadWait, MillisecondsSaturate) {
  using namespace std::chrono;
  EXPECT_EQ(wait_millis(milliseconds(0)), 0);
  // Part milliseconds are cut off: 8.5 ms gives 8.
  EXPECT_EQ(wait_millis(microseconds(8500)), 8);
  EXPECT_EQ(wait_millis(seconds(3)), 3000);
  // A year is 31,536,000,000 ms, more than a 32-bit int holds, so the result stops at its maximum.
  EXPECT_EQ(wait_millis(hours(24 * 365)), 2147483647);
}
