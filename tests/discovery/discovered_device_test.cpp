// The discovered-device record's JSON and the log texts of a list.
#include "discovery/discovered_device.h"

#include <gtest/gtest.h>

namespace tamri::discovery {
namespace {

// The first value has only ten hex digits, so two zeros are put in front. In the third the upper
// 16 bits, 0xFF00, are cut off and the id equals the second one.
TEST(DiscoveredDevice, IdIsTwelveLowerCaseHexDigits) {
  EXPECT_EQ(device_id_from_address(0xA0B1C2D3E4ull), "00a0b1c2d3e4");
  EXPECT_EQ(device_id_from_address(0xAABBCCDDEEFFull), "aabbccddeeff");
  EXPECT_EQ(device_id_from_address(0xFF00AABBCCDDEEFFull), "aabbccddeeff");  // the low 48 bits
}

TEST(DiscoveredDevice, JsonKeepsTheFieldOrder) {
  // The initialisers follow the struct's order: id, name, paired, connected, dongle. The JSON is
  // compared as text, which pins that same order.
  const DiscoveredDevice devices[] = {{"00a0b1c2d3e4", "Office QMX40", true, true, false},
                                      {"aabbccddeeff", "QMX70.2", false, false, false}};
  EXPECT_EQ(json::dump(to_json(devices[0])),
            R"({"id":"00a0b1c2d3e4","name":"Office QMX40","paired":true,"connected":true,"dongle":false})");
  EXPECT_EQ(json::dump(to_json(std::span<const DiscoveredDevice>(devices))),
            R"([{"id":"00a0b1c2d3e4","name":"Office QMX40","paired":true,"connected":true,"dongle":false},)"
            R"({"id":"aabbccddeeff","name":"QMX70.2","paired":false,"connected":false,"dongle":false}])");
  // An empty list is an empty array, not null.
  EXPECT_EQ(json::dump(to_json(std::span<const DiscoveredDevice>())), "[]");
}

TEST(PairStateName, ConnectedThenPairedThenUnpaired) {
  // The first device is both connected and paired and shows only the stronger state. The order of
  // the list is kept.
  const DiscoveredDevice devices[] = {{"1", "A", true, true, false},
                                      {"2", "B", true, false, false},
                                      {"3", "C", false, false, false}};
  EXPECT_EQ(pair_state_name(devices), (std::vector<std::string>{"A [connected]", "B [paired]", "C [unpaired]"}));
}

}  // namespace
}  // namespace tamri::discovery
