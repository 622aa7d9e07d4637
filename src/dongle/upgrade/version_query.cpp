#include "dongle/upgrade/version_query.h"

#include "dongle-dfu/failure_reason.h"
#include "dongle-dfu/hid_report.h"
#include "dongle-dfu/version_machine.h"
#include <boost/asio/this_coro.hpp>
#include "dongle/upgrade/driver.h"
#include "logging/log.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::service";
using logging::field;
namespace dfu = dongle_dfu;

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    i += len;
  }
  return out;
}

}  // namespace

boost::asio::awaitable<expected<DongleVersionReadback, dfu::UpgradeFailure>> query_dongle_version(
    std::shared_ptr<dongle_hid::DfuOpener> opener, DongleId id, std::chrono::steady_clock::duration wait) {
  upgrade::DriverOptions options;
  options.io_timeout = wait;
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto io = upgrade::init_driver_io(std::move(opener), id, nullptr, nullptr, upgrade::CancelToken{}, options,
                                    executor);
  dfu::VersionQueryMachine machine;
  auto outcome = co_await upgrade::run_driver_loop(
      io, [&machine](const dfu::DongleDfuInput& input) { return dfu::step_version_query(machine, input); });
  expected<DongleVersionReadback, dfu::UpgradeFailure> result =
      unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"unexpected_outcome"}));
  if (!outcome) {
    result = unexpected(outcome.error());
  } else if (outcome->version) {
    const auto& v = *outcome->version;
    result = DongleVersionReadback{v.major, v.minor, v.ps_config, lossy_utf8(v.extra)};
  }
  const std::string device_id = format_bt_address(id);
  if (result)
    TLOG_INFO("dongle firmware version", field("device_id", device_id), field("major", result->major),
              field("minor", result->minor), field("ps_config", result->ps_config), field("variant", result->variant));
  else
    TLOG_WARN("dongle version query failed", field("device_id", device_id),
              field("error", dfu::upgrade_failure_reason(result.error())));
  co_return result;
}

}  // namespace tamri::dongle
