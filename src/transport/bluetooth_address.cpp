// Device addresses and platform error texts of the Bluetooth transport.
#include <cstring>

#include <fmt/format.h>

#include "core/digits.h"
#include "transport/bluetooth.h"

namespace tamri::transport {

tamri::expected<BtAddress, TransportError> parse_device_address(std::string_view device_id) {
  BtAddress value = 0;
  bool any = false;
  for (char c : device_id) {
    const int d = hex_digit_value(c);
    if (d < 0) continue;
    any = true;
    // An address has 48 bits: a wider value would name some other device.
    if (value >> 44 != 0) return tamri::unexpected(TransportError::connect_failed("bad device address: " + std::string(device_id)));
    value = value << 4 | static_cast<BtAddress>(d);
  }
  if (!any) return tamri::unexpected(TransportError::connect_failed("bad device address: " + std::string(device_id)));
  return value;
}

std::string format_bt_address(BtAddress address) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", (address >> 40) & 0xFF, (address >> 32) & 0xFF,
                     (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

PlatformError PlatformError::from_errno(int code) {
  char buffer[256];
  // The GNU strerror_r, which may answer a static text instead of filling the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return PlatformError{code, fmt::format("{} (errno {})", message, code)};
}

}  // namespace tamri::transport
