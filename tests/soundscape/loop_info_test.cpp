/*
 * Checks that loop start, length and sample rate are derived from the boxes of an MP4 movie, and
 * that unusable input yields an exact error text. One group of tests passes in-memory moov
 * payloads to find_loop_info, mostly through a table that compares a result or a message per row.
 * The other writes whole files to a scratch directory and goes through read_loop_info, which must
 * first locate the moov among the top-level boxes. Both build their bytes with the helpers from
 * mp4_boxes.h, so sizes and offsets in the expectations follow from those layouts.
 */
#include "soundscape/loop_info.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "soundscape/mp4_boxes.h"
#include "support/scratch.h"

namespace tamri::soundscape {
namespace {

using namespace tamri::test::mp4;

// Folds success and failure into one variant of the same type as Row::want, so a single table can
// hold both kinds of outcome.
std::variant<LoopInfo, std::string> loop_of(const Bytes& moov_payload) {
  auto got = find_loop_info(moov_payload);
  if (got) return *got;
  return got.error();
}

// The argument is a complete elst box, which trak wraps in edts. Passing {} gives a track with no
// edts at all, as the "no edit list" row needs.
Bytes audio_trak(const Bytes& elst) { return trak(elst, 44100, "soun", "mp4a"); }
// Drops the 32-bit size and the type. The box must have at least 8 bytes, and one from box64 would
// keep its 64-bit size in front of the payload.
Bytes without_header(const Bytes& box) { return Bytes(box.begin() + 8, box.end()); }

// One table case. The alternative held by `want` decides whether the row must succeed or fail.
struct Row {
  const char* name;
  // Contents of a moov without its own 8-byte header, so the first child box starts at byte 0.
  Bytes moov;
  std::variant<LoopInfo, std::string> want;
};

// `levels` empty containers, each inside the one before.
Bytes nested(int levels) {
  Bytes out;
  for (int i = 0; i < levels; ++i) {
    // Each size covers its own header and those still to come, as nothing else follows. With
    // levels = 3 the sizes are 24, 16 and 8, so all the boxes end at the same byte.
    const Bytes header = cat({u32(std::uint32_t(8 * (levels - i))), fourcc("edts")});
    out.insert(out.end(), header.begin(), header.end());
  }
  return out;
}

// The "short" rows mostly stop one byte before the end of a field that is needed: a version 0 mdhd
// has its timescale in bytes 12 to 15, so 15 bytes are too few. The rows with 31 and 32 containers
// pin the nesting limit from both sides.
TEST(LoopInfo, MoovTable) {
  // 7 ms at 44100 Hz is 7 * 44100 / 1000 = 308.7 frames, and the rows expect 309, so cutting off
  // the fraction would fail them. The media time 1024 comes back unchanged as the first field.
  const Bytes good = cat({mvhd(1000), audio_trak(elst0(7, 1024))});
  // In the huge duration row both timescales are 1000, so UINT64_MAX must come back exactly
  // although the product with 1000 does not fit in 64 bits. The Opus row has an AAC track second
  // and still expects an error: the first sound track decides.
  const std::vector<Row> rows = {
      {"7 ms at 44.1 kHz", good, LoopInfo{1024, 309, 44100}},
      {"10 s", cat({mvhd(1000), audio_trak(elst0(10000, 2112))}), LoopInfo{2112, 441000, 44100}},
      {"version 1 edit list", cat({mvhd(1000), audio_trak(elst1(10000, 1024))}), LoopInfo{1024, 441000, 44100}},
      {"movie header after the track", cat({audio_trak(elst0(7, 1024)), mvhd(1000)}), LoopInfo{1024, 309, 44100}},
      {"64-bit sized boxes", cat({box64("mvhd", cat({zeros(12), u32(1000), zeros(4)})), audio_trak(elst0(7, 0))}),
       LoopInfo{0, 309, 44100}},
      {"huge duration does not wrap", cat({mvhd(1000), trak(elst1(UINT64_MAX, 0), 1000, "soun", "mp4a")}),
       LoopInfo{0, UINT64_MAX, 1000}},
      {"zero duration", cat({mvhd(1000), audio_trak(elst0(0, 1024))}), std::string("empty loop")},
      {"no tracks", mvhd(1000), std::string("no audio track")},
      {"only video", cat({mvhd(1000), trak(elst0(7, 0), 90000, "vide", "avc1")}), std::string("no audio track")},
      {"first sound track not AAC",
       cat({mvhd(1000), trak(elst0(7, 0), 44100, "soun", "Opus"), audio_trak(elst0(7, 0))}),
       std::string("no AAC track")},
      {"video then AAC", cat({mvhd(1000), trak({}, 90000, "vide", "avc1"), audio_trak(elst0(7, 1024))}),
       LoopInfo{1024, 309, 44100}},
      {"no edit list", cat({mvhd(1000), audio_trak({})}), std::string("no edit list, the loop would not be gapless")},
      {"two entries",
       cat({mvhd(1000), audio_trak(box("elst", cat({zeros(4), u32(2), zeros(24)})))}),
       std::string("edit list with more than one entry")},
      {"zero entries", cat({mvhd(1000), audio_trak(box("elst", cat({zeros(4), u32(0), zeros(12)})))}),
       std::string("edit list with more than one entry")},
      {"empty edit", cat({mvhd(1000), audio_trak(elst0(7, -1))}), std::string("bad timescale or edit list")},
      {"no movie header", audio_trak(elst0(7, 1024)), std::string("bad timescale or edit list")},
      {"movie timescale 0", cat({mvhd(0), audio_trak(elst0(7, 1024))}), std::string("bad timescale or edit list")},
      {"media timescale 0", cat({mvhd(1000), trak(elst0(7, 0), 0, "soun", "mp4a")}),
       std::string("bad timescale or edit list")},
      {"short edit list", cat({mvhd(1000), audio_trak(box("elst", zeros(7)))}), std::string("short box")},
      {"short version 0 entry", cat({mvhd(1000), audio_trak(box("elst", cat({zeros(4), u32(1), zeros(7)})))}),
       std::string("short box")},
      {"short version 1 entry",
       cat({mvhd(1000), audio_trak(box("elst", cat({u32(0x01000000), u32(1), zeros(15)})))}), std::string("short box")},
      {"empty movie header", cat({box("mvhd", {}), audio_trak(elst0(7, 0))}), std::string("short box")},
      {"short version 1 movie header", cat({box("mvhd", cat({u32(0x01000000), zeros(19)})), audio_trak(elst0(7, 0))}),
       std::string("short box")},
      {"short media header", cat({mvhd(1000), box("trak", box("mdia", box("mdhd", zeros(15))))}),
       std::string("short box")},
      {"short handler", cat({mvhd(1000), box("trak", box("mdia", box("hdlr", zeros(11))))}), std::string("short hdlr")},
      {"short sample table", cat({mvhd(1000), box("trak", box("mdia", box("minf", box("stbl", box("stsd", zeros(15))))))}),
       std::string("short stsd")},
      {"box larger than its range", cat({mvhd(1000), u32(100), fourcc("trak")}), std::string("bad box size 100")},
      {"box smaller than its header", cat({mvhd(1000), u32(4), fourcc("free")}), std::string("bad box size 4")},
      {"64-bit size below its header", cat({mvhd(1000), u32(1), fourcc("free"), u64(12)}), std::string("bad box size 12")},
      {"64-bit size without room", cat({mvhd(1000), u32(1), fourcc("free"), zeros(4)}), std::string("short box")},
      {"size 0 runs to the end", cat({mvhd(1000), u32(0), fourcc("trak"), without_header(audio_trak(elst0(7, 1024)))}),
       LoopInfo{1024, 309, 44100}},
      {"trailing bytes ignored", cat({good, zeros(7)}), LoopInfo{1024, 309, 44100}},
      {"edit list outside a track ignored", cat({box("edts", elst0(5, 5)), good}), LoopInfo{1024, 309, 44100}},
      {"handler inside user data not seen",
       cat({mvhd(1000), box("trak", cat({box("edts", elst0(7, 0)), box("udta", hdlr("soun")),
                                          box("mdia", cat({mdhd(44100), hdlr("vide"), box("minf", box("stbl", stsd("mp4a")))}))}))}),
       std::string("no audio track")},
      {"31 nested containers", cat({good, nested(31)}), LoopInfo{1024, 309, 44100}},
      {"32 nested containers", cat({good, nested(32)}), std::string("boxes nested too deeply")},
  };
  for (const auto& row : rows) {
    // Adds the row name to failure output, since the assertions below have the same line number
    // for all rows.
    SCOPED_TRACE(row.name);
    const auto got = loop_of(row.moov);
    if (const auto* want = std::get_if<LoopInfo>(&row.want)) {
      // The message is evaluated only when the assertion fails, when `got` does hold a string. A
      // failed ASSERT also leaves the whole test, so later rows are not run.
      ASSERT_TRUE(std::holds_alternative<LoopInfo>(got)) << std::get<std::string>(got);
      EXPECT_EQ(std::get<LoopInfo>(got), *want);
    } else {
      // Has to come before std::get, which would throw if the parser had unexpectedly succeeded.
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(row.want));
    }
  }
}

TEST(LoopInfo, DeepNestingIsRefusedNotRecursedForever) {
  // 40000 bytes of headers without a movie header or track, so the depth error must win over the
  // "no audio track" message.
  const auto got = find_loop_info(nested(5000));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "boxes nested too deeply");
}

