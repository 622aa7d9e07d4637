// Device addresses and the RFCOMM connect's service order and error choice, on a
// scripted platform.
#include <cerrno>

#include <gtest/gtest.h>

#include "transport/bluetooth.h"
#include "transport/fake_rfcomm_platform.h"

namespace tamri::transport {
namespace {
using test::FakeRfcommPlatform;

// Characters that are no hex digit are skipped wherever they stand, so the separators, the spaces
// and the case of the id do not matter: "aa-bb-cc-dd-ee-ff" and " AA BB cc:dd/ee.ff " both give
// 0xAABBCCDDEEFF.
TEST(ParseDeviceAddress, AcceptsAnyTextWhoseHexDigitsSpellTheAddress) {
  for (const char* id : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aabbccddeeff", " AA BB cc:dd/ee.ff "}) {
    auto address = parse_device_address(id);
    ASSERT_TRUE(address) << id;
    EXPECT_EQ(*address, 0xAABBCCDDEEFFull) << id;
  }
  // The first pair is the highest byte, so a leading "00" vanishes from the number;
  // format_bt_address() has to pad it back.
  EXPECT_EQ(parse_device_address("00a0b1c2d3e4").value(), 0xA0B1C2D3E4ull);
  EXPECT_EQ(parse_device_address("0000000000000001").value(), 1u);  // leading zeros do not widen
  EXPECT_EQ(parse_device_address("FFFFFFFFFFFF").value(), 0xFFFFFFFFFFFFull);
}

// The limit is on the value, not on the count of digits: "1AABBCCDDEEFF" has 13 digits and needs
// 49 bits, while the 16 digits of 1 above pass. The last id, 17 digits, would not even fit in 64
// bits.
TEST(ParseDeviceAddress, RefusesNoDigitAndValuesWiderThan48Bits) {
  for (const char* id : {"", "::", "xyz", "1AABBCCDDEEFF", "AA:BB:CC:DD:EE:FF:00", "FFFFFFFFFFFFFFFFF"}) {
    auto address = parse_device_address(id);
    ASSERT_FALSE(address) << id;
    // The error quotes the id as the caller gave it, separators included.
    EXPECT_EQ(address.error(), TransportError::connect_failed(std::string("bad device address: ") + id));
  }
}

TEST(FormatBtAddress, SixUpperCasePairs) {
  EXPECT_EQ(format_bt_address(0xAABBCCDDEE0Full), "AA:BB:CC:DD:EE:0F");
  EXPECT_EQ(format_bt_address(0xA0B1C2D3E4ull), "00:A0:B1:C2:D3:E4");
}

TEST(PlatformErrorText, MessageAndErrno) {
  // Both the number and the message are Linux's own for EHOSTDOWN.
  EXPECT_EQ(PlatformError::from_errno(EHOSTDOWN).text, "Host is down (errno 112)");
}

PlatformError err(int code) { return PlatformError::from_errno(code); }

// The first service that connects ends the search. Gaia has a usable channel here too, so only the
// order of the services keeps it out of the call list.
TEST(RfcommConnect, SerialPortConnectsAndGaiaIsNeverTried) {
  FakeRfcommPlatform platform;
  platform.services[RfcommService::SerialPort].sdp = std::optional<std::uint8_t>{3};
  platform.services[RfcommService::Gaia].sdp = std::optional<std::uint8_t>{5};
  auto fd = rfcomm_connect("aa-bb-cc-dd-ee-ff", platform);
  ASSERT_TRUE(fd);
  // The first check says that no error came back, this one that the descriptor held is a real one.
  EXPECT_TRUE(*fd);
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"sdp SPP", "connect 3"}));
  // One entry comes from the SDP query and one from the connect; both must get the same parsed
  // address.
  EXPECT_EQ(platform.addresses, (std::vector<BtAddress>{0xAABBCCDDEEFFull, 0xAABBCCDDEEFFull}));
}

TEST(RfcommConnect, GaiaIsTriedWhenTheSerialPortFails) {
  FakeRfcommPlatform platform;
  // An empty optional is an SDP query that worked but found no record, so there is no channel to
  // connect to and the next call is already Gaia's query.
  platform.services[RfcommService::SerialPort].sdp = std::optional<std::uint8_t>{};
  platform.services[RfcommService::Gaia].sdp = std::optional<std::uint8_t>{5};
  auto fd = rfcomm_connect("AABBCCDDEEFF", platform);
  ASSERT_TRUE(fd);
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"sdp SPP", "sdp GAIA", "connect 5"}));
}

// The text is that of the last service tried, Gaia. The kind depends on both: device_unreachable
// needs each service to be missing (no record, host down or unreachable, timed out, refused), and
// one other error, such as EACCES from the serial port, makes it connect_failed.
TEST(RfcommConnect, ErrorKindFollowsWhetherBothServicesWereMissing) {
  using S = FakeRfcommPlatform::Service;
  const std::string prefix = "RFCOMM connect failed (SPP + GAIA-legacy): ";
  struct Case {
    const char* name;
    S spp, gaia;
    TransportError expected;
  };
  // Where both services have a channel the numbers differ, because the fake finds a connect's
  // scripted error by channel alone.
  const Case cases[] = {
      {"both connects refused as missing", S{std::optional<std::uint8_t>{1}, err(EHOSTDOWN)},
       S{std::optional<std::uint8_t>{2}, err(ETIMEDOUT)},
       TransportError::device_unreachable(prefix + err(ETIMEDOUT).text)},
      {"no SDP records", S{}, S{},
       TransportError::device_unreachable(prefix + "the device has no SDP record of the GAIA-legacy service")},
      {"SDP session to an absent headset", S{tamri::unexpected(err(EHOSTUNREACH)), {}},
       S{std::optional<std::uint8_t>{2}, err(ECONNREFUSED)}, TransportError::device_unreachable(prefix + err(ECONNREFUSED).text)},
      {"serial port fails otherwise, GAIA missing", S{std::optional<std::uint8_t>{1}, err(EACCES)}, S{},
       TransportError::connect_failed(prefix + "the device has no SDP record of the GAIA-legacy service")},
      {"no Bluetooth in the kernel", S{tamri::unexpected(err(EAFNOSUPPORT)), {}}, S{tamri::unexpected(err(EAFNOSUPPORT)), {}},
       TransportError::connect_failed(prefix + err(EAFNOSUPPORT).text)},
  };
  for (const auto& c : cases) {
    FakeRfcommPlatform platform;
    platform.services[RfcommService::SerialPort] = c.spp;
    platform.services[RfcommService::Gaia] = c.gaia;
    auto fd = rfcomm_connect("AA:BB:CC:DD:EE:FF", platform);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error(), c.expected) << c.name;
    EXPECT_EQ(platform.calls.front(), "sdp SPP") << c.name;
  }
}

TEST(RfcommConnect, BadAddressFailsBeforeAnyPlatformCall) {
  // The first id has no hex digit at all; the second has 13, one too many for 48 bits.
  for (const char* id : {"qrst:uvwx", "1:AA:BB:CC:DD:EE:FF"}) {
    FakeRfcommPlatform platform;
    auto fd = rfcomm_connect(id, platform);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error(), TransportError::connect_failed(std::string("bad device address: ") + id));
    EXPECT_TRUE(platform.calls.empty());
  }
}

}  // namespace
}  // namespace tamri::transport
