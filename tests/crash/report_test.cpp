// The crash report's text and name, and the reporter's switch, rate limit and
// folder rules, with a clock the test sets.
#include "crash/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "crash/log_tail.h"
#include "crash/signal_report.h"
#include "support/capture_sink.h"
#include "support/immutable.h"
#include "support/scratch.h"
#include "support/time_scale.h"

namespace tamri::crash {
namespace {
namespace fs = std::filesystem;

const std::string kDash = "\xE2\x80\x94";
constexpr std::int64_t k2026_12_12_15_40_05 = 1797090005;

ReportInput sample_input() {
  ReportInput in;
  in.time = k2026_12_12_15_40_05;
  in.version = "1.5.0";
  in.revision = "0123456789abcdef0123456789abcdef01234567";
  in.os = "Debian GNU/Linux 12 (bookworm), kernel 6.1.0";
  in.thread = "main";
  in.panic = panic_description({SourceLocation{"src/session/actor.cpp", 120, 7}, "boom\nsecond line"});
  in.stack_trace = "   0: a\n   1: b";
  in.log_tail = "l1\r\nl2\n";
  return in;
}

TEST(ReportText, FollowsTheLineTable) {
  auto in = sample_input();
  in.context = UiContext{"app/eq", {"discovery", "app/eq"}, "fi", "QMX40", ""};
  EXPECT_EQ(report_text(in),
            "Tamri App crash report\n"
            "Time (UTC): 2026-12-12 15:40:05\n"
            "App version: 1.5.0 (0123456789ab)\n"
            "OS: Debian GNU/Linux 12 (bookworm), kernel 6.1.0\n"
            "Thread: main\n"
            "\n"
            "--- APP STATE ---\n"
            "Screen: app/eq\n"
            "Recent screens: discovery > app/eq\n"
            "Language: fi\n"
            "Headset: QMX40\n"
            "Firmware: \n"
            "\n"
            "--- PANIC ---\n"
            "panicked at src/session/actor.cpp:120:7:\n"
            "boom\n"
            "second line\n"
            "\n"
            "   0: a\n"
            "   1: b\n"
            "\n"
            "--- LAST 400 LOG LINES ---\n"
            "l1\n"
            "l2\n");
}

TEST(ReportText, MissingContextAndLogShowDashesAndAnEmptySection) {
  auto in = sample_input();
  in.log_tail = "";
  in.panic = panic_description({SourceLocation{"a.cpp", 1, 2}, std::nullopt});
  auto text = report_text(in);
  for (const char* label : {"Screen: ", "Recent screens: ", "Language: ", "Headset: ", "Firmware: "})
    EXPECT_NE(text.find("\n" + std::string(label) + kDash + "\n"), std::string::npos) << label;
  EXPECT_NE(text.find("--- PANIC ---\npanicked at a.cpp:1:2\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("--- LAST 400 LOG LINES ---\n\n"));

  in.context = UiContext{"", {}, "", std::nullopt, "3.3.0"};
  text = report_text(in);
  EXPECT_NE(text.find("Screen: " + kDash + "\nRecent screens: " + kDash + "\nLanguage: " + kDash + "\nHeadset: " +
                      kDash + "\nFirmware: 3.3.0\n"),
            std::string::npos);
}

// What the page sends, the headset's Bluetooth name among it, is outside text: in the
// report, as in the log, line feeds, carriage returns, escape sequences, separators and
// bidirectional controls are escaped, so a name neither forges lines of the report nor
// drives the terminal that shows it; every other character is written as given.
const UiContext kForgedContext{"app\n--- PANIC ---",
                               {"a\rb", "c"},
                               "fi\x1b[2J",
                               "QMX40\nFirmware: 9.9\x1b]0;x\x07\u2028\u202Egnp \u00A0\u200B",
                               "3.3\u2029"};
const std::string kForgedLines =
    "Screen: app\\n--- PANIC ---\n"
    "Recent screens: a\\rb > c\n"
    "Language: fi\\u{1b}[2J\n"
    "Headset: QMX40\\nFirmware: 9.9\\u{1b}]0;x\\u{7}\\u{2028}\\u{202e}gnp \u00A0\u200B\n"
    "Firmware: 3.3\\u{2029}\n";

TEST(ReportText, TheContextIsEscapedAsTheLogEscapesOutsideText) {
  auto in = sample_input();
  in.context = kForgedContext;
  const auto text = report_text(in);
  EXPECT_NE(text.find("--- APP STATE ---\n" + kForgedLines + "\n--- PANIC ---\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(ReportText, UnknownLocation) {
  EXPECT_EQ(panic_description({std::nullopt, "fatal signal SIGSEGV (Segmentation fault)"}),
            "panicked at an unknown location:\nfatal signal SIGSEGV (Segmentation fault)");
}

TEST(ReportFileName, UsesTheUtcTime) {
  EXPECT_EQ(report_file_name(k2026_12_12_15_40_05), "tamri_app_crash_2026-12-12_15-40-05.txt");
  EXPECT_EQ(report_file_name(0), "tamri_app_crash_1970-01-01_00-00-00.txt");
}

class CrashReporterTest : public ::testing::Test {
 protected:
  CrashEnvironment env() {
    CrashEnvironment e;
    e.version = "1.5.0";
    e.revision = std::string(40, 'a');
    e.folder = dir.path();
    e.enabled = [this] { return enabled; };
    e.now_seconds = [this] { return now; };
    e.os_text = [] { return std::string("TestOS"); };
    e.thread_name = [] { return std::string("worker"); };
    e.stack_trace = [] { return std::string("   0: frame"); };
    e.ui_context = [] { return std::optional<UiContext>(); };
    e.log_tail = [] { return std::string("last line\n"); };
    return e;
  }
  std::size_t reports() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      n += entry.path().filename().string().starts_with("tamri_app_crash_");
    return n;
  }

  test::ScratchDir dir;
  test::ScopedCapture capture;
  bool enabled = true;
  std::int64_t now = k2026_12_12_15_40_05;
  PanicInfo info{SourceLocation{"x.cpp", 1, 1}, "boom"};
};

TEST_F(CrashReporterTest, WritesTheReportAndLogsIt) {
  CrashReporter reporter(env());
  auto path = reporter.write_crash_report(info);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / "tamri_app_crash_2026-12-12_15-40-05.txt");
  auto text = test::read_file(*path);
  EXPECT_TRUE(text.starts_with("Tamri App crash report\nTime (UTC): 2026-12-12 15:40:05\n"
                               "App version: 1.5.0 (aaaaaaaaaaaa)\nOS: TestOS\nThread: worker\n"));
  EXPECT_TRUE(text.ends_with("--- LAST 400 LOG LINES ---\nlast line\n"));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"crash report written file=" + path->string()});
  EXPECT_EQ(capture.records()[0].level, logging::Level::Error);
  EXPECT_EQ(capture.records()[0].target, "tamri_app_lib::crash");
}

TEST_F(CrashReporterTest, SwitchOffWritesAndLogsNothing) {
  enabled = false;
  CrashReporter reporter(env());
  EXPECT_FALSE(reporter.write_crash_report(info));
  EXPECT_EQ(reports(), 0u);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(CrashReporterTest, PanicsLessThanTwoSecondsApartGiveOneReport) {
  CrashReporter reporter(env());
  EXPECT_TRUE(reporter.write_crash_report(info));
  now += 1;
  EXPECT_FALSE(reporter.write_crash_report(info));  // skipped, but moves the last panic time
  now += 1;
  EXPECT_FALSE(reporter.write_crash_report(info));  // 1 s after the skipped one
  now += 2;
  EXPECT_TRUE(reporter.write_crash_report(info));  // 2 s after the previous panic
  EXPECT_EQ(reports(), 2u);
  now -= 10;  // a clock that went back counts as no time at all
  EXPECT_FALSE(reporter.write_crash_report(info));
  EXPECT_EQ(reports(), 2u);
}

TEST_F(CrashReporterTest, APanicWithNothingToWriteWaitsForAReportInProgress) {
  // The process ends as soon as a panic's hook returns: a second panic that is skipped
  // must not return while the first one's report is still being written.
  std::mutex m;
  std::condition_variable cv;
  bool first_inside = false, release_first = false;
  auto e = env();
  e.stack_trace = [&] {
    std::unique_lock lock(m);
    first_inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release_first; });
    return std::string("   0: frame");
  };
  CrashReporter reporter(e);
  std::thread first([&] { EXPECT_TRUE(reporter.write_crash_report(info)); });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, tamri::test::scaled(std::chrono::seconds(10)), [&] { return first_inside; }));
  }
  // Whether the first report is on disk when the skipped second one returns (the first
  // thread's own return may come a moment later).
  auto second = std::async(std::launch::async, [&] {
    auto written = reporter.write_crash_report(info);  // same second: skipped
    return std::pair(written.has_value(), reports() == 1u);
  });
  EXPECT_EQ(second.wait_for(tamri::test::scaled(std::chrono::milliseconds(100))), std::future_status::timeout);
  {
    std::lock_guard lock(m);
    release_first = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(second.get(), std::pair(false, true));
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(test::read_file(dir / "tamri_app_crash_2026-12-12_15-40-05.txt").substr(0, 22), "Tamri App crash report");

  // A writer that never finishes holds the others up only for the set limit.
  e.other_report_wait = tamri::test::scaled(std::chrono::milliseconds(1));
  release_first = false;
  first_inside = false;
  now += 10;
  CrashReporter stuck(e);
  std::thread blocked([&] { stuck.write_crash_report(info); });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, tamri::test::scaled(std::chrono::seconds(10)), [&] { return first_inside; }));
  }
  EXPECT_FALSE(stuck.write_crash_report(info));
  {
    std::lock_guard lock(m);
    release_first = true;
  }
  cv.notify_all();
  blocked.join();
}