class LoopInfoFile : public ::testing::Test {
 protected:
  // Calls within one test share a single file name, so a returned path is only good for the bytes
  // written last.
  std::filesystem::path write(const Bytes& bytes) {
    const auto path = dir_ / "track.m4a";
    test::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return path;
  }
  std::string error_of(const Bytes& bytes) {
    // Success becomes "<ok>", which matches no expected message, so error() is never called on a
    // result that holds a value.
    auto got = read_loop_info(write(bytes));
    return got ? std::string("<ok>") : got.error();
  }
  test::ScratchDir dir_;
  Bytes moov_ = box("moov", cat({mvhd(1000), audio_trak(elst0(7, 1024))}));
};

TEST_F(LoopInfoFile, FindsMoovAfterOtherTopLevelBoxes) {
  // The moov starts at byte 136, after 20 bytes of ftyp and 116 of mdat. Getting there requires
  // the 64-bit size of mdat to be honoured.
  const auto got = read_loop_info(write(cat({box("ftyp", zeros(12)), box64("mdat", zeros(100)), moov_})));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (LoopInfo{1024, 309, 44100}));
}

TEST_F(LoopInfoFile, TopLevelSizeZeroRunsToTheEnd) {
  Bytes moov = moov_;
  // Clears the 32-bit size field and leaves the type intact. This works because the moov is the
  // last box, so the end of the file is also its end.
  moov[0] = moov[1] = moov[2] = moov[3] = 0;
  const auto got = read_loop_info(write(cat({box("ftyp", zeros(4)), moov})));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->frames, 309u);
}

