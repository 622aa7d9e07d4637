#include "dongle/upgrade/job.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "core/expected.h"
#include "dongle-dfu/failure_reason.h"
#include "dongle/commands.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "runtime/thread.h"
#include "runtime/timer.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::upgrade";
constexpr std::string_view kStart = "start_upgrade";
constexpr std::string_view kAbort = "abort_upgrade";
using logging::field;
using Clock = std::chrono::steady_clock;

// The keep-awake guard of a running upgrade. One still held when the supervisor is torn
// down without reaching its end (the runtime stopping) is ended on a thread of its own,
// so that no runtime thread waits for the keep-awake thread.
struct AwakeHolder {
  std::optional<KeepAwake> guard;
  std::optional<KeepAwake> take() {
    std::optional<KeepAwake> out = std::move(guard);
    guard.reset();
    return out;
  }
  AwakeHolder() = default;
  AwakeHolder(const AwakeHolder&) = delete;
  AwakeHolder& operator=(const AwakeHolder&) = delete;
  ~AwakeHolder() {
    if (!guard) return;
    // Refused a thread, the guard goes with the unrun work: here, waiting as it must.
    if (auto thread = runtime::start_thread("keep-awake-end", [held = take()]() mutable { held.reset(); }))
      thread->detach();
  }
};

// Runs `op` as a task of its own until it ends or the token is cancelled (then none: the
// task is aborted at its current wait). An op that died dies here too, so that the run
// ends as an internal fault.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_cancelled(upgrade::CancelToken cancel, boost::asio::awaitable<T> op) {
  runtime::Notify wake;
  cancel.subscribe(wake);
  auto done = std::make_shared<std::atomic<bool>>(false);
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto body = [](boost::asio::awaitable<T> inner, runtime::Notify wake_up,
                 std::shared_ptr<std::atomic<bool>> ended) -> boost::asio::awaitable<T> {
    struct Signal {
      runtime::Notify wake_up;
      std::shared_ptr<std::atomic<bool>> ended;
      ~Signal() {
        ended->store(true);
        wake_up.notify_one();
      }
    } signal{wake_up, ended};
    co_return co_await std::move(inner);
  };
  auto task = runtime::spawn(executor, body(std::move(op), wake, done));
  while (!done->load()) {
    if (cancel.cancelled()) {
      task.abort();
      co_return std::nullopt;
    }
    co_await wake.wait();
  }
  auto joined = co_await task.join();
  if (!joined) throw std::runtime_error(joined.error().detail);
  co_return std::optional<T>(std::move(*joined));
}
// The start command's error for a refused claim.
api::CommandError start_refusal(const UpgradeRefusal& refusal, const dongle_protocol::DongleId& id,
                                const std::string& text) {
  using Kind = UpgradeRefusal::Kind;
  switch (refusal.kind) {
    case Kind::Running: return api::command_error_with_address(kStart, "upgrade_running", refusal.running);
    case Kind::HeadsetUpdate: return api::command_error_with_text(kStart, "upgrade_running", "headset firmware update");
    case Kind::HeadsetConnected: return api::command_error_with_address(kStart, "dongle_headset_connected", id);
    case Kind::NotAttached: return api::command_error_with_text(kStart, "no_update_decision", text + " is not attached");
    case Kind::NoDecision: break;
  }
  return api::command_error_with_text(kStart, "no_update_decision", "last check of " + text + " was not \"update\"");
}
}  // namespace

void ProgressObserver::progress(std::uint32_t sent, std::uint32_t total) {
  const std::uint64_t percent = total == 0 ? 100 : std::uint64_t{sent} * 100 / total;
  {
    std::lock_guard lock(lock_);
    if (last_percent_ == percent) return;
    last_percent_ = percent;
  }
  events_->emit_dongle_event(event::UpgradeProgress{sent, total});
}

void ProgressObserver::phase(dongle_dfu::DfuPhase phase) {
  TLOG_INFO("upgrade phase", field("phase", dongle_dfu::phase_name(phase)));
  events_->emit_dongle_event(event::UpgradePhase{phase});
}

boost::asio::awaitable<expected<void, api::CommandError>> start_dongle_upgrade(std::shared_ptr<DongleService> service,
                                                                               std::string device_id) {
  const dongle_protocol::DongleId id = TAMRI_CO_TRY(parse_device_id(kStart, device_id, GivenText::AsGiven));
  const std::string text = format_bt_address(id);
  upgrade::CancelToken cancel;
  auto claimed = service->state().claim_upgrade(id, cancel, [&service] { return service->headset_busy(); });
  if (!claimed) co_return unexpected(start_refusal(claimed.error(), id, text));
  DongleUpdatePlan plan = std::move(*claimed);
  TLOG_INFO("upgrade started", field("device_id", text), field("version", plan.release.version),
            field("path", plan.package.path), field("source", firmware::to_string(plan.source)));
  service->events->emit_dongle_event(event::UpgradeState{event::UpgradeStateKind::Running, std::nullopt});
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(executor, supervise_dongle_upgrade(service, id, std::move(plan), cancel));
  co_return expected<void, api::CommandError>{};
}

expected<void, api::CommandError> abort_dongle_upgrade(DongleService& service) {
  const auto running = service.state().running_upgrade();
  if (!running) return unexpected(api::log_command_failure(kAbort, "no_upgrade_running"));
  TLOG_INFO("upgrade cancel requested", field("device_id", format_bt_address(running->id)));
  running->cancel.cancel();
  return {};
}

