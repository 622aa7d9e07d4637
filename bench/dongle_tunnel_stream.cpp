// Stream-mode image throughput through the dongle tunnel, against the simulated dongle
// paced at 1,000 host reports per second. The HID ceiling at that rate is 41 payload
// bytes per 63-byte report: 41,000 bytes per second. Counters: image bytes per second
// and its share of the ceiling (the goal is at least 0.9), the share printed last. Each
// repetition opens a fresh tunnel and streams the image once; the report gives the median
// of the repetitions with their spread (standard deviation, minimum and maximum).
//
// The reference, run first in the same process: the same paced dongle written straight
// through a link pump, one report after the other, as many reports as the image needs.
// Its share is what the paced link itself reaches on this machine at this moment, so a
// loaded machine shows up there rather than only as a low share of the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "repetitions.h"
#include "dongle-hid/pump.h"
#include "dongle-protocol/tunnel2.h"
#include "dongle/backend/backend.h"
#include "dongle/tunnel/tunnel.h"
#include "dongle/tunnel_stream/stream.h"
#include "protocol/frame.h"
#include "protocol/vmu_packet.h"
#include "runtime/runtime.h"
#include "sim/sim_headset.h"
#include "sim/sim_hid_bus.h"

namespace {

using namespace tamri;
using namespace tamri::dongle::tunnel;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using Bytes = std::vector<std::uint8_t>;

const dongle_protocol::DongleId kDongle{{0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

Bytes data_packet(std::span<const std::uint8_t> image, bool last) {
  auto vmu = protocol::encode_vmu_packet(protocol::encode_data_packet(last, image));
  auto frame = protocol::encode_frame_v1(sim::gaia(0x0C02, vmu), false);
  return frame ? *frame : Bytes{};
}

// Reports the stream writes for an image of `size` bytes in 16 KiB batches: one BEGIN per
// batch and ceil(PDU / 41) children per upgrade data packet.
std::size_t stream_reports(std::size_t size, std::size_t chunk) {
  std::size_t reports = 0;
  for (std::size_t at = 0; at < size; at += 16 * 1024) {
    ++reports;
    const std::size_t end = std::min(size, at + 16 * 1024);
    for (std::size_t p = at; p < end; p += chunk) {
      const Bytes packet = data_packet(Bytes(std::min(chunk, end - p)), false);
      reports += dongle_protocol::child_count(packet.size());
    }
  }
  return reports;
}

void BM_PacedLinkReference(benchmark::State& state) {
  auto bus = sim::SimHidBus::create();
  auto dongle = sim::SimDongle::create();
  bus->plug(dongle, sim::NodeForm::Separate);
  dongle->tunnel().edit([](auto& p) { p.pace = 1000us; });
  auto backend = dongle::HidBackend::create(
      [bus]() -> expected<std::unique_ptr<dongle_hid::RawHidContext>, std::string> { return bus->context(); });
  auto link = (*backend)->open_hid_path(kDongle, dongle::LinkKind::Tunnel);
  if (!link) {
    state.SkipWithError("no tunnel collection");
    return;
  }
  auto pump = dongle_hid::spawn_link_pump(std::move(*link), "tunnel");
  if (!pump) {
    state.SkipWithError("no pump");
    return;
  }
  runtime::Runtime rt;
  // A CORE status request: a report the dongle checks and answers, like any CTRL request.
  dongle_protocol::TunnelFrame frame;
  const auto request = dongle_protocol::encode_status_request(1, dongle_protocol::status_page::core, 0);
  frame.payload.assign(request.begin(), request.end());
  frame.counter = 1;
  frame.kind = dongle_protocol::tunnel_kind::ctrl;
  const auto report = dongle_protocol::encode_tunnel_frame(dongle_protocol::TunnelDirection::Host, frame);
  const std::size_t reports = stream_reports(static_cast<std::size_t>(state.range(0)), 968);
  std::uint64_t written = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ok = rt.block_on([](dongle_hid::LinkPump& pump, const dongle_protocol::TunnelReport& report,
                             std::size_t reports) -> awaitable<bool> {
      std::vector<runtime::OneShotReceiver<expected<void, dongle_hid::LinkError>>> answers;
      answers.reserve(reports);
      for (std::size_t i = 0; i < reports; ++i) {
        auto [tx, rx] = runtime::oneshot<expected<void, dongle_hid::LinkError>>();
        if (!pump.requests.try_send(dongle_hid::WriteRequest{Bytes(report.begin(), report.end()), std::move(tx)}))
          co_return false;
        answers.push_back(std::move(rx));
      }
      for (auto& answer : answers) {
        auto done = co_await answer.recv();
        if (!done || !*done) co_return false;
      }
      co_return true;
    }(*pump, *report, reports));
    if (!ok || !*ok) {
      state.SkipWithError("a write failed");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    written += reports;
    while (pump->reports.try_recv()) {
    }
  }
  const double per_second = seconds > 0 ? static_cast<double>(written) / seconds : 0;
  state.counters["reports_per_s"] = per_second;
  state.counters["share_of_hid_ceiling"] = per_second * 41 / 41000.0;
  rt.block_on(dongle_hid::stop_link_pump(*pump));
  rt.stop();
}

void BM_StreamModeImageThroughput(benchmark::State& state) {
  auto bus = sim::SimHidBus::create();
  auto dongle = sim::SimDongle::create();
  bus->plug(dongle, sim::NodeForm::Separate);
  auto backend = dongle::HidBackend::create(
      [bus]() -> expected<std::unique_ptr<dongle_hid::RawHidContext>, std::string> { return bus->context(); });
  auto routes = std::make_shared<dongle::RouteCounts>();
  runtime::Runtime rt;
  auto headset = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
  dongle->tunnel().attach_headset(headset, rt.executor());
  dongle->tunnel().edit([](auto& p) {
    p.route = 2;
    p.pace = 1000us;
  });
  auto registry = std::make_shared<TunnelRegistry>();
  dongle::RouteOpener opener = [&](const dongle_protocol::DongleId& id)
      -> expected<std::unique_ptr<dongle::RoutedLink>, dongle::RouteOpenError> {
    auto link = (*backend)->open_hid_path(id, dongle::LinkKind::Tunnel);
    if (!link) return unexpected(dongle::RouteOpenError{true, {}});
    return std::make_unique<dongle::RoutedLink>(std::move(*link), routes, id);
  };
  dongle::PeerQuery peer =
      [](dongle_protocol::DongleId) -> awaitable<expected<dongle_protocol::DongleId, TransportError>> {
    co_return dongle_protocol::DongleId{{0xAA, 0xBB, 0xCC, 0x11, 0x22, 0x33}};
  };
  DongleConnector connector(opener, peer, registry, dongle::tunnel_stream::with_stream_mode({}));
  auto opened = rt.block_on(connector.open("dongle:BA:98:76:54:32:10", false));
  if (!opened || !*opened) {
    state.SkipWithError("no tunnel link");
    return;
  }
  auto link = std::move(**opened);
  auto tunnel = std::dynamic_pointer_cast<TunnelLink>(link.link)->tunnel();
  auto lease = rt.block_on(take_upgrade_lease(registry, kDongle, tunnel));
  tunnel.reset();
  auto interior = rt.block_on(link.link->upgrade_stream()->opt_in(300));
  if (!lease || !*lease || !interior || !*interior) {
    state.SkipWithError("no stream mode");
    return;
  }
  // The interior is the image bytes one upgrade data packet carries.
  const std::size_t chunk = **interior;
  Bytes image(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  std::uint64_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ok = rt.block_on([](transport::OpenedLink& l, const Bytes& image, std::size_t chunk) -> awaitable<bool> {
      auto stream = l.link->upgrade_stream();
      const std::size_t batch = 16 * 1024;
      for (std::size_t at = 0; at < image.size(); at += batch) {
        const std::size_t end = std::min(image.size(), at + batch);
        std::uint32_t planned = 0;
        for (std::size_t p = at; p < end; p += chunk) planned += static_cast<std::uint32_t>(std::min(chunk, end - p));
        if (!co_await stream->begin_batch(planned)) co_return false;
        for (std::size_t p = at; p < end; p += chunk) {
          const auto n = std::min(chunk, end - p);
          if (!co_await l.link->send(data_packet(std::span(image).subspan(p, n), p + n == image.size()))) co_return false;
        }
        if (!co_await stream->await_batch()) co_return false;
      }
      co_return true;
    }(link, image, chunk));
    if (!ok || !*ok) {
      state.SkipWithError("the stream failed");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes += image.size();
  }
  const double per_second = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  state.counters["image_bytes_per_s"] = per_second;
  state.counters["share_of_hid_ceiling"] = per_second / 41000.0;
  rt.block_on(send_lease_end(registry, kDongle));
  rt.block_on(link.link->close());
  rt.stop();
}

// Both runs alike: one 64 KiB image per repetition, seven repetitions.
void seven_images(benchmark::internal::Benchmark* b) { tamri::bench::repetitions<7>(b->Arg(64 * 1024)); }

BENCHMARK(BM_PacedLinkReference)->Apply(seven_images);
BENCHMARK(BM_StreamModeImageThroughput)->Apply(seven_images);

}  // namespace