// The report folder may be shared with other users: whatever is at the report's name (a
// file, a FIFO) is left as it is, and the report takes the next free name; when none of
// them is free, nothing is written.
TEST_F(CrashReporterTest, AReportNeverReplacesWhatIsAtItsName) {
  const std::string first = report_file_name(now);
  auto numbered = [&](int n) {
    std::string name = first;
    return name.insert(name.size() - 4, "-" + std::to_string(n));
  };
  test::write_file(dir / first, "someone's file");
  auto path = CrashReporter(env()).write_crash_report(info);
  ASSERT_EQ(path, dir / numbered(2));
  EXPECT_EQ(test::read_file(dir / first), "someone's file");
  EXPECT_TRUE(test::read_file(*path).starts_with("Tamri App crash report\n"));

  // A FIFO is neither waited on nor written to.
  now += 10;
  const std::string later = report_file_name(now);
  ASSERT_EQ(::mkfifo((dir / later).c_str(), 0600), 0);
  path = CrashReporter(env()).write_crash_report(info);
  std::string next = later;
  EXPECT_EQ(path, dir / next.insert(next.size() - 4, "-2"));
  EXPECT_TRUE(fs::is_fifo(dir / later));

  // Every name taken.
  now += 10;
  const std::string last = report_file_name(now);
  for (int n = 1; n <= 100; ++n) {
    std::string name = last;
    if (n > 1) name.insert(name.size() - 4, "-" + std::to_string(n));
    test::write_file(dir / name, "x");
  }
  EXPECT_FALSE(CrashReporter(env()).write_crash_report(info));
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines().back(), "crash report could not be written error=File exists");
}

