#include "dongle/upgrade/driver.h"

#include <array>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "dongle-dfu/hid_report.h"
#include "dongle-dfu/upgrade_machine.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"

namespace tamri::dongle::upgrade {

namespace dfu = dongle_dfu;
using dongle_hid::DfuDevice;
using dongle_hid::LinkError;
using dongle_hid::Report;

struct HidJob {
  std::mutex lock;
  bool done = false;
  bool panicked = false;
  bool is_read = false;
  std::unique_ptr<DfuDevice> device;
  ReadResult result = std::optional<Report>{};
};

namespace {
constexpr std::uint8_t kFeatureReportId = 3;
// Data byte 0 of every feature request; the request code follows it.
constexpr std::uint8_t kFeatureRequestTag = 0x01;
constexpr std::uint8_t kStatusRequest = 0x02;
constexpr std::uint8_t kClosingRequest = 0x07;
constexpr int kStaleReads = 32;
constexpr std::uint8_t kSyncCfm = 20;
constexpr std::uint8_t kData = 4;
constexpr std::uint8_t kAbortReq = 7;
const char* const kPanicked = "HID call panicked";

using Outcome = DriverOutcome;
Outcome failed(dfu::UpgradeFailure f) { return unexpected(std::move(f)); }
Outcome link_failed(LinkError e) { return unexpected(dfu::UpgradeFailure(dfu::failure::Link{std::move(e)})); }
Outcome protocol_failed(std::string code) { return unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{std::move(code)})); }

std::array<std::uint8_t, dongle_hid::kDfuFeatureLength> feature_request(std::uint8_t code) {
  std::array<std::uint8_t, dongle_hid::kDfuFeatureLength> report{};
  report[0] = kFeatureReportId;
  report[1] = kFeatureRequestTag;
  report[2] = code;
  return report;
}

using Work = std::function<ReadResult(std::unique_ptr<DfuDevice>&)>;

// Hands the collection (possibly none, for an open) to a job on the blocking pool.
std::shared_ptr<HidJob> start_job(DfuIo& io, std::unique_ptr<DfuDevice> device, bool is_read, Work work) {
  auto job = std::make_shared<HidJob>();
  job->is_read = is_read;
  job->device = std::move(device);
  auto wake = io.wake;
  boost::asio::post(runtime::detail::blocking_pool(io.executor).executor(), [job, wake, work = std::move(work)] {
    ReadResult result = std::optional<Report>{};
    bool panicked = false;
    try {
      result = work(job->device);
    } catch (...) {
      panicked = true;
      job->device.reset();
    }
    {
      std::lock_guard lock(job->lock);
      job->done = true;
      job->panicked = panicked;
      job->result = std::move(result);
    }
    wake.notify_one();
  });
  return job;
}

bool job_done(HidJob& job) {
  std::lock_guard lock(job.lock);
  return job.done;
}

boost::asio::awaitable<void> await_job(DfuIo& io, HidJob& job) {
  while (!job_done(job)) co_await io.wake.wait();
  // Whoever else waited on the wake-up checks its own source again.
  io.wake.notify_one();
}

// Runs one call on the collection and puts it back; a panic leaves the slot empty.
boost::asio::awaitable<ReadResult> hid_call(DfuIo& io, std::unique_ptr<DfuDevice> device, Work work) {
  auto job = start_job(io, std::move(device), false, std::move(work));
  io.busy = job;
  co_await await_job(io, *job);
  io.busy.reset();
  if (job->panicked) co_return unexpected(LinkError::io(kPanicked));
  io.idle = std::move(job->device);
  co_return std::move(job->result);
}

// A finished read job: its collection back to idle, its result (a panic: an Io error).
ReadResult collect_read(DfuIo& io) {
  auto job = std::move(io.busy);
  if (job->panicked) return unexpected(LinkError::io(kPanicked));
  io.idle = std::move(job->device);
  return std::move(job->result);
}

