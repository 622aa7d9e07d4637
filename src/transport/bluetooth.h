// Bluetooth headset links: the device address, the RFCOMM connect (an SDP lookup, then
// an RFCOMM socket) through a small platform interface, and opening a headset link.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "platform/unique_fd.h"
#include "transport/headset_link.h"
#include "transport/transport_error.h"

namespace tamri::transport {

// A Bluetooth device address: 48 bits in the low bits.
using BtAddress = std::uint64_t;

// The id's hexadecimal digits, every other character dropped, read as one number: so
// "AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff" and "aabbccddeeff" are one address.
// ConnectFailed "bad device address: " + the id when it holds no digit or the value is
// wider than 48 bits.
tamri::expected<BtAddress, TransportError> parse_device_address(std::string_view device_id);

// "AA:BB:CC:DD:EE:FF", as BlueZ writes addresses.
std::string format_bt_address(BtAddress address);

// A failed system call: its errno and the text "message (errno N)"; a D-Bus failure
// carries "message (error name)" and code 0.
struct PlatformError {
  int code = 0;
  std::string text;

  static PlatformError from_errno(int code);
  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// The headset's two RFCOMM services, tried in this order.
enum class RfcommService : std::uint8_t {
  SerialPort,  // UUID16 0x1101
  Gaia,        // 00001107-D102-11E1-9B23-00025B00A5A5
};

// What the RFCOMM connect needs of the system; blocking calls, run on the blocking pool.
class RfcommPlatform {
 public:
  virtual ~RfcommPlatform() = default;
  // The RFCOMM channel named by the device's SDP record of the service; none when the
  // device has no such record.
  virtual tamri::expected<std::optional<std::uint8_t>, PlatformError> find_channel(BtAddress address,
                                                                                   RfcommService service) = 0;
  // A stream socket connected to the channel, encrypted (BT_SECURITY_MEDIUM).
  virtual tamri::expected<platform::UniqueFd, PlatformError> connect(BtAddress address, std::uint8_t channel) = 0;
};

// The kernel's SDP client (libbluetooth) and RFCOMM sockets.
std::shared_ptr<RfcommPlatform> kernel_rfcomm_platform();
// The platform the program's connects use.
std::shared_ptr<RfcommPlatform> default_rfcomm_platform();

// Blocking: the serial-port service first, the GAIA service only when it fails; the
// connected socket. Both failing gives "RFCOMM connect failed (SPP + GAIA-legacy): " +
// the second failure's text, DeviceUnreachable when both services were missing (no SDP
// record, or the connect failed with EHOSTDOWN, EHOSTUNREACH, ETIMEDOUT or
// ECONNREFUSED), ConnectFailed otherwise.
tamri::expected<platform::UniqueFd, TransportError> rfcomm_connect(std::string_view device_id, RfcommPlatform& platform);
tamri::expected<platform::UniqueFd, TransportError> rfcomm_connect(std::string_view device_id);

// Connects on the blocking pool and wraps the socket in a link. A caller that gives up
// leaves the connect to finish; its socket is then closed.
boost::asio::awaitable<tamri::expected<OpenedLink, TransportError>> open_bluetooth_link(
    std::string device_id, std::shared_ptr<RfcommPlatform> platform = default_rfcomm_platform());

}  // namespace tamri::transport
