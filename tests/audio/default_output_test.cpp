/*
 * Checks how hardware_id_from_sink turns a sink's name and property map into one
 * backslash-separated id. A single table drives the test: each row gives a name and properties,
 * and the whole returned string is compared. The sinks are literals, so no sound server is
 * involved, and a new case needs only a new row.
 */
#include "audio/default_output.h"

#include <gtest/gtest.h>

namespace tamri::audio {
namespace {

TEST(DefaultOutputId, FromSinkProperties) {
  using Props = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    std::string sink;
    Props props;
    std::string want;
  };
  // Ids are brought to four lower-case hex digits: A12 becomes 0a12 and 0x4007 becomes 4007. One
  // unusable id, such as zz, drops the pair and gives usb\device. With no properties at all, the
  // address and the headset profile come from the sink name.
  const Row rows[] = {
      {"the dongle", "alsa_output.usb-Zorpel_Dongle-00.analog-stereo",
       {{"device.bus", "usb"}, {"device.vendor.id", "0a12"}, {"device.product.id", "4007"}}, "usb\\vid_0a12&pid_4007"},
      {"upper-case and short ids", "x", {{"device.bus", "usb"}, {"device.vendor.id", "A12"}, {"device.product.id", "0x4007"}},
       "usb\\vid_0a12&pid_4007"},
      {"USB without ids", "x", {{"device.bus", "usb"}}, "usb\\device"},
      {"USB with a bad id", "x", {{"device.bus", "usb"}, {"device.vendor.id", "zz"}, {"device.product.id", "1"}},
       "usb\\device"},
      {"PipeWire Bluetooth", "bluez_output.AA_BB_CC_DD_EE_FF.1",
       {{"device.bus", "bluetooth"}, {"api.bluez5.address", "AA:BB:CC:DD:EE:FF"}, {"api.bluez5.profile", "a2dp-sink"}},
       "bthenum\\aabbccddeeff"},
      {"PipeWire hands-free", "bluez_output.AA_BB_CC_DD_EE_FF.1",
       {{"api.bluez5.address", "AA:BB:CC:DD:EE:FF"}, {"api.bluez5.profile", "headset-head-unit"}},
       "bthhfenum\\aabbccddeeff"},
      {"PulseAudio Bluetooth", "bluez_sink.00_1A_7D_DA_71_13.a2dp_sink",
       {{"device.bus", "bluetooth"}, {"device.string", "00:1A:7D:DA:71:13"}, {"bluetooth.protocol", "a2dp_sink"}},
       "bthenum\\001a7dda7113"},
      {"PulseAudio headset by sink name only", "bluez_sink.00_1A_7D_DA_71_13.headset_head_unit", {},
       "bthhfenum\\001a7dda7113"},
      {"Bluetooth without an address", "bluez_sink.unknown", {{"device.bus", "bluetooth"}}, "bluetooth\\device"},
      {"a null sink", "one", {{"device.class", "abstract"}}, "output\\other"},
      {"a name holding markers is never passed on", "bthenum_vid_0a12&pid_4007", {{"device.bus", "pci"}},
       "output\\other"},
  };
  for (const auto& row : rows) {
    // Puts the row's name into a failure message, since the rows share one assertion.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hardware_id_from_sink(row.sink, row.props), row.want);
  }
}

}  // namespace
}  // namespace tamri::audio
