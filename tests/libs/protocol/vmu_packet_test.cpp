// VMU packet codec: wire form, short input, and the shared packet builders.
#include "protocol/vmu_packet.h"

#include <gtest/gtest.h>

namespace tamri::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(VmuPacket, EncodesOpcodeBigEndianLengthAndPayload) {
  EXPECT_EQ(encode_vmu_packet({0x11, {0x00, 0x23}}), (Bytes{0x11, 0x00, 0x02, 0x00, 0x23}));
  // 300 is 0x012C, so both length bytes are in use: 01, then 2C. Three header bytes bring the
  // total to 303.
  EXPECT_EQ(encode_vmu_packet({0x04, Bytes(300, 7)}).size(), 303u);
  EXPECT_EQ(encode_vmu_packet({0x04, Bytes(300, 7)})[1], 0x01);
  EXPECT_EQ(encode_vmu_packet({0x04, Bytes(300, 7)})[2], 0x2C);
}

TEST(VmuPacket, ParseReadsDeclaredLengthAndIgnoresTheRest) {
  // The declared length of 2 decides where the payload ends, so 0xCC is left over without an
  // error.
  auto p = parse_vmu_packet(Bytes{0x14, 0x00, 0x02, 0xAA, 0xBB, 0xCC});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (VmuPacket{0x14, {0xAA, 0xBB}}));
  auto roundtrip = parse_vmu_packet(encode_vmu_packet({0x1C, Bytes(8, 1)}));
  ASSERT_TRUE(roundtrip);
  EXPECT_EQ(roundtrip->payload, Bytes(8, 1));
}

TEST(VmuPacket, ParseTooShortCarriesNeedAndHave) {
  EXPECT_EQ(parse_vmu_packet(Bytes{0x14, 0x00}).error(), DecodeError::too_short(3, 2));
  // The length bytes 01 00 declare 256; with the header that makes 259 needed, while 4 are there.
  // A reader that took only the low byte would see an empty payload.
  EXPECT_EQ(parse_vmu_packet(Bytes{0x14, 0x01, 0x00, 0xAA}).error(), DecodeError::too_short(259, 4));
  EXPECT_EQ(to_string(DecodeError::too_short(259, 4)), "buffer too short: need 259, have 4");
}

TEST(VmuPacket, Builders) {
  EXPECT_EQ(encode_sync_req(0x727FE128), (VmuPacket{19, {0x28, 0xE1, 0x7F, 0x72}}));  // LSB first
  // Codes go high byte first, unlike the file id above.
  EXPECT_EQ(encode_vmu_error_ack(0x0081), (VmuPacket{31, {0x00, 0x81}}));
  EXPECT_EQ(encode_transfer_complete_res(0), (VmuPacket{12, {0}}));
  EXPECT_EQ(encode_in_progress_res(0), (VmuPacket{14, {0}}));
  EXPECT_EQ(encode_commit_cfm(0), (VmuPacket{16, {0}}));
  EXPECT_EQ(encode_data_packet(true, Bytes{9, 8}), (VmuPacket{4, {1, 9, 8}}));
  // The last flag is always written, so even an empty chunk gives a one-byte payload.
  EXPECT_EQ(encode_data_packet(false, Bytes{}), (VmuPacket{4, {0}}));
  EXPECT_EQ(vmu_request(vmu::VERSION_REQ), (VmuPacket{25, {}}));
}

}  // namespace
}  // namespace tamri::protocol
