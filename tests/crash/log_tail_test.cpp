// The end of the log file: which files are read, how much of it, the cut first line,
// UTF-8 repair, and the last 400 lines of a report.
#include "crash/log_tail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch.h"

namespace tamri::crash {
namespace {
namespace fs = std::filesystem;
using test::write_file;

const std::string kFffd = "\xEF\xBF\xBD";

// Reads the whole file, keeps its last bytes, decodes, then drops the cut line: the
// long way round, which the seek-based reader must match.
std::string reference_tail(const std::string& whole) {
  bool longer = whole.size() > kLogTailBytes;
  std::string text = utf8_lossy(longer ? whole.substr(whole.size() - kLogTailBytes) : whole);
  if (longer) {
    auto lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

TEST(ReadLogTail, EmptyWhenThereIsNothingToRead) {
  test::ScratchDir dir;
  EXPECT_EQ(read_log_tail(std::nullopt), "");
  EXPECT_EQ(read_log_tail(dir / "tamri-app.2026-12-12.log"), "");
  fs::create_directory(dir / "tamri-app.2026-12-12.log");
  EXPECT_EQ(read_log_tail(dir / "tamri-app.2026-12-12.log"), "");
}

TEST(ReadLogTail, OnlyARegularFileIsRead) {
  // What took the log file's name but is no regular file must neither block (a FIFO
  // without a writer) nor read without end (a device, behind a link): the tail is then
  // empty.
  test::ScratchDir dir;
  const auto log = dir / "tamri-app.2026-12-12.log";
  write_file(dir / "kept.log", "a\n");
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EXPECT_EQ(read_log_tail(log), "");
  fs::remove(log);
  fs::create_symlink("/dev/zero", log);
  EXPECT_EQ(read_log_tail(log), "");
  // Nor is a link that someone else may have made (another user's: only root can give
  // one away); the user's own is followed.
  fs::remove(log);
  fs::create_symlink(dir / "kept.log", log);
  EXPECT_EQ(read_log_tail(log), "a\n");
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(log.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_log_tail(log), "");
  }
  EXPECT_EQ(read_log_tail(dir / "kept.log"), "a\n");
}

TEST(ReadLogTail, KeepsTheLastBytesAndDropsTheCutLine) {
  test::ScratchDir dir;
  const std::string line = "2026-12-12T15:40:05.123456Z  INFO t: ä message €\n";  // multibyte near every cut
  for (std::size_t total : {std::size_t{0}, kLogTailBytes - 1, kLogTailBytes, kLogTailBytes + 1,
                            kLogTailBytes + 7, 3 * kLogTailBytes + 5}) {
    std::string whole;
    while (whole.size() < total) whole += line;
    whole.resize(total);
    write_file(dir / "tamri-app.2026-12-12.log", whole);
    auto tail = read_log_tail(dir / "tamri-app.2026-12-12.log");
    EXPECT_EQ(tail, reference_tail(whole)) << total;
    EXPECT_LE(tail.size(), kLogTailBytes + 2 * kFffd.size());
  }
  // A long file without any line feed is returned whole (its tail), broken character
  // and all.
  std::string no_lf(kLogTailBytes + 1, 'x');
  no_lf[no_lf.size() - kLogTailBytes - 1] = '\xC3';
  no_lf[no_lf.size() - kLogTailBytes] = '\xA4';
  write_file(dir / "tamri-app.2026-12-12.log", no_lf);
  auto tail = read_log_tail(dir / "tamri-app.2026-12-12.log");
  EXPECT_EQ(tail, kFffd + std::string(kLogTailBytes - 1, 'x'));
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"a\xE2\x82", "a" + kFffd},
      {"\xE2\x82z", kFffd + "z"},
      {"\xF0\x80\x80", kFffd + kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xC0\xAF", kFffd + kFffd},
      {"a\xF4\x90\x80\x80" "b", "a" + kFffd + kFffd + kFffd + kFffd + "b"},
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + kFffd},
      {"\x80\n", kFffd + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(LastLines, CutsAtLineFeedsAndKeepsTheLast400) {
  EXPECT_TRUE(last_lines("").empty());
  EXPECT_EQ(last_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(last_lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(last_lines("a\rb\n"), (std::vector<std::string_view>{"a\rb"}));
  std::string many;
  for (int i = 0; i < 450; ++i) many += "line " + std::to_string(i) + "\n";
  auto lines = last_lines(many);
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "line 50");
  EXPECT_EQ(lines.back(), "line 449");
}

}  // namespace
}  // namespace tamri::crash
