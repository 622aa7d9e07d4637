/*
 * Writes reports to an open HID handle and reads back those with a wanted report id. Both handle
 * classes pass their written counts through check_written, which turns a short count into an Io
 * error, and both read through read_expected_report with their own length and id. TAMRI_TRY hands
 * a device error straight to the caller, so an empty optional means only that no wanted report
 * came in time.
 */
#include "dongle-hid/link.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/expected.h"

namespace tamri::dongle_hid {

namespace {

tamri::expected<void, LinkError> check_written(tamri::expected<std::size_t, LinkError> written, std::size_t given) {
  const std::size_t count = TAMRI_TRY(std::move(written));
  if (count < given) return tamri::unexpected(LinkError::io(fmt::format("short HID write: {} of {}", count, given)));
  return {};
}

}  // namespace

int wait_millis(Wait wait) {
  using namespace std::chrono;
  // Zero or less means one look without waiting. Fractions are cut off: 1.9 ms gives 1 and 0.4 ms
  // gives 0.
  if (wait <= Wait::zero()) return 0;
  const auto secs = duration_cast<seconds>(wait);
  const auto nanos = duration_cast<nanoseconds>(wait - secs).count();
  const long double ms = static_cast<long double>(secs.count()) * 1000 + static_cast<long double>(nanos / 1'000'000);
  constexpr int cap = std::numeric_limits<int>::max();
  return ms >= cap ? cap : static_cast<int>(ms);
}

tamri::expected<std::optional<Report>, LinkError> read_expected_report(RawHidDevice& device, std::size_t length,
                                                                         std::uint8_t expected_id, Wait wait) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so a stream of reports with other ids cannot stretch the wait.
  const auto deadline = Clock::now() + wait;
  Report buffer(length);
  Wait left = wait;
  for (;;) {
    const std::size_t n = TAMRI_TRY(device.read_timeout(buffer, wait_millis(left)));
    if (n == 0) return std::optional<Report>{};
    // Only the n bytes just read are copied out; the rest of the buffer may still hold a longer
    // report dropped earlier.
    if (buffer[0] == expected_id) return std::optional<Report>(Report(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    const auto now = Clock::now();
    if (now >= deadline) return std::optional<Report>{};
    left = deadline - now;
  }
}

tamri::expected<void, LinkError> HidLink::write_link_report(std::span<const std::uint8_t> report) {
  return check_written(device_->write(report), report.size());
}

tamri::expected<std::optional<Report>, LinkError> HidLink::read_link_report(Wait wait) {
  return read_expected_report(*device_, kLinkReportLength, input_id_, wait);
}

tamri::expected<void, LinkError> DfuDevice::send_dfu_feature(std::span<const std::uint8_t> report) {
  TAMRI_TRY(device_->send_feature_report(report));
  return {};
}

tamri::expected<void, LinkError> DfuDevice::write_dfu_output(std::span<const std::uint8_t> report) {
  return check_written(device_->write(report), report.size());
}

tamri::expected<std::optional<Report>, LinkError> DfuDevice::read_dfu_input(Wait wait) {
  return read_expected_report(*device_, kDfuInputLength, kDfuInputId, wait);
}

}  // namespace tamri::dongle_hid