TEST_F(LoopInfoFile, Failures) {
  // A 64-bit size has to cover its own 16-byte header, so 12 is refused. The next case claims 4000
  // bytes where only 16 are left.
  EXPECT_EQ(error_of(cat({box("ftyp", zeros(4)), u32(1), fourcc("mdat"), u64(12), zeros(8)})), "bad box size 12");
  EXPECT_EQ(error_of(cat({box("ftyp", zeros(4)), u32(4000), fourcc("mdat"), zeros(8)})), "bad box size 4000");
  // Seven trailing bytes cannot hold a box header, so they count as the end of the file and not as
  // a bad box.
  EXPECT_EQ(error_of(cat({box("ftyp", zeros(4)), box("mdat", zeros(10)), zeros(7)})), "no moov");
  EXPECT_EQ(error_of({}), "no moov");
  // An error from inside the moov payload reaches the caller of read_loop_info unchanged.
  EXPECT_EQ(error_of(cat({box("ftyp", zeros(4)), box("moov", mvhd(1000))})), "no audio track");
  auto missing = read_loop_info(dir_ / "missing.m4a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(LoopInfoFile, MoovOver16MiBIsNotRead) {
  // A sparse file: the size check comes before any of the box is read.
  const std::uint64_t size = 16 * 1024 * 1024 + 1;
  const auto path = write(cat({u32(std::uint32_t(size)), fourcc("moov")}));
  // Grows the 8-byte file to the 16777217 bytes its header declares. Without this the box would
  // reach past the end of the file, as in the 4000-byte case above, and the limit would not be
  // what is tested.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  auto got = read_loop_info(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "moov too large");
}

}  // namespace
}  // namespace tamri::soundscape
