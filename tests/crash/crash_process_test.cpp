// Real crashes in child processes: a raised panic, an uncaught exception on a named
// thread and a fatal signal each leave one report with the expected head and
// sections; with the switch off they leave none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/utf8.h"
#include "crash/crash.h"
#include "crash/report.h"
#include "crash/ui_context.h"
#include "logging/setup.h"
#include "platform/folders.h"
#include "platform/private_files.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "support/immutable.h"
#include "support/scratch.h"
#include "support/unprivileged.h"

namespace tamri::crash {
namespace {
namespace fs = std::filesystem;

const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kLabelDash = "\xE2\x80\x94";

// How a child that crashes on purpose ends: by the signal, or by a sanitizer's own
// handler, which exits with a code of its own.
bool ended_by_the_crash(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

class CrashProcessTest : public ::testing::Test {
 protected:
  // Runs in the child: the program's own start-up order, then the crash.
  void start_program(bool switch_on) {
    if (switch_on) test::write_file(dir / "roaming/settings.json", "{\n  \"crashLogging\": true\n}");
    env.set("NO_COLOR", "1");
    if (!logging::init_logging(logging::LogSetup{folders, env})) std::_Exit(3);
    init_crash_reporting(folders, CrashConfig{"1.5.0", "TAMRI-COMMIT:" + kRevision});
    set_ui_context(UiContext{"app/eq", {"discovery", "app/eq"}, "fi", "QMX40", std::nullopt});
    TAMRI_LOG(logging::Level::Warn, "tamri_app_lib", "before the crash", logging::field("n", 1));
    logging::flush_installed_log(std::chrono::seconds(5));
  }

  std::vector<fs::path> reports() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir / "downloads"))
      if (e.path().filename().string().starts_with("tamri_app_crash_")) found.push_back(e.path());
    return found;
  }