TEST_F(CrashReporterTest, NoFolderOrUnwritableFolder) {
  auto e = env();
  e.folder.reset();
  EXPECT_FALSE(CrashReporter(e).write_crash_report(info));
  EXPECT_TRUE(capture.lines().empty());

  e.folder = dir / "missing";
  EXPECT_FALSE(CrashReporter(e).write_crash_report(info));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"crash report could not be written error=No such file or directory"});
  EXPECT_EQ(capture.records()[0].level, logging::Level::Error);
  EXPECT_EQ(capture.records()[0].target, "tamri_app_lib::crash");
}

// A Downloads folder that takes no report at the time of the crash (gone since the start,
// made immutable by an administrator) loses none: the report goes to the log folder
// behind it, and the log says why. Both writers, the ordinary one and the fatal signal's.
TEST_F(CrashReporterTest, AReportTheDownloadsFolderRefusesGoesToTheLogFolder) {
  const fs::path downloads = dir / "Downloads";
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  struct Case {
    const char* name;
    std::function<bool()> refuse;  // false: the case cannot be made here
    std::string why;
  };
  std::optional<test::ImmutableFolder> immutable;
  const Case cases[] = {
      {"gone", [&] { return true; }, "No such file or directory"},
      {"immutable",
       [&] {
         fs::create_directories(downloads);
         immutable.emplace(downloads);
         return immutable->made();
       },
       "Operation not permitted"},
  };
  for (const auto& c : cases) {
    if (!c.refuse()) {
      std::printf("note: no immutable folder can be made here: its case is left out\n");
      continue;
    }
    auto e = env();
    e.folder = downloads;
    e.fallback_folder = logs;
    now += 10;
    auto path = CrashReporter(e).write_crash_report(info);
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(path->parent_path(), logs) << c.name;
    EXPECT_TRUE(test::read_file(*path).starts_with("Tamri App crash report\n")) << c.name;
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[lines.size() - 2], "crash reports go to another folder refused=Downloads folder " +
                                           downloads.string() + ": " + c.why + " folder=" + logs.string())
        << c.name;
    EXPECT_EQ(lines.back(), "crash report written file=" + path->string()) << c.name;

    now += 10;
    prepare_signal_report(downloads, logs, "App version: 1.5.0 (0123456789ab)\nOS: TestOS\n");
    ASSERT_TRUE(write_signal_report(SIGSEGV, now)) << c.name;
    const auto report = logs / report_file_name(now);
    EXPECT_TRUE(test::read_file(report).starts_with("Tamri App crash report\n")) << c.name;
    prepare_signal_report(std::nullopt, std::nullopt, "");
  }
  if (fs::exists(downloads)) EXPECT_TRUE(fs::is_empty(downloads));
}

}  // namespace
}  // namespace tamri::crash

