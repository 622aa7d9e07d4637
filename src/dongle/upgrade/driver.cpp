#include "dongle/upgrade/driver.h"

#include <array>

#include "dongle-dfu/hid_report.h"
#include "runtime/blocking.h"

namespace tamri::dongle::upgrade {

namespace dfu = dongle_dfu;
using dongle_hid::LinkError;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::uint8_t kFeatureReportId = 3;
constexpr std::uint8_t kStatusRequest = 0x02;
constexpr std::uint8_t kClosingRequest = 0x07;
constexpr int kStaleReads = 32;

std::array<std::uint8_t, dongle_hid::kDfuFeatureLength> feature_request(std::uint8_t code) {
  std::array<std::uint8_t, dongle_hid::kDfuFeatureLength> report{};
  report[0] = kFeatureReportId;
  report[1] = code;
  return report;
}

void fail(DfuIo& io, dfu::UpgradeFailure failure) {
  if (!io.failure) io.failure = std::move(failure);
}

boost::asio::awaitable<expected<void, LinkError>> open_collection(DfuIo& io) {
  if (io.collection) co_return expected<void, LinkError>{};
  auto opener = io.opener;
  auto id = io.id;
  auto job = [opener, id] { return opener->open_dongle_collection(id); };
  auto opened = co_await runtime::run_blocking(std::move(job));
  if (!opened) co_return unexpected(opened.error());
  io.collection = std::make_shared<dongle_hid::DfuDevice>(std::move(*opened));
  co_return expected<void, LinkError>{};
}

boost::asio::awaitable<void> query_status(DfuIo& io) {
  if (auto opened = co_await open_collection(io); !opened) co_return fail(io, dfu::failure::Link{opened.error()});
  auto device = take_collection(io);
  if (!device) co_return fail(io, dfu::failure::Link{LinkError{LinkError::Kind::Disconnected, {}}});
  auto job = [device]() -> expected<void, LinkError> {
    for (int i = 0; i < kStaleReads; ++i) {
      auto stale = device->read_dfu_input(Clock::duration::zero());
      if (!stale || !*stale) break;
    }
    auto request = feature_request(kStatusRequest);
    return device->send_dfu_feature(request);
  };
  auto sent = co_await runtime::run_blocking(std::move(job));
  if (!sent) co_return fail(io, dfu::failure::Link{LinkError{LinkError::Kind::Io, sent.error().text}});
  const auto saved = io.deadline;
  io.deadline = Clock::now() + std::chrono::seconds(1);
  auto report = co_await read_next_report(io);
  io.deadline = saved;
  if (!report) co_return fail(io, dfu::failure::Link{report.error()});
  if (!*report) co_return fail(io, dfu::failure::Link{LinkError{LinkError::Kind::Timeout, {}}});
  auto content = dfu::parse_status_report(**report);
  if (!content) co_return fail(io, dfu::failure::Protocol{"malformed_packet"});
  reset_io_deadline(io);
  io.inputs.push_back(dfu::status_input(*content));
}

boost::asio::awaitable<void> send_vmu(DfuIo& io, const dfu::VmuPacket& packet) {
  auto report = dfu::encode_vmu_output_report(packet);
  if (!report) co_return fail(io, report.error());
  auto device = take_collection(io);
  if (!device) co_return fail(io, dfu::failure::Link{LinkError{LinkError::Kind::Disconnected, {}}});
  auto bytes = *report;
  auto job = [device, bytes] { return device->write_dfu_output(bytes); };
  auto written = co_await runtime::run_blocking(std::move(job));
  if (!written) co_return fail(io, dfu::failure::Link{LinkError{LinkError::Kind::Io, written.error().text}});
  io.waiting = true;
}
}  // namespace

DfuIo init_driver_io(std::shared_ptr<dongle_hid::DfuOpener> opener, DongleId id, Clock::duration limit) {
  DfuIo io;
  io.opener = std::move(opener);
  io.id = id;
  io.limit = limit;
  io.deadline = Clock::now() + limit;
  return io;
}

void reset_io_deadline(DfuIo& io) { io.deadline = Clock::now() + io.limit; }

std::shared_ptr<dongle_hid::DfuDevice> take_collection(DfuIo& io) { return io.collection; }

void close_collection(DfuIo& io) { io.collection.reset(); }

boost::asio::awaitable<void> send_closing_request(DfuIo& io) {
  auto device = std::move(io.collection);
  if (!device) co_return;
  auto job = [device] {
    auto request = feature_request(kClosingRequest);
    return device->send_dfu_feature(request);
  };
  auto sent = co_await runtime::run_blocking(std::move(job));
  (void)sent;
}

boost::asio::awaitable<expected<std::optional<dongle_hid::Report>, LinkError>> read_next_report(DfuIo& io) {
  auto device = take_collection(io);
  if (!device) co_return unexpected(LinkError{LinkError::Kind::Disconnected, {}});
  for (;;) {
    const auto left = io.deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return std::optional<dongle_hid::Report>{};
    auto job = [device, left] { return device->read_dfu_input(left); };
    auto read = co_await runtime::run_blocking(std::move(job));
    if (!read) co_return unexpected(read.error());
    if (*read) co_return std::move(*read);
  }
}

boost::asio::awaitable<void> run_driver_actions(DfuIo& io, const dfu::DfuActions& actions) {
  for (const auto& action : actions) {
    if (io.failure) co_return;
    if (std::holds_alternative<dfu::action::QueryStatus>(action)) {
      co_await query_status(io);
    } else if (std::holds_alternative<dfu::action::CloseLink>(action)) {
      co_await send_closing_request(io);
    } else if (const auto* send = std::get_if<dfu::action::SendVmu>(&action)) {
      co_await send_vmu(io, send->packet);
    } else if (const auto* result = std::get_if<dfu::action::VersionResult>(&action)) {
      io.version = *result;
      io.waiting = false;
    } else if (const auto* failed = std::get_if<dfu::action::Fail>(&action)) {
      fail(io, failed->failure);
      io.waiting = false;
    }
    // The upgrade branches (image reads, timers, progress, phases) are the update's.
  }
}

}  // namespace tamri::dongle::upgrade
