/*
 * Encodes short synthetic tones into .m4a files once for the suite, then checks the loop points
 * found in them and the audio that a looping source plays from them. A LoopInfo, either read back
 * from a track or made up by the test, goes into open_looping_source, and the samples read are
 * compared with a plain decode of the whole file. The remaining cases cover loop points that don't
 * fit the stream, and files that can't be opened.
 */
#include "soundscape/source.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "soundscape/loop_info.h"
#include "soundscape/test_tracks.h"
#include "support/scratch.h"

namespace tamri::soundscape {
namespace {

// One track to encode and the loop it must yield. A loop with zero frames means that
// read_loop_info has to refuse the track.
struct TrackSpec {
  const char* name;
  const char* source;
  const char* extra;
  LoopInfo loop;  // what read_loop_info must find
};

// Durations are whole milliseconds so the movie timescale of 1000 holds the length
// exactly, except the trimmed one, which gets a movie timescale of its own rate.
const TrackSpec kTracks[] = {
    {"stereo44", "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=44100:d=1.3", "", {1024, 57330, 44100}},
    {"trimmed48", "aevalsrc=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*550*t):s=48000:d=0.7123", "-movie_timescale 48000",
     {1024, 34190, 48000}},
    {"mono", "aevalsrc=0.5*sin(2*PI*300*t):s=44100:d=0.5", "", {1024, 22050, 44100}},
    {"surround", "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t)|0.3*sin(2*PI*200*t)|0.2*sin(2*PI*100*t)|"
                 "0.2*sin(2*PI*800*t)|0.2*sin(2*PI*900*t):s=48000:c=5.1:d=0.4",
     "", {1024, 19200, 48000}},
    {"no_edit_list", "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=0.3", "-use_editlist 0", {}},
};

// The encoded tracks are static because gtest builds a new fixture object for each test, while
// encoding is needed only once. Tests must leave these files unchanged.
class LoopingSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    for (const auto& spec : kTracks)
      ASSERT_TRUE(test::make_track(path(spec.name), spec.source, spec.extra)) << spec.name;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, since it dereferences dir_.
  static std::filesystem::path path(const std::string& name) { return *dir_ / (name + ".m4a"); }

  // `frames` frames read in 1024-frame buffers from a source opened at `start`.
  static std::vector<float> play(const std::string& name, const LoopInfo& loop, std::uint64_t start,
                                 std::size_t frames) {
    auto source = open_looping_source(path(name), loop, start);
    // EXPECT with a manual return, because gtest's ASSERT macros don't compile in a function that
    // returns a value.
    EXPECT_TRUE(source) << (source ? "" : source.error());
    if (!source) return {};
    EXPECT_EQ((*source)->channels(), 2u);
    EXPECT_EQ((*source)->sample_rate(), loop.timescale);
    std::vector<float> out(frames * 2);
    for (std::size_t at = 0; at < frames; at += 1024) {
      // The last buffer may be shorter. Offsets and lengths are doubled since the samples are
      // interleaved stereo.
      const std::size_t n = std::min<std::size_t>(1024, frames - at);
      auto read = (*source)->read(std::span<float>(out).subspan(at * 2, n * 2));
      EXPECT_TRUE(read) << (read ? "" : read.error());
      // After a failed read the rest of the result stays zero, at full length.
      if (!read) break;
    }
    return out;
  }

  static test::ScratchDir* dir_;
};
test::ScratchDir* LoopingSourceTest::dir_ = nullptr;

TEST_F(LoopingSourceTest, ReadsLoopPointsOfEncodedTracks) {
  for (const auto& spec : kTracks) {
    SCOPED_TRACE(spec.name);
    auto got = read_loop_info(path(spec.name));
    if (spec.loop.frames == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "no edit list, the loop would not be gapless");
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, spec.loop);
    }
  }
}

