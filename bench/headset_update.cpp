// The headset update's transfer over a rate-limited simulated link: how much of the
// link's capacity carries the image (the image's bytes over the time from the first DATA
// packet to the end of the last, against the capacity; target: at least 0.95), and the
// host's time from a data request's arrival to its first DATA packet reaching the link
// (target: p99 below 1 ms). The headset's side is the simulated headset's update
// responder. Beside the image's share: the share counting every byte written while the
// image went (framing and the protocol's other packets too), and the ceiling that the
// framing leaves for the image (a DATA packet's image bytes over its bytes on the link).
// Each repetition transfers the image once; the report gives the median of the
// repetitions with their spread (standard deviation, minimum and maximum), the image's
// share last.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <chrono>
#include <memory>
#include <vector>

#include "repetitions.h"
#include "firmware/upgrade_file.h"
#include "gaia_runtime/dfu.h"
#include "protocol/frame.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "sim/sim_upgrade.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using tamri::gaia_runtime::DriverMessage;

struct Stats {
  Clock::time_point first_data{}, last_data_done{};
  std::uint64_t link_bytes_in_transfer = 0;
  // The largest DATA packet as written on the link, and the image bytes it carried.
  std::size_t data_packet_bytes = 0, data_packet_image_bytes = 0;
  std::vector<double> request_to_data_us;
  std::optional<Clock::time_point> pending_request;
};

// A link that carries `capacity` bytes per second: each write occupies it for its length.
class RateLimitedLink final : public tamri::transport::HeadsetLink {
 public:
  RateLimitedLink(double capacity, tamri::runtime::Sender<tamri::transport::Bytes> to_host,
                  std::shared_ptr<tamri::sim::SimUpgrade> headset, std::shared_ptr<Stats> stats)
      : capacity_(capacity), to_host_(std::move(to_host)), headset_(std::move(headset)), stats_(std::move(stats)) {}

  awaitable<tamri::expected<void, tamri::transport::TransportError>> send(std::span<const std::uint8_t> bytes) override {
    const auto entered = Clock::now();
    const bool data = bytes.size() > 8 && bytes[6] == 0x0C && bytes[7] == 0x02 && bytes[8] == 4;
    if (data && stats_->pending_request) {
      stats_->request_to_data_us.push_back(std::chrono::duration<double, std::micro>(entered - *stats_->pending_request).count());
      stats_->pending_request.reset();
    }
    if (data && stats_->first_data == Clock::time_point{}) stats_->first_data = entered;
    // A DATA packet: frame header (8), command payload header (3: opcode, length), the
    // more-data flag (1), then the image bytes.
    if (data && bytes.size() > stats_->data_packet_bytes && bytes.size() > 12) {
      stats_->data_packet_bytes = bytes.size();
      stats_->data_packet_image_bytes = bytes.size() - 12;
    }
    // The link sends its queue at its own pace; like a socket's send buffer, a write
    // completes at once while the queue holds less than `kQueued` bytes.
    const auto start = std::max(entered, next_free_);
    const auto done = start + seconds_for(bytes.size());
    next_free_ = done;
    const auto may_return = done - seconds_for(kQueued);
    if (may_return > Clock::now()) {
      co_await tamri::runtime::sleep_until(may_return);
    }
    if (stats_->first_data != Clock::time_point{} && stats_->last_data_done == Clock::time_point{})
      stats_->link_bytes_in_transfer += bytes.size();
    rx_.append(bytes);
    while (auto packet = tamri::protocol::scan_frame(rx_)) {
      if (packet->command == 0x0C02 && packet->payload.size() > 3 && packet->payload[0] == 4 && packet->payload[3] == 1)
        stats_->last_data_done = done;
      auto reaction = headset_->on_packet(*packet);
      if (!reaction && packet->command == 0x0007) {
        reaction.emplace();
        reaction->packets.push_back({0x001D, 0x0107, packet->payload});
      }
      if (!reaction) continue;
      std::vector<tamri::transport::Bytes> frames;
      bool request = false;
      for (const auto& out : reaction->packets) {
        request = request || (out.command == 0x0C80 && !out.payload.empty() && out.payload[0] == 3);
        frames.push_back(*tamri::protocol::encode_frame_v1(out, false));
      }
      const bool ends = reaction->reboot || reaction->drop || reaction->gone;
      // The headset answers once the packet has crossed the link.
      auto executor = co_await boost::asio::this_coro::executor;
      tamri::runtime::spawn(executor, deliver_at(done, std::move(frames), request, ends));
    }
    co_return tamri::expected<void, tamri::transport::TransportError>{};
  }