void start_read(DfuIo& io) {
  const auto slice = io.options.read_slice;
  io.busy = start_job(io, std::move(io.idle), true,
                      [slice](std::unique_ptr<DfuDevice>& d) { return d->read_dfu_input(slice); });
}

bool read_found_something(const ReadResult& r) { return !r || r->has_value(); }

// A report (or read error) if one is ready now; starts a read when none runs.
std::optional<ReadResult> poll_report(DfuIo& io) {
  if (io.pending) return std::exchange(io.pending, std::nullopt);
  if (io.busy) {
    if (!job_done(*io.busy)) return std::nullopt;
    auto r = collect_read(io);
    if (read_found_something(r)) return r;
    io.read_after = Clock::now() + io.options.read_pause;
    return std::nullopt;
  }
  if (io.idle && Clock::now() >= io.read_after) start_read(io);
  return std::nullopt;
}

// When poll_report wants to be asked again at the latest.
std::optional<Clock::time_point> report_wake(const DfuIo& io) {
  if (!io.busy && io.idle && !io.pending) return io.read_after;
  return std::nullopt;
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

boost::asio::awaitable<std::optional<Outcome>> query_status(DfuIo& io) {
  if (!io.idle && !io.busy) {
    auto opened = co_await reopen_collection(io);
    if (!opened) co_return link_failed(opened.error());
  }
  auto device = co_await take_collection(io);
  if (!device) co_return link_failed(LinkError::disconnected());
  Work work0 = [](std::unique_ptr<DfuDevice>& d) -> ReadResult {
    for (int i = 0; i < kStaleReads; ++i) {
      auto stale = d->read_dfu_input(Clock::duration::zero());
      if (!stale) return unexpected(stale.error());
      if (!*stale) break;
    }
    return std::optional<Report>{};
  };
  auto flushed = co_await hid_call(io, std::move(device), std::move(work0));
  if (!flushed) co_return link_failed(flushed.error());
  io.pending.reset();
  device = co_await take_collection(io);
  if (!device) co_return link_failed(LinkError::disconnected());
  Work work1 = [](std::unique_ptr<DfuDevice>& d) -> ReadResult {
    auto request = feature_request(kStatusRequest);
    auto r = d->send_dfu_feature(request);
    if (!r) return unexpected(r.error());
    return std::optional<Report>{};
  };
  auto sent = co_await hid_call(io, std::move(device), std::move(work1));
  if (!sent) {
    const auto& e = sent.error();
    co_return link_failed(e.kind == LinkError::Kind::Io ? e : LinkError::io(dongle_hid::link_error_debug(e)));
  }
  auto report = co_await read_next_report(io, Clock::now() + io.options.status_wait);
  if (!report) co_return link_failed(report.error());
  if (!*report) co_return link_failed(LinkError::timeout());
  auto content = dfu::parse_status_report(**report);
  if (!content) co_return protocol_failed("malformed_packet");
  reset_io_deadline(io);
  io.events.push_back(dfu::status_input(*content));
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<Outcome>> send_vmu(DfuIo& io, const dfu::VmuPacket& packet) {
  auto report = dfu::encode_vmu_output_report(packet);
  if (!report) co_return failed(report.error());
  auto device = co_await take_collection(io);
  if (!device) co_return link_failed(LinkError::disconnected());
  const auto bytes = *report;
  Work work2 = [bytes](std::unique_ptr<DfuDevice>& d) -> ReadResult {
    auto r = d->write_dfu_output(bytes);
    if (!r) return unexpected(r.error());
    return std::optional<Report>{};
  };
  auto written = co_await hid_call(io, std::move(device), std::move(work2));
  if (!written) {
    const auto& e = written.error();
    co_return link_failed(e.kind == LinkError::Kind::Io ? e : LinkError::io(dongle_hid::link_error_debug(e)));
  }
  if (packet.opcode == kData && !packet.payload.empty() && packet.payload[0] == 1)
    io.events.push_back(dfu::input::LastDataWritten{});
  if (packet.opcode == kAbortReq && !io.abort_requested) {
    io.abort_requested = true;
    io.io_deadline = Clock::now() + io.options.abort_wait;
  }
  co_return std::nullopt;
}

}  // namespace

DfuIo init_driver_io(std::shared_ptr<dongle_hid::DfuOpener> opener, DongleId id, Image image,
                     std::shared_ptr<UpgradeObserver> observer, CancelToken cancel, DriverOptions options,
                     runtime::Executor executor) {
  DfuIo io;
  io.opener = std::move(opener);
  io.id = id;
  io.io_timeout = options.io_timeout;
  io.io_deadline = Clock::now() + options.io_timeout;
  io.image = std::move(image);
  io.observer = std::move(observer);
  io.cancel = std::move(cancel);
  io.options = options;
  io.executor = std::move(executor);
  io.cancel.subscribe(io.wake);
  return io;
}

void reset_io_deadline(DfuIo& io) {
  if (!io.abort_requested) io.io_deadline = Clock::now() + io.io_timeout;
}

boost::asio::awaitable<std::unique_ptr<DfuDevice>> take_collection(DfuIo& io) {
  if (io.busy) {
    auto job = io.busy;
    co_await await_job(io, *job);
    io.busy.reset();
    if (job->panicked) co_return nullptr;
    if (job->is_read && read_found_something(job->result)) io.pending = std::move(job->result);
    co_return std::move(job->device);
  }
  co_return std::move(io.idle);
}

boost::asio::awaitable<void> close_collection(DfuIo& io) {
  auto device = co_await take_collection(io);
  device.reset();
  io.pending.reset();
}

boost::asio::awaitable<expected<void, LinkError>> reopen_collection(DfuIo& io) {
  co_await close_collection(io);
  auto opener = io.opener;
  const auto id = io.id;
  Work work3 = [opener, id](std::unique_ptr<DfuDevice>& d) -> ReadResult {
    auto device = opener->open_dongle_collection(id);
    if (!device) return unexpected(device.error());
    d = std::make_unique<DfuDevice>(std::move(*device));
    return std::optional<Report>{};
  };
  std::unique_ptr<DfuDevice> none;
  auto opened = co_await hid_call(io, std::move(none), std::move(work3));
  if (!opened) {
    io.idle.reset();
    co_return unexpected(opened.error());
  }
  co_return expected<void, LinkError>{};
}

boost::asio::awaitable<void> send_closing_request(DfuIo& io) {
  auto device = co_await take_collection(io);
  if (device) {
    Work work4 = [](std::unique_ptr<DfuDevice>& d) -> ReadResult {
      auto request = feature_request(kClosingRequest);
      (void)d->send_dfu_feature(request);
      return std::optional<Report>{};
    };
    (void)co_await hid_call(io, std::move(device), std::move(work4));
    io.idle.reset();
  }
  io.pending.reset();
}

boost::asio::awaitable<ReadResult> read_next_report(DfuIo& io, Clock::time_point limit) {
  for (;;) {
    if (auto r = poll_report(io)) co_return std::move(*r);
    if (!io.busy && !io.idle) {
      // Nothing to read from: only the limit ends the wait.
      if (!co_await io.wake.wait_until(limit)) co_return std::optional<Report>{};
      continue;
    }
    if (Clock::now() >= limit) co_return std::optional<Report>{};
    (void)co_await io.wake.wait_until(earliest(limit, report_wake(io)));
  }
}

boost::asio::awaitable<std::optional<Outcome>> run_driver_actions(const dfu::DfuActions& actions, DfuIo& io) {
  for (const auto& action : actions) {
    std::optional<Outcome> outcome;
    if (std::holds_alternative<dfu::action::QueryStatus>(action)) {
      outcome = co_await query_status(io);
    } else if (std::holds_alternative<dfu::action::CloseLink>(action)) {
      co_await send_closing_request(io);
    } else if (const auto* send = std::get_if<dfu::action::SendVmu>(&action)) {
      outcome = co_await send_vmu(io, send->packet);
    } else if (const auto* read = std::get_if<dfu::action::ReadImage>(&action)) {
      const std::uint64_t end = std::uint64_t{read->offset} + read->length;
      const std::size_t size = io.image ? io.image->size() : 0;
      if (end > size) {
        outcome = protocol_failed("file_range_out_of_bounds");
      } else {
        const auto first = io.image->begin() + read->offset;
        io.events.push_back(dfu::input::ImageBytes{end == size, read->offset,
                                                   std::vector<std::uint8_t>(first, first + read->length)});
      }
    } else if (const auto* arm = std::get_if<dfu::action::ArmTimer>(&action)) {
      io.timer = Clock::now() + std::chrono::milliseconds(arm->delay_ms);
    } else if (const auto* progress = std::get_if<dfu::action::Progress>(&action)) {
      if (io.observer) io.observer->progress(progress->sent, progress->total);
    } else if (const auto* phase = std::get_if<dfu::action::Phase>(&action)) {
      if (io.observer) io.observer->phase(static_cast<std::uint8_t>(phase->code));
    } else if (std::holds_alternative<dfu::action::ExpectReboot>(action)) {
      if (!io.reboot_deadline) io.reboot_deadline = Clock::now() + io.options.reboot_limit;
      io.link_state = 1;
      io.reboot_pending = true;
      io.timer.reset();
    } else if (std::holds_alternative<dfu::action::Complete>(action)) {
      outcome = DriverSuccess{};
    } else if (const auto* fail = std::get_if<dfu::action::Fail>(&action)) {
      outcome = failed(fail->failure);
    } else if (const auto* version = std::get_if<dfu::action::VersionResult>(&action)) {
      outcome = DriverSuccess{*version};
    }
    if (outcome) co_return outcome;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<DriverOutcome> run_driver_loop(DfuIo& io, MachineStep step) {
  io.events.push_back(dfu::input::Start{});
  for (;;) {
    std::optional<Outcome> outcome;
    // 1. Every queued input, in order.
    while (!outcome && !io.events.empty()) {
      auto event = std::move(io.events.front());
      io.events.pop_front();
      if (const auto* p = std::get_if<dfu::input::Packet>(&event); p && p->packet.opcode == kSyncCfm)
        io.reboot_pending = false;
      outcome = co_await run_driver_actions(step(event), io);
    }
    // 2. and 3. The deadline, then the first source ready in fixed order.
    while (!outcome && io.events.empty()) {
      const bool reboot_wait = io.reboot_deadline && io.reboot_pending &&
                               (io.link_state != 0 || *io.reboot_deadline <= io.io_deadline);
      const Clock::time_point deadline = reboot_wait ? *io.reboot_deadline : io.io_deadline;
      const bool tick_armed = io.link_state == 2 || (io.link_state == 1 && !io.idle && !io.busy);
      if (!tick_armed)
        io.next_tick.reset();
      else if (!io.next_tick)
        io.next_tick = Clock::now() + io.options.reopen_tick;
      const auto now = Clock::now();

      if (!io.cancel_seen && io.cancel.cancelled()) {
        io.cancel_seen = true;
        if (io.link_state == 0) {
          io.events.push_back(dfu::input::UserAbort{});
        } else {
          co_await close_collection(io);
          outcome = failed(dfu::failure::UserAborted{});
        }
      } else if (io.next_tick && now >= *io.next_tick) {
        io.next_tick.reset();
        auto reopened = co_await reopen_collection(io);
        if (!reopened) {
          io.link_state = 2;
        } else if (io.link_state == 1) {
          co_await close_collection(io);  // the dongle has not gone away yet
        } else {
          io.link_state = 0;
          reset_io_deadline(io);
          io.events.push_back(dfu::input::LinkRestored{});
        }
      } else if (now >= deadline) {
        if (io.link_state != 0) co_await close_collection(io);
        if (reboot_wait)
          outcome = failed(dfu::failure::RevertedAfterReboot{});
        else if (io.abort_requested)
          outcome = failed(dfu::failure::UserAborted{});
        else
          outcome = link_failed(LinkError::timeout());
      } else if (io.timer && now >= *io.timer) {
        io.timer.reset();
        io.events.push_back(dfu::input::TimerFired{});
      } else if (auto report = poll_report(io)) {
        if (!*report) {
          if (io.link_state == 0) {
            outcome = link_failed(report->error());
          } else {
            co_await close_collection(io);
            io.link_state = 2;
          }
        } else {
          auto packet = dfu::parse_vmu_input_report(***report);
          if (!packet) {
            outcome = failed(packet.error());
          } else {
            reset_io_deadline(io);
            io.events.push_back(dfu::input::Packet{std::move(*packet)});
          }
        }
      } else {
        auto wake_at = earliest(deadline, io.timer);
        wake_at = earliest(wake_at, io.next_tick);
        wake_at = earliest(wake_at, report_wake(io));
        (void)co_await io.wake.wait_until(wake_at);
      }
    }
    if (!outcome) continue;
    // 5. A link failure while the dongle reboots is what the reboot looks like.
    if (!*outcome && std::holds_alternative<dfu::failure::Link>(outcome->error()) && io.reboot_pending) {
      co_await send_closing_request(io);
      io.events.clear();
      io.link_state = 2;
      continue;
    }
    co_await send_closing_request(io);
    co_return std::move(*outcome);
  }
}

boost::asio::awaitable<expected<void, dfu::UpgradeFailure>> run_dongle_dfu(std::shared_ptr<dongle_hid::DfuOpener> opener,
                                                                           Image image,
                                                                           std::shared_ptr<UpgradeObserver> observer,
                                                                           CancelToken cancel, DongleId dongle,
                                                                           DriverOptions options) {
  using R = expected<void, dfu::UpgradeFailure>;
  if (cancel.cancelled()) co_return R(unexpected(dfu::UpgradeFailure(dfu::failure::UserAborted{})));
  const std::size_t length = image ? image->size() : 0;
  if (length >= (std::uint64_t{1} << 32)) co_return R(unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"image_too_large"})));
  if (length == 0) co_return R(unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"empty_image"})));
  auto machine = dfu::new_dongle_upgrade_machine(dfu::dongle_file_id(*image), static_cast<std::uint32_t>(length));
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto io = init_driver_io(std::move(opener), dongle, std::move(image), std::move(observer), std::move(cancel), options,
                           executor);
  auto outcome = co_await run_driver_loop(io, [&machine](const dfu::DongleDfuInput& input) {
    return dfu::upgrade_machine_step(machine, input);
  });
  if (!outcome) co_return R(unexpected(outcome.error()));
  if (outcome->version) co_return R(unexpected(dfu::UpgradeFailure(dfu::failure::Protocol{"unexpected_outcome"})));
  co_return R{};
}

boost::asio::awaitable<expected<void, dfu::UpgradeFailure>> upgrade_dongle_firmware(
    std::shared_ptr<dongle_hid::DfuOpener> opener, Image image, std::shared_ptr<UpgradeObserver> observer,
    CancelToken cancel, DongleId dongle, DriverOptions options) {
  auto first = co_await run_dongle_dfu(opener, image, observer, cancel, dongle, options);
  const auto* protocol = first ? nullptr : std::get_if<dfu::failure::Protocol>(&first.error());
  if (!protocol || protocol->code != "sync_id_different") co_return first;
  // The dongle asked to start over: one more attempt after a pause, which a cancel ends.
  runtime::Notify wake;
  cancel.subscribe(wake);
  const auto until = Clock::now() + options.retry_pause;
  while (!cancel.cancelled() && Clock::now() < until) (void)co_await wake.wait_until(until);
  if (cancel.cancelled())
    co_return expected<void, dfu::UpgradeFailure>(unexpected(dfu::UpgradeFailure(dfu::failure::UserAborted{})));
  co_return co_await run_dongle_dfu(opener, image, observer, cancel, dongle, options);
}

}  // namespace tamri::dongle::upgrade
