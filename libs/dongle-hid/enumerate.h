// Finding the maker's dongles in a HID device list: the update collection of each, its
// serial and the address derived from it, and its control and tunnel siblings, each
// with its report layout checked. `DongleHid` opens their collections.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "dongle-hid/link.h"
#include "dongle-hid/raw_hid.h"
#include "dongle-protocol/dongle_id.h"

namespace tamri::dongle_hid {

using dongle_protocol::DongleId;

inline constexpr std::uint16_t kDongleVendorId = 0x0A12;
inline constexpr std::uint16_t kDongleProductId = 0x4007;
inline constexpr std::uint16_t kDongleUsagePage = 0xFF00;
inline constexpr std::uint16_t kUpdateUsage = 0x0001;
inline constexpr std::uint16_t kControlUsage = 0x0004;
inline constexpr std::uint16_t kTunnelUsage = 0x0005;
inline constexpr std::size_t kDescriptorBuffer = 4096;

// The last 12 characters of the serial, read from the last towards the first, as the
// address (0123456789AB gives BA:98:76:54:32:10); none unless the serial is ASCII, at
// least 12 characters long and ends in 12 hex digits.
std::optional<DongleId> parse_dongle_serial(std::string_view serial);

enum class SkipReason : std::uint8_t { CannotOpen, NoDescriptor, WrongReportLayout, NoSerial, SerialWithoutAddress };
std::string_view to_string(SkipReason reason);  // the variant name

struct EnumeratedDongle {
  std::string serial;
  std::optional<std::string> product;
  std::string update_path;
  std::optional<std::string> control_path;
  std::optional<std::string> tunnel_path;
  DongleId id;
};

// Walks the context's current list (no refresh) in its order. Each skipped update
// collection is logged at DEBUG "dongle DFU collection skipped" (reason, serial, path).
std::vector<EnumeratedDongle> enumerate_dongle_collections(RawHidContext& context);

// Opens update collections by dongle; the HID backend hands it to the update code.
class DfuOpener {
 public:
  virtual ~DfuOpener() = default;
  virtual tamri::expected<DfuDevice, LinkError> open_dongle_collection(const DongleId& id) = 0;
};

// The HID context through which every collection is opened, behind the HID lock: one
// open at a time across the process, each refreshing the device list first.
class DongleHid : public DfuOpener {
 public:
  // Builds the first device list; the library's error text when that fails.
  static tamri::expected<std::shared_ptr<DongleHid>, std::string> create(std::unique_ptr<RawHidContext> context);

  tamri::expected<HidLink, LinkError> open_hid_path(const DongleId& id, LinkKind kind);
  tamri::expected<DfuDevice, LinkError> open_dongle_collection(const DongleId& id) override;

  explicit DongleHid(std::unique_ptr<RawHidContext> context) : context_(std::move(context)) {}

 private:
  tamri::expected<EnumeratedDongle, LinkError> find(const DongleId& id);

  std::mutex lock_;
  std::unique_ptr<RawHidContext> context_;
};

}  // namespace tamri::dongle_hid
