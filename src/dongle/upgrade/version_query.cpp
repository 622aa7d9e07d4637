#include "dongle/upgrade/version_query.h"

#include "dongle-dfu/failure_reason.h"
#include "dongle-dfu/hid_report.h"
#include "dongle-dfu/version_machine.h"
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

boost::asio::awaitable<expected<DongleVersionReadback, dfu::UpgradeFailure>> run_query(upgrade::DfuIo& io) {
  dfu::VersionQueryMachine machine;
  io.inputs.push_back(dfu::input::Start{});
  for (;;) {
    while (!io.inputs.empty() && !io.failure && !io.version) {
      auto input = std::move(io.inputs.front());
      io.inputs.pop_front();
      const auto actions = dfu::step_version_query(machine, input);
      co_await upgrade::run_driver_actions(io, actions);
    }
    if (io.failure) break;
    if (io.version) {
      const auto& v = *io.version;
      co_return DongleVersionReadback{v.major, v.minor, v.ps_config, lossy_utf8(v.extra)};
    }
    if (machine.state == dfu::VersionState::Done) break;
    auto report = co_await upgrade::read_next_report(io);
    if (!report) {
      io.failure = dfu::failure::Link{report.error()};
      break;
    }
    if (!*report) {
      io.failure = dfu::failure::Link{dongle_hid::LinkError{dongle_hid::LinkError::Kind::Timeout, {}}};
      break;
    }
    auto packet = dfu::parse_vmu_input_report(**report);
    if (!packet) {
      io.failure = packet.error();
      break;
    }
    upgrade::reset_io_deadline(io);
    io.inputs.push_back(dfu::input::Packet{std::move(*packet)});
  }
  co_await upgrade::send_closing_request(io);
  if (io.failure) co_return unexpected(*io.failure);
  co_return unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"unexpected_outcome"}));
}
}  // namespace

boost::asio::awaitable<expected<DongleVersionReadback, dfu::UpgradeFailure>> query_dongle_version(
    std::shared_ptr<dongle_hid::DfuOpener> opener, DongleId id, std::chrono::steady_clock::duration wait) {
  auto io = upgrade::init_driver_io(std::move(opener), id, wait);
  auto result = co_await run_query(io);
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
