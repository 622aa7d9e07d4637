// The small raw HID interface under the dongle's HID access: a device list that can be
// refreshed and opened by path, and an open handle. Implemented over hidapi, over the
// test seam's folder, and by the simulated bus of the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/expected.h"
#include "dongle-hid/link_error.h"

namespace tamri::dongle_hid {

// One entry of the device list: one top-level collection (hidapi's own field names).
struct HidDeviceInfo {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;   // none: absent or not text
  std::optional<std::string> product_string;  // none: absent or not text
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = -1;
};

// An open collection. Errors are already mapped: refused empty data and the other
// handle failures the library names are Io with its text, everything else Disconnected.
class RawHidDevice {
 public:
  virtual ~RawHidDevice() = default;
  // Bytes written (may be fewer than given).
  virtual tamri::expected<std::size_t, LinkError> write(std::span<const std::uint8_t> report) = 0;
  // Bytes read; 0 when nothing came within `timeout_ms` (0: look once, do not wait).
  virtual tamri::expected<std::size_t, LinkError> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) = 0;
  virtual tamri::expected<std::size_t, LinkError> send_feature_report(std::span<const std::uint8_t> report) = 0;
  // The report descriptor, or none when it cannot be read.
  virtual std::optional<std::vector<std::uint8_t>> report_descriptor() = 0;
};

// A HID context: its own device list, rebuilt by refresh().
class RawHidContext {
 public:
  virtual ~RawHidContext() = default;
  // Rebuilds the device list; the library's error text on failure (the old list stays).
  virtual tamri::expected<void, std::string> refresh() = 0;
  virtual const std::vector<HidDeviceInfo>& devices() const = 0;
  // Opens a path of the list; the library's error text on failure.
  virtual tamri::expected<std::unique_ptr<RawHidDevice>, std::string> open(const std::string& path) = 0;
};

// Text of refused empty data, for every implementation alike.
inline constexpr const char* kEmptyDataText = "Invalid data: size can not be 0";

}  // namespace tamri::dongle_hid
