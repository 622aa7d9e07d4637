// One "soundscape_mark" call with many new ids on an empty marks file: the read, the
// look-up of each id among those stored and the write of the file. Its time grows with
// the number of ids, not with its square (Google Benchmark's complexity fit says which):
// a call with 80,000 ids once took seconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "soundscape/marks.h"
#include "soundscape/soundscapes.h"

namespace {

using namespace tamri;
namespace fs = std::filesystem;

// Ids of 60 characters, as many as asked.
std::vector<std::string> new_ids(std::size_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    ids.push_back(std::string(60 - number.size(), 'a') + number);
  }
  return ids;
}

void BM_MarkNewIds(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "tamri-bench-marks-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  soundscape::SoundscapeOptions options;
  options.folders = std::make_shared<platform::FixedFolders>(folder / "roaming", folder / "local", std::nullopt);
  const soundscape::Soundscapes marks_state(options);
  const auto ids = new_ids(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(folder / "roaming" / "soundscape-marks.json");
    state.ResumeTiming();
    auto marked = soundscape::mark_soundscapes(marks_state, "seen", ids);
    if (!marked) state.SkipWithError("the ids were not marked");
  }
  state.SetComplexityN(state.range(0));
  std::error_code ec;
  fs::remove_all(folder, ec);
}
BENCHMARK(BM_MarkNewIds)->RangeMultiplier(4)->Range(1000, 48000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
