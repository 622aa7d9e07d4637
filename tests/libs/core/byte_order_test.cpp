// Big-endian numbers at any offset, with the top bit set too (no sign carried in).
#include "core/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace tamri {
namespace {

TEST(ByteOrder, MostSignificantByteFirstAtAnyOffset) {
  constexpr std::array<std::uint8_t, 10> bytes{0x00, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0x80};
  EXPECT_EQ(read_be16(bytes, 1), 0xfedcu);
  EXPECT_EQ(read_be16(bytes, 8), 0x1080u);
  EXPECT_EQ(read_be24(bytes, 1), 0xfedcbau);
  EXPECT_EQ(read_be32(bytes, 0), 0x00fedcbau);
  EXPECT_EQ(read_be32(bytes, 1), 0xfedcba98u);
  EXPECT_EQ(read_be32(bytes, 6), 0x54321080u);
  EXPECT_EQ(read_be64(bytes, 1), 0xfedcba9876543210u);
  EXPECT_EQ(read_be64(bytes, 2), 0xdcba987654321080u);
}

}  // namespace
}  // namespace tamri