  std::string log_text() {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir / "local/logs")) all += test::read_file(e.path());
    return all;
  }

  // Checks the report's fixed head, its sections, and that the log mentions it.
  void expect_report(const std::string& thread, const std::string& panic_regex) {
    auto found = reports();
    ASSERT_EQ(found.size(), 1u);
    auto text = test::read_file(found[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m,
                                  std::regex("^Tamri App crash report\nTime \\(UTC\\): (\\d{4})-(\\d\\d)-(\\d\\d) "
                                             "(\\d\\d):(\\d\\d):(\\d\\d)\nApp version: 1\\.5\\.0 \\(0123456789ab\\)\n"
                                             "OS: [^\n]+\nThread: ([^\n]+)\n\n")))
        << text;
    EXPECT_EQ(found[0].filename().string(), "tamri_app_crash_" + m[1].str() + "-" + m[2].str() + "-" + m[3].str() +
                                                "_" + m[4].str() + "-" + m[5].str() + "-" + m[6].str() + ".txt");
    EXPECT_EQ(m[7].str(), thread);
    EXPECT_NE(text.find("--- APP STATE ---\nScreen: app/eq\nRecent screens: discovery > app/eq\nLanguage: fi\n"
                        "Headset: QMX40\nFirmware: " +
                        kLabelDash + "\n\n--- PANIC ---\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("--- PANIC ---\n" + panic_regex + "\n\n +0: [^\n]+\n")))
        << text;
    auto log_section = text.substr(text.find("--- LAST 400 LOG LINES ---\n"));
    // The last lines: the record before the crash and the one that names the end.
    EXPECT_TRUE(std::regex_search(
        log_section, std::regex("Z  WARN tamri_app_lib: before the crash n=1\n[^\n]+Z ERROR tamri_app_lib::crash: "
                                "the program ends on [^\n]+\n$")))
        << log_section;
    EXPECT_NE(log_text().find("ERROR tamri_app_lib::crash: crash report written file=" + found[0].string() + "\n"),
              std::string::npos)
        << log_text();
  }

  test::ScratchDir dir;
  platform::FixedFolders folders{dir / "roaming", dir / "local", dir / "downloads"};
  platform::MapEnvironment env;

 public:
  void SetUp() override { fs::create_directories(dir / "downloads"); }
};

TEST_F(CrashProcessTest, RaisedPanicLeavesAReport) {
  EXPECT_EXIT(
      {
        start_program(true);
        TAMRI_PANIC("boom\nwith detail");
      },
      ::testing::KilledBySignal(SIGABRT), "thread 'main' panicked at .*crash_process_test.cpp:[0-9]+:[0-9]+:\nboom");
  expect_report("main", "panicked at [^\n]*crash_process_test\\.cpp:[0-9]+:[0-9]+:\nboom\nwith detail");
}

TEST_F(CrashProcessTest, UncaughtExceptionOnANamedThreadLeavesAReport) {
  EXPECT_EXIT(
      {
        start_program(true);
        std::thread([] {
          pthread_setname_np(pthread_self(), "dongle-control");
          throw std::runtime_error("bad state");
        }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  expect_report("dongle-control",
                "panicked at an unknown location:\nuncaught exception of type std::runtime_error: bad state");
}

TEST_F(CrashProcessTest, FatalSignalOnAnUnnamedThreadLeavesAReport) {
  EXPECT_EXIT(
      {
        start_program(true);
        std::thread([] { raise(SIGSEGV); }).join();
      },
      // Under a sanitizer the handler before ours is the sanitizer's, which exits instead.
      ended_by_the_crash,
      "");
  expect_report("unnamed", "panicked at an unknown location:\nfatal signal SIGSEGV \\([^)]+\\)");
}

// The log lines a fatal signal's report shows, written by the signal-safe writer, read
// invalid UTF-8 as the ordinary report reads it: each maximal invalid part one U+FFFD.
TEST_F(CrashProcessTest, AFatalSignalsReportShowsInvalidUtf8InTheLogAsTheOrdinaryReportDoes) {
  const std::string_view lines[] = {"plain \xC3\xA4 \xF0\x9F\x98\x80", "\xFF\xC3",
                                    "a\xE2\x82z\xED\xA0\x80\xF4\x90\x80\x80!", "\xE0\x80\xAF\xC0\xAF"};
  EXPECT_EXIT(
      {
        start_program(true);
        // Bytes that no record writes, appended behind the log writer's back.
        const int fd = ::open(logging::open_log_file().value().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (const auto line : lines) {
          const std::string text = std::string(line) + "\n";
          if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
        }
        ::close(fd);
        std::thread([] { raise(SIGSEGV); }).join();
      },
      // Exit code 3: the lines could not be appended.
      [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
               (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3);
      },
      "");
  auto found = reports();
  ASSERT_EQ(found.size(), 1u);
  const auto text = test::read_file(found[0]);
  const auto log_section = text.substr(text.find("--- LAST 400 LOG LINES ---\n"));
  for (const auto line : lines) EXPECT_NE(log_section.find("\n" + utf8_lossy(line) + "\n"), std::string::npos) << line;
}

// Recurses until the thread's stack runs out (the depth check never holds; it keeps the
// compiler from calling the recursion endless).
[[gnu::noinline]] std::size_t overflow(volatile char* previous, std::size_t depth) {
  volatile char frame[512];
  frame[0] = previous ? previous[0] : 0;
  if (depth == std::numeric_limits<std::size_t>::max()) return depth;
  return overflow(frame, depth + 1) + frame[0];
}

// A stack overflow leaves no room on the thread's own stack for the handler: it runs on
// the thread's alternate one, on the runtime's thread and on its blocking pool's alike.
TEST_F(CrashProcessTest, StackOverflowOnTheRuntimesThreadsLeavesAReport) {
  const struct {
    bool blocking;
    const char* thread;
  } cases[] = {{false, "tamri-runtime"}, {true, "unnamed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    for (const auto& report : reports()) fs::remove(report);
    EXPECT_EXIT(
        {
          start_program(true);
          runtime::Runtime rt;
          auto task = rt.spawn([blocking = c.blocking]() -> boost::asio::awaitable<void> {
            if (blocking)
              co_await runtime::run_blocking([] { (void)overflow(nullptr, 0); });
            else
              (void)overflow(nullptr, 0);
          });
          for (;;) ::pause();
        },
        ended_by_the_crash,
        "");
    expect_report(c.thread, "panicked at an unknown location:\nfatal signal SIGSEGV \\([^)]+\\)");
  }
}

// The fatal signal lands in a thread that is allocating and forking without pause, so
// it often arrives while the allocator's locks are held: the report must still be
// written whole and the process must still end with the signal, every time.
TEST_F(CrashProcessTest, FatalSignalWhileTheAllocatorIsBusyLeavesAWholeReport) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // ThreadSanitizer defers asynchronous signals to its own safe points and does not
  // support forking threaded processes, so the situation cannot arise under it.
  GTEST_SKIP();
#endif
#endif
  for (int run = 0; run < 20; ++run) {
    EXPECT_EXIT(
        {
          start_program(true);
          ::alarm(20);  // a hang ends the child with SIGALRM, not the test run
          static std::atomic<bool> spinning{false};
          std::thread worker([] {
            spinning = true;
            for (unsigned i = 0;; ++i) {
              void* p = std::malloc(16 + (i * 7919u) % 65536);
              std::free(p);
              if (i % 64 == 0) {
                pid_t child = ::fork();
                if (child == 0) ::_exit(0);
                if (child > 0) ::waitpid(child, nullptr, 0);
              }
            }
          });
          while (!spinning) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::microseconds(200 + run * 150));
          ::pthread_kill(worker.native_handle(), SIGSEGV);
          worker.join();
        },
        ended_by_the_crash,
        "");
    auto found = reports();
    ASSERT_EQ(found.size(), 1u) << "run " << run;
    auto text = test::read_file(found[0]);
    EXPECT_TRUE(text.starts_with("Tamri App crash report\n")) << text;
    EXPECT_NE(text.find("App version: 1.5.0 (0123456789ab)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("--- PANIC ---\npanicked at an unknown location:\nfatal signal SIGSEGV (Segmentation fault)\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("--- LAST 400 LOG LINES ---\n"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("before the crash n=1\n[^\n]+ the program ends on a fatal signal "
                                                   "signal=\"SIGSEGV \\(Segmentation fault\\)\"[^\n]+\n$")))
        << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    fs::remove(found[0]);
  }
}

TEST_F(CrashProcessTest, SwitchOffLeavesNoReport) {
  EXPECT_EXIT(
      {
        start_program(false);
        TAMRI_PANIC("boom");
      },
      ::testing::KilledBySignal(SIGABRT), "panicked at");
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(log_text().find("crash report"), std::string::npos);
}

TEST_F(CrashProcessTest, WithoutDownloadsReportsGoToTheLogFolder) {
  fs::remove(dir / "downloads");
  platform::FixedFolders no_downloads{dir / "roaming", dir / "local", std::nullopt};
  EXPECT_EXIT(
      {
        test::write_file(dir / "roaming/settings.json", "{\"crashLogging\": true}");
        if (!logging::init_logging(logging::LogSetup{no_downloads, env})) std::_Exit(3);
        init_crash_reporting(no_downloads, CrashConfig{"1.5.0", kRevision});
        TAMRI_PANIC("boom");
      },
      ::testing::KilledBySignal(SIGABRT), "");
  bool found = false;
  for (const auto& e : fs::directory_iterator(dir / "local/logs"))
    found |= e.path().filename().string().starts_with("tamri_app_crash_");
  EXPECT_TRUE(found);
}

// Settings and data under one base: the log lies in a folder inside the settings folder,
// and the settings folder is opened to everyone while the program runs. The crash writer
// at the signal takes the settings folder for the program's own, as every road does
// whatever the layout: the report shows the log's last lines, and the day's log holds the
// record of the end.
TEST_F(CrashProcessTest, AFatalSignalsReportReadsTheLogInsideTheSettingsFolder) {
  const fs::path roaming = dir / "base/com.tamri.desktop";
  const platform::FixedFolders one_base{roaming, roaming / "local", dir / "downloads"};
  EXPECT_EXIT(
      {
        // As the program's start tells them.
        platform::set_program_folders({roaming, roaming / "local"});
        test::write_file(roaming / "settings.json", "{\"crashLogging\": true}");
        env.set("NO_COLOR", "1");
        if (!logging::init_logging(logging::LogSetup{one_base, env})) std::_Exit(3);
        init_crash_reporting(one_base, CrashConfig{"1.5.0", "TAMRI-COMMIT:" + kRevision});
        TAMRI_LOG(logging::Level::Warn, "tamri_app_lib", "before the crash", logging::field("n", 1));
        logging::flush_installed_log(std::chrono::seconds(5));
        ::chmod(roaming.c_str(), 0777);
        std::thread([] { raise(SIGSEGV); }).join();
      },
      ended_by_the_crash,
      "");
  auto found = reports();
  ASSERT_EQ(found.size(), 1u);
  const std::string text = test::read_file(found[0]);
  const auto log_section = text.substr(text.find("--- LAST 400 LOG LINES ---\n"));
  EXPECT_NE(log_section.find("WARN tamri_app_lib: before the crash n=1\n"), std::string::npos) << log_section;
  std::string log;
  for (const auto& e : fs::directory_iterator(roaming / "local/logs")) log += test::read_file(e.path());
  EXPECT_NE(log.find("ERROR tamri_app_lib::crash: the program ends on"), std::string::npos) << log;
}

// With no log open, the report's log section holds nothing: the report ends with its
// heading and the line feed that closes the file, at a signal as at a panic.
TEST_F(CrashProcessTest, WithoutALogTheLogSectionIsEmpty) {
  for (const bool signal : {true, false}) {
    SCOPED_TRACE(signal ? "at a signal" : "at a panic");
    for (const auto& e : fs::directory_iterator(dir / "downloads")) fs::remove(e.path());
    EXPECT_EXIT(
        {
          test::write_file(dir / "roaming/settings.json", "{\"crashLogging\": true}");
          init_crash_reporting(folders, CrashConfig{"1.5.0", "TAMRI-COMMIT:" + kRevision});
          if (signal) std::thread([] { raise(SIGSEGV); }).join();
          TAMRI_PANIC("boom");
        },
        [](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); }, "");
    auto found = reports();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(test::read_file(found[0]).ends_with("\n\n--- LAST 400 LOG LINES ---\n\n")) << test::read_file(found[0]);
  }
}

// A Downloads folder the user cannot write (made by root at 0755, made immutable) would
// lose every report: the start finds that out, says where the reports go instead, and
// they go to the log folder. One that takes new files has the log folder behind it.
TEST(CrashFolders, ADownloadsFolderThatTakesNoNewFileGivesWayToTheLogFolder) {
  test::ScratchDir dir;
  const fs::path downloads = dir / "downloads", logs = dir / "local/logs";
  fs::create_directories(downloads);
  const platform::FixedFolders folders{dir / "roaming", dir / "local", downloads};
  auto chosen = choose_crash_folders(folders);
  EXPECT_EQ(chosen.folder, downloads);
  EXPECT_EQ(chosen.fallback, logs);
  EXPECT_TRUE(chosen.refused.empty());

  chosen = choose_crash_folders(platform::FixedFolders{dir / "roaming", dir / "local", std::nullopt});
  EXPECT_EQ(chosen.folder, logs);
  EXPECT_EQ(chosen.fallback, std::nullopt);
  EXPECT_TRUE(chosen.refused.empty());

  {
    test::ImmutableFolder immutable(downloads);
    if (immutable.made()) {
      chosen = choose_crash_folders(folders);
      EXPECT_EQ(chosen.folder, logs);
      EXPECT_EQ(chosen.fallback, std::nullopt);
      EXPECT_EQ(chosen.refused,
                std::vector<std::string>{"Downloads folder " + downloads.string() + ": Operation not permitted"});
    } else {
      std::printf("note: no immutable folder can be made here: its case is left out\n");
    }
  }

  // Root's folder at 0755, to another user (in a child: the change lasts).
  if (::geteuid() != 0) return;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string wrong = test::run_unprivileged([&]() -> std::string {
    const auto theirs = choose_crash_folders(folders);
    const std::vector<std::string> refused{"Downloads folder " + downloads.string() + ": Permission denied"};
    if (theirs.folder == logs && !theirs.fallback && theirs.refused == refused) return {};
    return "folder=" + (theirs.folder ? theirs.folder->string() : std::string("none")) +
           " fallback=" + std::to_string(theirs.fallback.has_value()) +
           " refused=" + (theirs.refused.empty() ? std::string() : theirs.refused[0]);
  });
  EXPECT_EQ(wrong, "");
}

// A fatal signal and a raised panic, with a Downloads folder made immutable before the
// start: the start's warning says so, and the reports are in the log folder.
TEST_F(CrashProcessTest, WithAnImmutableDownloadsFolderReportsGoToTheLogFolder) {
  test::ImmutableFolder immutable(dir / "downloads");
  if (!immutable.made()) GTEST_SKIP() << "no immutable folder can be made here";
  auto in_logs = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir / "local/logs"))
      if (e.path().filename().string().starts_with("tamri_app_crash_")) found.push_back(e.path());
    return found;
  };
  EXPECT_EXIT(
      {
        start_program(true);
        std::thread([] { raise(SIGSEGV); }).join();
      },
      ended_by_the_crash,
      "");
  auto found = in_logs();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(test::read_file(found[0]).starts_with("Tamri App crash report\n"));
  EXPECT_NE(log_text().find("WARN tamri_app_lib::crash: crash reports go to another folder refused=Downloads folder " +
                            (dir / "downloads").string() + ": Operation not permitted folder=" +
                            (dir / "local/logs").string() + "\n"),
            std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("crash report written file=" + found[0].string() + "\n"), std::string::npos);
  EXPECT_TRUE(reports().empty());
}

// The signal-safe writer in a folder others may share: a link or a FIFO at the report's
// name (predictable to the second) is neither written through nor waited on; the report
// takes the next free name.
TEST_F(CrashProcessTest, AFatalSignalsReportTakesTheNextFreeName) {
  const fs::path target = dir / "elsewhere";
  test::write_file(target, "not the program's");
  const std::int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  auto numbered = [](std::string name, int n) { return name.insert(name.size() - 4, "-" + std::to_string(n)); };
  // Every second the child may crash in: a link at the first name, a FIFO at the second.
  for (std::int64_t t = start; t < start + 120; ++t) {
    fs::create_symlink(target, dir / "downloads" / report_file_name(t));
    ASSERT_EQ(::mkfifo((dir / "downloads" / numbered(report_file_name(t), 2)).c_str(), 0600), 0);
  }
  EXPECT_EXIT(
      {
        start_program(true);
        std::thread([] { raise(SIGSEGV); }).join();
      },
      ended_by_the_crash,
      "");
  std::vector<fs::path> written;
  for (const auto& report : reports())
    if (fs::symlink_status(report).type() == fs::file_type::regular) written.push_back(report);
  ASSERT_EQ(written.size(), 1u);
  const std::string name = written[0].filename().string();
  EXPECT_TRUE(name.ends_with("-3.txt")) << name;
  EXPECT_TRUE(test::read_file(written[0]).starts_with("Tamri App crash report\n"));
  EXPECT_EQ(test::read_file(target), "not the program's");
  EXPECT_NE(log_text().find("crash report written file=" + written[0].string() + "\n"), std::string::npos);
}

// Whatever the umask, a fatal signal's report (written by the signal-safe writer), the
// log and their folders are the user's alone.
TEST_F(CrashProcessTest, AFatalSignalsReportAndTheLogAreTheUsersAlone) {
  EXPECT_EXIT(
      {
        ::umask(0);
        start_program(true);
        std::thread([] { raise(SIGSEGV); }).join();
      },
      ended_by_the_crash,
      "");
  auto found = reports();
  ASSERT_EQ(found.size(), 1u);
  auto mode = [](const fs::path& path) { return fs::status(path).permissions(); };
  const auto file = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(mode(found[0]), file);
  EXPECT_EQ(mode(dir / "local"), fs::perms::owner_all);
  EXPECT_EQ(mode(dir / "local/logs"), fs::perms::owner_all);
  for (const auto& e : fs::directory_iterator(dir / "local/logs")) EXPECT_EQ(mode(e.path()), file) << e.path();
}

}  // namespace
}  // namespace tamri::crash
