// Scanning received bytes for GAIA frames: a megabyte of 0xFF bytes (a peer sending
// garbage, where every byte starts a candidate that announces the largest checksummed
// frame and fails its checksum) against a megabyte of valid frames, both arriving in
// 990-byte reads as from a link. Resynchronisation costs time linear in the bytes
// received when garbage costs a small multiple of what frames cost (every garbage byte is
// a candidate to look at, every frame only one): the ratio, printed last, should stay at
// most 8. Were each candidate's checksum summed afresh, it would be in the tens of
// thousands, and grow with the megabytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace {

using namespace tamri::protocol;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMegabyte = 1024 * 1024;
constexpr std::size_t kRead = 990;
constexpr double kTargetRatio = 8.0;

std::size_t scan_in_reads(const Bytes& stream) {
  FrameBuffer buffer;
  std::size_t packets = 0;
  for (std::size_t at = 0; at < stream.size(); at += kRead) {
    buffer.append(std::span<const std::uint8_t>(stream).subspan(at, std::min(kRead, stream.size() - at)));
    while (auto packet = scan_frame(buffer)) ++packets;
  }
  return packets;
}

void run(benchmark::State& state, const Bytes& stream) {
  for (auto _ : state) benchmark::DoNotOptimize(scan_in_reads(stream));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_ScanStartBytes(benchmark::State& state) { run(state, Bytes(kMegabyte, 0xFF)); }
BENCHMARK(BM_ScanStartBytes)->Unit(benchmark::kMillisecond);

// Bytes that hold no start byte are searched once, not again at every read.
void BM_ScanZeros(benchmark::State& state) { run(state, Bytes(kMegabyte, 0x00)); }
BENCHMARK(BM_ScanZeros)->Unit(benchmark::kMillisecond);

void BM_ScanValidFrames(benchmark::State& state) {
  // Notifications of 20 to 120 payload bytes, half of them checksummed.
  Bytes stream;
  for (std::uint16_t i = 0; stream.size() < kMegabyte; ++i) {
    const GaiaPacket packet{0x001D, 0x0A80, Bytes(20 + i % 101, static_cast<std::uint8_t>(i))};
    const auto frame = encode_frame_v1(packet, i % 2 == 0).value();
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  stream.resize(kMegabyte);
  run(state, stream);
}
BENCHMARK(BM_ScanValidFrames)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time per iteration for the ratio.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto frames = reporter.times.find("BM_ScanValidFrames");
  if (frames == reporter.times.end() || frames->second <= 0) return 0;
  // The zeros first: the ratio the target is about comes last.
  for (const auto& [name, what] : {std::pair{"BM_ScanZeros", "zero bytes"}, std::pair{"BM_ScanStartBytes", "0xFF bytes"}}) {
    const auto garbage = reporter.times.find(name);
    if (garbage == reporter.times.end()) continue;
    const double ratio = garbage->second / frames->second;
    std::printf("ratio %.3f (a megabyte of %s to a megabyte of frames; target at most %.0f): %s\n", ratio, what,
                kTargetRatio, ratio <= kTargetRatio ? "within" : "OVER");
  }
  return 0;
}
