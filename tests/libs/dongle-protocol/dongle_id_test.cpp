/*
 * Checks the text form, the wire form, the hash and the order of a six-byte dongle address. The
 * two decoders differ in which byte patterns they take as no address.
 */
#include "dongle-protocol/dongle_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "hex.h"

namespace tamri::dongle_protocol {
namespace {

using test::hex;

const dongle_protocol::DongleId kAddress{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};

TEST(DongleId, TextIsUpperCaseHexPairsJoinedByColons) {
  EXPECT_EQ(format_bt_address(kAddress), "00:1A:7D:DA:71:13");
  EXPECT_EQ(format_bt_address(dongle_protocol::DongleId{{0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}}), "BA:98:76:54:32:10");
}

TEST(DongleId, WireOrderIsNapUapLapLittleEndian) {
  const auto wire = encode_wire_address(kAddress);
  // 00:1A is sent as 1A 00, 7D stays alone, and DA:71:13 is sent as 13 71 DA: each group is
  // reversed within itself, not the address as a whole.
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.end()), hex("1A 00 7D 13 71 DA"));
  EXPECT_EQ(wire_address_to_id(wire), kAddress);
  EXPECT_EQ(decode_wire_address(wire), kAddress);
}

TEST(DongleId, NoAddressMarkers) {
  const std::array<std::uint8_t, 6> ff{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::array<std::uint8_t, 6> zero{};
  EXPECT_EQ(decode_wire_address(ff), std::nullopt);
  EXPECT_EQ(decode_tunnel_address(ff), std::nullopt);
  EXPECT_EQ(decode_tunnel_address(zero), std::nullopt);
  // The control protocol only knows 0xFF as "none": zeros are an address there.
  EXPECT_EQ(decode_wire_address(zero), dongle_protocol::DongleId{});
}

TEST(DongleId, HashesAndOrdersByBytes) {
  // The repeated address collapses, leaving two entries.
  std::unordered_set<dongle_protocol::DongleId> ids{kAddress, dongle_protocol::DongleId{}, kAddress};
  EXPECT_EQ(ids.size(), 2U);
  // The first bytes are equal, so 0x00 against 0x1A in the second decides.
  EXPECT_LT(dongle_protocol::DongleId{}, kAddress);
}

}  // namespace
}  // namespace tamri::dongle_protocol