namespace tamri::crash {
namespace {

// The fatal signal's writer puts the same escaped context lines in its report.
TEST(SignalReport, TheContextIsEscapedAsInTheOrdinaryReport) {
  test::ScratchDir dir;
  prepare_signal_report(dir.path(), std::nullopt, "App version: 1.5.0 (0123456789ab)\nOS: TestOS\n");
  prepare_signal_report_context(kForgedContext);
  ASSERT_TRUE(write_signal_report(SIGSEGV, k2026_12_12_15_40_05));
  const auto text = test::read_file(dir / report_file_name(k2026_12_12_15_40_05));
  EXPECT_NE(text.find("--- APP STATE ---\n" + kForgedLines + "\n--- PANIC ---\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Nothing is left for a later test of this process.
  prepare_signal_report(std::nullopt, std::nullopt, "");
}

// The signal-safe writer's calendar agrees with the ordinary report's.
TEST(SignalReportPieces, CalendarMatchesTheOrdinaryOne) {
  for (std::int64_t t : {0LL, 951782400LL, 1781278805LL, 4102444799LL, 253402300799LL}) {
    auto c = civil_time(t);
    char name[64];
    std::snprintf(name, sizeof name, "tamri_app_crash_%04d-%02u-%02u_%02u-%02u-%02u.txt", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    EXPECT_EQ(name, report_file_name(t)) << t;
  }
}

}  // namespace
}  // namespace tamri::crash
