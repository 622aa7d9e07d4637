/*
 * Performs one firmware version exchange with a dongle and hands the result back to the awaiting
 * coroutine. The update driver does the transport work and passes its inputs to a local version
 * machine through a callback. When the run ends, its outcome becomes either a readback or a
 * failure, and that one result is logged before it is returned.
 */
#include "dongle/upgrade/version_query.h"

#include "core/utf8.h"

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

}  // namespace

boost::asio::awaitable<expected<DongleVersionReadback, dfu::UpgradeFailure>> query_dongle_version(
    std::shared_ptr<dongle_hid::DfuOpener> opener, dongle_protocol::DongleId id,
    std::chrono::steady_clock::duration wait) {
  upgrade::DriverOptions options;
  options.io_timeout = wait;
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  upgrade::DfuDriver driver(std::move(opener), id, nullptr, nullptr, upgrade::CancelToken{}, options, executor);
  dfu::VersionQueryMachine machine;
  // The callback holds the machine by reference. That works because the machine lives in this
  // coroutine's frame, which stays alive until the awaited run has ended.
  auto outcome = co_await driver.run(
      [&machine](const dfu::DongleDfuInput& input) { return dfu::step_version_query(machine, input); });
  // The result starts as a failure, so a run that succeeds without carrying a version is reported
  // as "unexpected_outcome" and not as version 0.0.
  expected<DongleVersionReadback, dfu::UpgradeFailure> result =
      unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"unexpected_outcome"}));
  if (!outcome) {
    result = unexpected(outcome.error());
  } else if (outcome->version) {
    const auto& v = *outcome->version;
    result = DongleVersionReadback{v.major, v.minor, v.ps_config, utf8_lossy(v.extra)};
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