  awaitable<void> deliver_at(Clock::time_point at, std::vector<tamri::transport::Bytes> frames, bool request, bool ends) {
    co_await tamri::runtime::sleep_until(at);
    if (request) stats_->pending_request = Clock::now();
    for (auto& f : frames) (void)to_host_.try_send(std::move(f));
    if (ends) to_host_ = tamri::runtime::channel<tamri::transport::Bytes>(1).first;
  }

  awaitable<tamri::expected<void, tamri::transport::TransportError>> close() override {
    co_return tamri::expected<void, tamri::transport::TransportError>{};
  }
  std::optional<std::size_t> max_payload() const override { return std::nullopt; }
  std::shared_ptr<tamri::transport::UpgradeStream> upgrade_stream() const override { return nullptr; }

 private:
  double capacity_;
  tamri::runtime::Sender<tamri::transport::Bytes> to_host_;
  std::shared_ptr<tamri::sim::SimUpgrade> headset_;
  std::shared_ptr<Stats> stats_;
  tamri::protocol::FrameBuffer rx_;
  Clock::duration seconds_for(std::size_t n) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(n) / capacity_));
  }
  static constexpr std::size_t kQueued = 4096;
  Clock::time_point next_free_{};
};

class NullEvents final : public tamri::gaia_runtime::UpgradeEventSink {
 public:
  std::optional<tamri::runtime::Sender<DriverMessage>> answers;
  awaitable<void> deliver(tamri::gaia_runtime::UpgradeEvent) override { co_return; }
};

void BM_HeadsetUpdateTransfer(benchmark::State& state) {
  const double capacity = static_cast<double>(state.range(0));  // bytes per second
  const std::size_t image_size = 256 * 1024;
  std::vector<std::uint8_t> image(image_size);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
  tamri::runtime::Runtime rt;
  for (auto _ : state) {
    auto headset = std::make_shared<tamri::sim::SimUpgrade>();
    tamri::sim::UpgradeScript script;
    script.image = image;
    script.request_size = 16 * 1024;
    script.validation_polls = 0;
    headset->script(script);
    auto stats = std::make_shared<Stats>();
    auto incoming = tamri::runtime::channel<tamri::transport::Bytes>(1024);
    auto link = std::make_shared<RateLimitedLink>(capacity, incoming.first, headset, stats);
    incoming.first = tamri::runtime::channel<tamri::transport::Bytes>(1).first;  // the link holds the only sender
    auto messages = tamri::runtime::channel<DriverMessage>(tamri::gaia_runtime::kDriverMessageCapacity);
    auto protocol_state = tamri::protocol::new_upgrade_protocol(tamri::firmware::upgrade_file_id(image), 240);
    protocol_state.total_size = static_cast<std::uint32_t>(image.size());
    auto context = tamri::gaia_runtime::new_dfu_context(protocol_state, link,
                                                        std::make_shared<const std::vector<std::uint8_t>>(image),
                                                        messages.first);
    (void)rt.block_on(tamri::gaia_runtime::run_dfu(std::move(context), std::move(incoming.second), std::move(messages.second),
                                                   std::make_shared<NullEvents>(), nullptr));
    const double seconds = std::chrono::duration<double>(stats->last_data_done - stats->first_data).count();
    if (seconds <= 0 || stats->data_packet_bytes == 0) {
      state.SkipWithError("no image went over the link");
      return;
    }
    auto& lat = stats->request_to_data_us;
    std::sort(lat.begin(), lat.end());
    state.counters["ceiling_image_share"] =
        static_cast<double>(stats->data_packet_image_bytes) / static_cast<double>(stats->data_packet_bytes);
    state.counters["link_share_all_bytes"] = static_cast<double>(stats->link_bytes_in_transfer) / seconds / capacity;
    state.counters["p99_request_to_data_us"] = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    state.counters["share_of_link_image_bytes"] = static_cast<double>(image.size()) / seconds / capacity;
  }
}

// Two Bluetooth rates, bytes per second; one image per repetition, seven repetitions.
BENCHMARK(BM_HeadsetUpdateTransfer)
    ->Arg(250'000)
    ->Arg(125'000)
    ->Apply(tamri::bench::repetitions<7>);

}  // namespace