boost::asio::awaitable<void> supervise_dongle_upgrade(std::shared_ptr<DongleService> service,
                                                      dongle_protocol::DongleId id, DongleUpdatePlan plan,
                                                      upgrade::CancelToken cancel) {
  const std::string text = format_bt_address(id);
  const std::string version = plan.release.version;
  AwakeHolder awake;
  awake.guard.emplace(keep_awake_thread(service->power ? service->power() : std::make_shared<LogindSleepInhibitor>()));
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto run = runtime::spawn(executor, run_dongle_upgrade(service, id, std::move(plan), cancel));
  auto joined = co_await run.join();
  expected<void, std::string> result = expected<void, std::string>{};
  if (!joined) {
    TLOG_ERROR("upgrade task panicked", field("error", joined.error().detail));
    result = unexpected(std::string("internal_error"));
  } else {
    result = std::move(*joined);
  }
  // Ending the guard waits for its thread, which may still be inside its logind call:
  // the wait runs on a blocking worker, not on the runtime's thread, unless no worker is
  // to be had. Then it is ended here, so that the upgrade still ends and is reported.
  auto guard = std::make_shared<std::optional<KeepAwake>>(awake.take());
  co_await runtime::run_blocking([guard] { guard->reset(); }, [guard](std::error_code) { guard->reset(); });
  service->state().end_upgrade(id);
  if (result) {
    TLOG_INFO("upgrade completed", field("device_id", text), field("version", version));
    service->events->emit_dongle_event(event::UpgradeState{event::UpgradeStateKind::Completed, std::nullopt});
  } else {
    TLOG_WARN("upgrade failed", field("device_id", text), field("reason", result.error()));
    service->events->emit_dongle_event(event::UpgradeState{event::UpgradeStateKind::Failed, result.error()});
  }
}

namespace {

// The transfer proper; the driver's failure as its reason text.
boost::asio::awaitable<expected<void, std::string>> transfer_image(std::shared_ptr<DongleService> service,
                                                                   std::shared_ptr<DfuOpener> opener,
                                                                   dongle_protocol::DongleId id, upgrade::Image image,
                                                                   upgrade::CancelToken cancel) {
  auto observer = std::make_shared<ProgressObserver>(service->events);
  auto driven = co_await upgrade::upgrade_dongle_firmware(std::move(opener), std::move(image), std::move(observer),
                                                          std::move(cancel), id, service->driver_options);
  if (driven) co_return expected<void, std::string>{};
  const std::string reason = dongle_dfu::upgrade_failure_reason(driven.error());
  TLOG_WARN("driver failed", field("device_id", format_bt_address(id)), field("reason", reason));
  co_return unexpected(reason);
}

// Once the dongle is back on the bus, its version must be the release's.
boost::asio::awaitable<expected<void, std::string>> read_back_version(std::shared_ptr<DongleService> service,
                                                                      std::shared_ptr<DfuOpener> opener,
                                                                      dongle_protocol::DongleId id,
                                                                      std::string release) {
  using R = expected<void, std::string>;
  const auto expected_version = firmware::parse_firmware_version(release);
  if (!expected_version) co_return R(unexpected(std::string("readback_mismatch")));
  const auto deadline = Clock::now() + service->readback_limit;
  for (;;) {
    const auto listed = co_await refresh_hid_devices(service);
    const bool present = std::any_of(listed.begin(), listed.end(), [&](const AttachedDongle& d) { return d.id == id; });
    if (present) {
      auto read = co_await query_dongle_version(opener, id, service->version_wait);
      if (read) {
        if (read->major == expected_version->major && read->minor == expected_version->minor) co_return R{};
        TLOG_WARN("readback version differs", field("device_id", format_bt_address(id)), field("expected", release),
                  field("major", read->major), field("minor", read->minor));
        co_return R(unexpected(std::string("readback_mismatch")));
      }
    }
    if (Clock::now() >= deadline) co_return R(unexpected(std::string("readback_unavailable")));
    co_await runtime::sleep_for(service->readback_pause);
  }
}

}  // namespace

boost::asio::awaitable<expected<void, std::string>> run_dongle_upgrade(std::shared_ptr<DongleService> service,
                                                                       dongle_protocol::DongleId id,
                                                                       DongleUpdatePlan plan,
                                                                       upgrade::CancelToken cancel) {
  using R = expected<void, std::string>;
  const auto aborted = [] { return R(unexpected(std::string("user_aborted"))); };
  service->events->emit_dongle_event(event::UpgradePhase{event::Phase::Preparing});

  auto fetched = co_await unless_cancelled(cancel, fetch_dongle_image(service->firmware_source, plan));
  if (!fetched || cancel.cancelled()) co_return aborted();
  auto image = TAMRI_CO_TRY(std::move(*fetched));

  auto held = co_await unless_cancelled(cancel, service->hold_hid());
  if (!held || cancel.cancelled()) co_return aborted();

  // The watcher reads the dongle's target through a temporary tunnel under the dongle's
  // open lock, from before it opens the tunnel collection until it has closed it. A read
  // that began before this update was recorded ends before the update talks to the dongle;
  // later ones see the update and send nothing.
  auto read_ended = co_await unless_cancelled(cancel, service->tunnels->dongle_registry_get(id)->lock());
  if (!read_ended || cancel.cancelled()) co_return aborted();
  read_ended.reset();

  co_await close_control_session(service, id);

  auto opener = service->hid->dfu_opener();
  TAMRI_CO_TRY(co_await transfer_image(service, opener, id, image.bytes, cancel));
  co_return co_await read_back_version(service, opener, id, plan.release.version);
}

}  // namespace tamri::dongle
