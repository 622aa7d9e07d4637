// Open dongle collections: the control and tunnel report links and the update
// collection. Their operations take no lock: each handle has one user at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/expected.h"
#include "dongle-hid/link_error.h"
#include "dongle-hid/raw_hid.h"

namespace tamri::dongle_hid {

inline constexpr std::size_t kLinkReportLength = 63;
inline constexpr std::size_t kDfuInputLength = 13;
inline constexpr std::uint8_t kControlInputId = 0x22;
inline constexpr std::uint8_t kTunnelInputId = 0x24;
inline constexpr std::uint8_t kDfuInputId = 6;

enum class LinkKind : bool { Control = false, Tunnel = true };

using Report = std::vector<std::uint8_t>;
using Wait = std::chrono::steady_clock::duration;

// A timed read's limit in milliseconds: seconds x 1000 + nanoseconds / 1,000,000,
// saturating at the largest 32-bit count.
int wait_millis(Wait wait);

// An open control or tunnel collection.
class HidLink {
 public:
  HidLink(std::unique_ptr<RawHidDevice> device, std::uint8_t input_id)
      : device_(std::move(device)), input_id_(input_id) {}

  // Writes the whole report (id first) unchanged; fewer bytes written than given is
  // Io "short HID write: {written} of {given}".
  tamri::expected<void, LinkError> write_link_report(std::span<const std::uint8_t> report);
  // The next report with the expected input id within `wait`, or none; reports with
  // other ids are dropped.
  tamri::expected<std::optional<Report>, LinkError> read_link_report(Wait wait);

 private:
  std::unique_ptr<RawHidDevice> device_;
  std::uint8_t input_id_;
};

// An open update collection.
class DfuDevice {
 public:
  explicit DfuDevice(std::unique_ptr<RawHidDevice> device) : device_(std::move(device)) {}

  tamri::expected<void, LinkError> send_dfu_feature(std::span<const std::uint8_t> report);
  // A short write is Io "short HID write: {written} of {given}": half a firmware packet
  // must never count as sent.
  tamri::expected<void, LinkError> write_dfu_output(std::span<const std::uint8_t> report);
  tamri::expected<std::optional<Report>, LinkError> read_dfu_input(Wait wait);

 private:
  std::unique_ptr<RawHidDevice> device_;
};

// Reads reports with `expected_id` first within one deadline (shared by both handles).
tamri::expected<std::optional<Report>, LinkError> read_expected_report(RawHidDevice& device, std::size_t length,
                                                                         std::uint8_t expected_id, Wait wait);

}  // namespace tamri::dongle_hid
