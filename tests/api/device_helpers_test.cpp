// Address text, model recognition, version order and the firmware gate.
#include <gtest/gtest.h>

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/device_helpers.h"
#include "dongle-protocol/dongle_id.h"
#include "protocol/features.h"

namespace tamri::api {
namespace {

// Accepts six groups of two hex digits parted by colons, in either case, and nothing before or
// after them.
TEST(DeviceHelpers, BluetoothAddressText) {
  using Bytes = std::array<std::uint8_t, 6>;
  EXPECT_EQ(parse_bt_address("AA:bb:0C:dd:EE:0f"), (Bytes{0xAA, 0xBB, 0x0C, 0xDD, 0xEE, 0x0F}));
  // All zeros is a valid address and must not be confused with a failed parse, which gives no
  // value.
  EXPECT_EQ(parse_bt_address("00:00:00:00:00:00"), (Bytes{}));
  for (std::string_view bad : {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:", "A:BB:CC:DD:EE:FF", "AA-BB-CC-DD-EE-FF",
                               " AA:BB:CC:DD:EE:FF", "GG:BB:CC:DD:EE:FF", "AABBCCDDEEFF", "", "AA:BB:CC:DD:EE:FFF",
                               "AA:BB:CC:DD:EEE:F", "dongle:AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE::F"})
    EXPECT_EQ(parse_bt_address(bad), std::nullopt) << bad;

  // Text read in lower case comes back in upper case with its leading zeros kept.
  const auto id = dongle_protocol::DongleId{*parse_bt_address("aa:bb:0c:dd:ee:0f")};
  EXPECT_EQ(dongle_protocol::format_bt_address(id), "AA:BB:0C:DD:EE:0F");
}

// A model name has to match as a whole once outer white space, the no-break space included, is
// trimmed; case is ignored.
TEST(DeviceHelpers, ModelNames) {
  const std::vector<std::pair<std::string, std::optional<HeadsetModel>>> model_names = {
      {" qmx40 ", HeadsetModel::Qmx40},   {"QMX70.2", HeadsetModel::Qmx702},
      {"\u00A0Qmx70.2\t", HeadsetModel::Qmx702}, {"QMX70.2X", std::nullopt},
      {"QMX 40", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& [name, model] : model_names) EXPECT_EQ(parse_headset_model(name), model) << name;

  // A Bluetooth name may have words before the model, but the model must be the last word: "My
  // QMX70.2" matches, while "QMX40 Pro" and "My-QMX40" do not.
  const std::vector<std::pair<std::string, std::optional<HeadsetModel>>> bt_names = {
      {"qmx70.2", HeadsetModel::Qmx702}, {"My QMX70.2", HeadsetModel::Qmx702}, {" My QMX40 ", HeadsetModel::Qmx40},
      {"QMX40 Pro", std::nullopt},       {"XQMX40", std::nullopt},             {"My-QMX40", std::nullopt},
      {"My  qmx40", HeadsetModel::Qmx40},
  };
  for (const auto& [name, model] : bt_names) EXPECT_EQ(model_from_bt_name(name), model) << name;

  EXPECT_EQ(headset_model_key(HeadsetModel::Qmx702), "qmx702");
}

// Versions compare number by number, so 3.10.0 is above 3.9.9. A part that is absent, empty, not a
// number or too large counts as 0, which makes 99999999999999999999.1 equal to 0.1.
TEST(DeviceHelpers, VersionOrderAndFirmwareGate) {
  EXPECT_EQ(compare_firmware_versions("3.3", "3.3.0"), std::strong_ordering::equal);
  EXPECT_EQ(compare_firmware_versions("3.10.0", "3.9.9"), std::strong_ordering::greater);
  EXPECT_EQ(compare_firmware_versions("3.3.x", "3.3.0"), std::strong_ordering::equal);
  EXPECT_EQ(compare_firmware_versions("+3.1", "3.1"), std::strong_ordering::equal);
  EXPECT_EQ(compare_firmware_versions("3..1", "3.0.1"), std::strong_ordering::equal);
  EXPECT_EQ(compare_firmware_versions("99999999999999999999.1", "0.1"), std::strong_ordering::equal);

  struct Case {
    HeadsetModel model;
    std::string firmware;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {HeadsetModel::Qmx40, "2.21.0", false}, {HeadsetModel::Qmx40, "2.20.9", true},
      {HeadsetModel::Qmx40, "2.100.0", false}, {HeadsetModel::Qmx40, "v2.20.9-rc1", true},
      {HeadsetModel::Qmx40, "build 7", false}, {HeadsetModel::Qmx702, "3.2.99.5", true},
      {HeadsetModel::Qmx702, "3.3.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(firmware_gate(c.model, c.firmware).blocked, c.blocked) << c.firmware;
  // The minimum is reported even when the firmware text holds no full version.
  EXPECT_EQ(firmware_gate(HeadsetModel::Qmx702, "1").minimum, "3.3.0");

  // Finds the first complete run of three numbers: a fourth is ignored, and the incomplete "1.2.x"
  // is skipped in favour of 44.5.66.
  EXPECT_EQ(protocol::find_dotted_version("v3.10.2-rc"), "3.10.2");
  EXPECT_EQ(protocol::find_dotted_version("1.2.3.4"), "1.2.3");
  EXPECT_EQ(protocol::find_dotted_version("1.2.x 44.5.66"), "44.5.66");
  EXPECT_EQ(protocol::find_dotted_version("1.2."), std::nullopt);
}

}  // namespace
}  // namespace tamri::api