TEST_F(LoopingSourceTest, OutputEqualsTheReferenceLoopFromAnyStart) {
  for (const char* name : {"stereo44", "trimmed48", "mono", "surround"}) {
    SCOPED_TRACE(name);
    const auto loop = *read_loop_info(path(name));
    const auto reference = test::decode_whole(path(name));
    // Keeps every reference index below inside the decoded audio.
    ASSERT_GE(reference.frames(), loop.start + loop.frames);
    // A mono track is expected on both sides; for surround, only the first two channels are
    // compared.
    const int right = reference.channels >= 2 ? 1 : 0;
    const std::uint64_t n = loop.frames;
    // The last frame of the loop wraps after a single frame, and 3 * n must play like 0.
    for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{1}, n / 2 + 77, n - 1, 3 * n}) {
      SCOPED_TRACE(start);
      // Two and a half passes: both wraps are crossed.
      const std::size_t frames = static_cast<std::size_t>(n * 5 / 2);
      const auto out = play(name, loop, start, frames);
      ASSERT_EQ(out.size(), frames * 2);
      // Mismatches are counted so that a broken loop gives one failure, not one per sample.
      std::size_t differing = 0;
      for (std::size_t i = 0; i < frames; ++i) {
        // For mono, n is 22050: from start 22049, i = 0 maps to frame 23073 and i = 1 wraps to
        // 1024, the loop start rather than the start of the stream.
        const std::size_t ref = static_cast<std::size_t>(loop.start + (start + i) % n);
        differing += out[2 * i] != reference.at(ref, 0);
        differing += out[2 * i + 1] != reference.at(ref, right);
      }
      EXPECT_EQ(differing, 0u);
    }
  }
}

TEST_F(LoopingSourceTest, MonoIsHeardOnBothSides) {
  const auto loop = *read_loop_info(path("mono"));
  const auto out = play("mono", loop, 0, 4096);
  bool any_sound = false;
  for (std::size_t i = 0; i < out.size(); i += 2) {
    ASSERT_EQ(out[i], out[i + 1]) << i;
    // Silence would also pass the equality check, so some sample must be non-zero.
    any_sound |= out[i] != 0.0f;
  }
  EXPECT_TRUE(any_sound);
}

TEST_F(LoopingSourceTest, LoopLongerThanTheStreamWrapsAtItsEnd) {
  const auto reference = test::decode_whole(path("mono"));
  const LoopInfo loop{1024, 10'000'000, 44100};
  // What can be played is the decoded stream after the 1024 skipped frames, far less than the ten
  // million the loop claims. Frame number `audible` must therefore be 1024 of the reference again.
  const std::size_t audible = reference.frames() - 1024;
  const auto out = play("mono", loop, 0, audible + 3000);
  for (std::size_t i = 0; i < audible + 3000; ++i) {
    const std::size_t ref = 1024 + i % audible;
    ASSERT_EQ(out[2 * i], reference.at(ref, 0)) << i;
  }
}

TEST_F(LoopingSourceTest, StreamEndingBeforeTheLoopStartIsNoAudio) {
  auto source = open_looping_source(path("mono"), LoopInfo{50'000'000, 100, 44100}, 0);
  // Opening succeeds even though the loop starts beyond the stream; the error comes from the first
  // read.
  ASSERT_TRUE(source);
  std::vector<float> buffer(2048);
  auto read = (*source)->read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "no audio");
}

TEST_F(LoopingSourceTest, OpeningFailures) {
  const LoopInfo loop{1024, 1000, 44100};
  auto missing = open_looping_source(*dir_ / "missing.m4a", loop, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  test::write_file(*dir_ / "garbage.m4a", std::string(4096, 'x'));
  EXPECT_FALSE(open_looping_source(*dir_ / "garbage.m4a", loop, 0));
  // A far start frame on a short file: positioning fails or lands at the end, never hangs.
  auto far = open_looping_source(path("mono"), LoopInfo{0, UINT64_MAX, 44100}, UINT64_MAX - 1);
  // Either outcome of opening is accepted, and so is any read result: the test only needs both
  // calls to return. The start is one below the loop length, so taking it modulo the length
  // wouldn't make it smaller.
  if (far) {
    std::vector<float> buffer(2048);
    (void)(*far)->read(buffer);
  }
}

}  // namespace
}  // namespace tamri::soundscape
