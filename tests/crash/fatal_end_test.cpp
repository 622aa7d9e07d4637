// Every kind of abnormal end, provoked in a child process set up as the program sets
// itself up, leaves a log record naming it, with crash reports off; the records queued
// just before the end reach the file ahead of it. With crash reports on, the report
// follows the record.
#include <gtest/gtest.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crash/crash.h"
#include "logging/fatal_trace.h"
#include "logging/library_route.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "support/scratch.h"
#include "support/time_scale.h"

namespace tamri::crash {
namespace {
namespace fs = std::filesystem;

constexpr int kQueuedBefore = 3000;

// Any abnormal end: a signal, or a non-zero exit (a sanitizer's own handler for the
// signal, which the program's hands the signal on to, exits instead).
bool ended_abnormally(int status) {
  return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

[[noreturn]] void provoke_segv() {
  // An address the compiler cannot see through, so that it neither warns nor drops the write.
  int* volatile where = reinterpret_cast<int*>(16);
  *where = 1;
  std::_Exit(0);
}

[[noreturn]] void provoke_bus(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  (void)page[0];  // past the end of the (empty) file
  std::_Exit(0);
}

[[noreturn]] void provoke_fpe() {
#if defined(__x86_64__)
  int dividend = 1, divisor = 0;
  // The processor's own division, out of the sanitizer's sight.
  asm volatile("cltd; idivl %[d]" : "+a"(dividend) : [d] "r"(divisor) : "edx");
#else
  ::raise(SIGFPE);
#endif
  std::_Exit(0);
}

[[noreturn]] void throw_on_named_thread() {
  std::thread([] {
    pthread_setname_np(pthread_self(), "dongle-pump");
    throw std::runtime_error("pump failed");
  }).join();
  std::_Exit(0);
}

[[noreturn]] void throw_on_the_runtime_thread() {
  runtime::Runtime rt;
  boost::asio::post(rt.executor(), [] { throw std::logic_error("a handler threw"); });
  for (;;) ::pause();
}

[[noreturn]] void throw_on_the_blocking_pool() {
  runtime::Runtime rt;
  (void)runtime::post_blocking(rt.executor(), [] { throw std::out_of_range("a blocking call threw"); });
  for (;;) ::pause();
}

struct Kind {
  std::string name;
  std::function<void(const fs::path& scratch)> provoke;
  std::function<bool(int)> status;
  std::string record;  // a regular expression for the record that names the end
};

std::vector<Kind> kinds() {
  const std::string signal_from_self = "thread=\"main\" sender=[0-9]+ sender_name=\"[^\"]*\"";
  std::vector<Kind> all = {
      {"SIGSEGV", [](const fs::path&) { provoke_segv(); }, ended_abnormally,
       "the program ends on a fatal signal signal=\"SIGSEGV \\(Segmentation fault\\)\" thread=\"main\" "
       "address=0x0000000000000010"},
      {"SIGBUS", [](const fs::path& dir) { provoke_bus(dir / "empty"); }, ended_abnormally,
       "the program ends on a fatal signal signal=\"SIGBUS \\(Bus error\\)\" thread=\"main\" address=0x[0-9a-f]{16}"},
      {"SIGILL", [](const fs::path&) { __builtin_trap(); }, ended_abnormally,
       "the program ends on a fatal signal signal=\"SIGILL \\(Illegal instruction\\)\" thread=\"main\" "
       "address=0x[0-9a-f]{16}"},
      {"SIGFPE", [](const fs::path&) { provoke_fpe(); }, ended_abnormally,
       "the program ends on a fatal signal signal=\"SIGFPE \\(Floating point exception\\)\" thread=\"main\" "
       "(address=0x[0-9a-f]{16}|sender=)"},
      {"abort", [](const fs::path&) { std::abort(); }, ::testing::KilledBySignal(SIGABRT),
       "the program ends on a fatal signal signal=\"SIGABRT \\(Aborted\\)\" " + signal_from_self},
      {"SIGSYS", [](const fs::path&) { ::raise(SIGSYS); }, ::testing::KilledBySignal(SIGSYS),
       "the program ends on a fatal signal signal=\"SIGSYS \\(Bad system call\\)\" " + signal_from_self},
      // GLib's fatal error: its own record, then the breakpoint trap it ends with.
      {"g_error", [](const fs::path&) { g_log("tamri-test", G_LOG_LEVEL_ERROR, "the bus went away"); },
       ::testing::KilledBySignal(SIGTRAP),
       "ERROR tamri-test: the bus went away\n[^\n]*the program ends on a fatal signal signal=\"SIGTRAP "
       "\\(Trace/breakpoint trap\\)\" thread=\"main\""},
      {"fatal critical",
       [](const fs::path&) {
         g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
         g_log("tamri-test", G_LOG_LEVEL_CRITICAL, "assertion 'view != NULL' failed");
       },
       ::testing::KilledBySignal(SIGTRAP),
       " WARN tamri-test: assertion 'view != NULL' failed\n[^\n]*the program ends on a fatal signal "
       "signal=\"SIGTRAP \\(Trace/breakpoint trap\\)\""},
      {"exception on a named thread", [](const fs::path&) { throw_on_named_thread(); }, ended_abnormally,
       "the program ends on an uncaught exception thread=\"dongle-pump\" "
       "exception=\"std::runtime_error: pump failed\""},
      {"exception on the runtime thread", [](const fs::path&) { throw_on_the_runtime_thread(); }, ended_abnormally,
       "the program ends on an uncaught exception thread=\"tamri-runtime\" "
       "exception=\"std::logic_error: a handler threw\""},
      {"exception on the blocking pool", [](const fs::path&) { throw_on_the_blocking_pool(); }, ended_abnormally,
       "the program ends on an uncaught exception thread=\"[^\"]+\" "
       "exception=\"std::out_of_range: a blocking call threw\""},
      {"std::terminate", [](const fs::path&) { std::terminate(); }, ::testing::KilledBySignal(SIGABRT),
       "the program ends on std::terminate thread=\"main\" exception=\"none\""},
      {"raised panic", [](const fs::path&) { TAMRI_PANIC("the session table is inconsistent"); },
       ::testing::KilledBySignal(SIGABRT),
       "the program ends on a raised panic thread=\"main\" panic=\"panicked at [^\"]*fatal_end_test.cpp:[0-9]+:[0-9]+:"
       "\\\\nthe session table is inconsistent\""},
      {"exit from a library", [](const fs::path&) { std::exit(7); }, ::testing::ExitedWithCode(7),
       "the program ends on exit\\(\\) before its orderly end thread=\"main\""},
      // A library that says why it ends and then leaves with _exit (GTK on a lost Wayland
      // display): a watch on its records writes the end's record after its message.
      {"message before a library's _exit",
       [](const fs::path&) {
         logging::watch_library_records([](std::string_view domain, int, std::string_view message) {
           if (domain == "tamri-test" && message.starts_with("Error reading events"))
             logging::log_fatal_end("the loss of its display connection", "display", "wayland-0");
         });
         g_log("tamri-test", G_LOG_LEVEL_WARNING, "Error reading events from display: Broken pipe");
         ::_exit(1);
       },
       ::testing::ExitedWithCode(1),
       " WARN tamri-test: Error reading events from display: Broken pipe\n[^\n]*the program ends on the loss of its "
       "display connection thread=\"main\" display=\"wayland-0\""},
  };
#ifndef NDEBUG
  all.push_back({"assert", [](const fs::path&) { assert(std::getenv("HOME") == nullptr && "no home"); },
                 ::testing::KilledBySignal(SIGABRT),
                 "the program ends on a fatal signal signal=\"SIGABRT \\(Aborted\\)\" " + signal_from_self});
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  all.push_back({"sanitizer report",
                 [](const fs::path&) {
                   auto* freed = new int(1);
                   delete freed;
                   [[maybe_unused]] volatile int read = *freed;
                 },
                 ended_abnormally, "the program ends on a sanitizer's report thread=\"main\""});
#endif
#endif
  return all;
}

class FatalEndTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "downloads"); }

  // Runs in the child: the program's own start-up order, then records that are still
  // queued when the end comes.
  void start_program(bool reports) {
    if (reports) test::write_file(dir / "roaming/settings.json", "{\n  \"crashLogging\": true\n}");
    env.set("NO_COLOR", "1");
    if (!logging::init_logging(logging::LogSetup{folders, env})) std::_Exit(3);
    init_crash_reporting(folders, CrashConfig{"1.5.0", "TAMRI-COMMIT:0123456789abcdef0123456789abcdef01234567",
                                              test::scaled(std::chrono::milliseconds(5000))});
    for (int i = 0; i < kQueuedBefore; ++i)
      TAMRI_LOG(logging::Level::Warn, "tamri_app_lib", "before the end", logging::field("i", i));
  }

  std::string log_text() {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir / "local/logs"))
      if (e.path().extension() == ".log") all += test::read_file(e.path());
    return all;
  }

  std::vector<fs::path> reports() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir / "downloads")) found.push_back(e.path());
    return found;
  }

  // The record naming the end follows every record queued before it.
  void expect_end_record(const std::string& kind, const std::string& record) {
    const auto text = log_text();
    std::smatch m;
    const std::string last_queued = "before the end i=" + std::to_string(kQueuedBefore - 1) + "\n";
    const auto tail = text.rfind(last_queued);
    ASSERT_TRUE(std::regex_search(text, m, std::regex(record)))
        << kind << ":\n" << text.substr(tail == std::string::npos ? 0 : tail);
    const auto queued_at = text.find(last_queued);
    ASSERT_NE(queued_at, std::string::npos) << kind << ": the records queued before the end are lost";
    EXPECT_LT(queued_at, static_cast<std::size_t>(m.position(0))) << kind;
    // One end, one record (a sanitizer that the signal is handed on to dies of it too).
    const std::string_view end = "the program ends on ";
    std::size_t ends = 0;
    for (auto at = text.find(end); at != std::string::npos; at = text.find(end, at + 1)) ++ends;
    EXPECT_EQ(ends, 1u) << kind;
    // The record has the file's layout, on a line of its own.
    const auto line_start = text.rfind('\n', static_cast<std::size_t>(m.position(0))) + 1;
    EXPECT_TRUE(std::regex_search(text.substr(line_start, 40),
                                  std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z (ERROR| WARN) ")))
        << kind << ": " << text.substr(line_start, 200);
  }

  test::ScratchDir dir;
  platform::FixedFolders folders{dir / "roaming", dir / "local", dir / "downloads"};
  platform::MapEnvironment env;
};

TEST_F(FatalEndTest, EveryAbnormalEndIsLoggedWithoutCrashReports) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(dir / "local");
    EXPECT_EXIT(
        {
          start_program(false);
          kind.provoke(dir.path());
          std::_Exit(0);
        },
        kind.status, "");
    expect_end_record(kind.name, kind.record);
    EXPECT_TRUE(reports().empty());
  }
}

TEST_F(FatalEndTest, AnOrderlyEndIsNoAbnormalOne) {
  EXPECT_EXIT(
      {
        start_program(false);
        logging::note_orderly_end();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(log_text().find("the program ends"), std::string::npos);
}

TEST_F(FatalEndTest, WithCrashReportsTheReportFollowsTheRecord) {
  EXPECT_EXIT(
      {
        start_program(true);
        provoke_segv();
      },
      ended_abnormally, "");
  expect_end_record("SIGSEGV", "the program ends on a fatal signal signal=\"SIGSEGV \\(Segmentation fault\\)\"");
  const auto found = reports();
  ASSERT_EQ(found.size(), 1u);
  const auto text = log_text();
  EXPECT_LT(text.find("the program ends on a fatal signal"),
            text.find("crash report written file=" + found[0].string()));
  // The report's last log lines end with the record of the end.
  const auto report = test::read_file(found[0]);
  EXPECT_TRUE(std::regex_search(report, std::regex("the program ends on a fatal signal [^\n]*\n$"))) << report;
}

// A "*.log" name that sorts after today's (a file dated in the future) is not the log: the
// record of the end goes to today's file, the one the records before it went to, and the
// report's log lines are that file's, for a fatal signal and a raised panic alike. The
// other file is left as it was.
TEST_F(FatalEndTest, AFileDatedInTheFutureIsNotTheLog) {
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "fatal signal" : "raised panic");
    fs::remove_all(dir / "local");
    for (const auto& report : reports()) fs::remove(report);
    const auto future = dir / "local/logs/tamri-app.2999-12-31.log";
    test::write_file(future, "planted\n");
    EXPECT_EXIT(
        {
          start_program(true);
          if (by_signal) provoke_segv();
          TAMRI_PANIC("the session table is inconsistent");
        },
        ended_abnormally, "");
    EXPECT_EQ(test::read_file(future), "planted\n");
    std::string today;
    for (const auto& e : fs::directory_iterator(dir / "local/logs"))
      if (e.path() != future) today += test::read_file(e.path());
    EXPECT_NE(today.find("before the end i=" + std::to_string(kQueuedBefore - 1) + "\n"), std::string::npos);
    EXPECT_NE(today.find("the program ends on "), std::string::npos);
    const auto found = reports();
    ASSERT_EQ(found.size(), 1u);
    const auto report = test::read_file(found[0]);
    const auto lines = report.substr(report.find("--- LAST 400 LOG LINES ---\n"));
    EXPECT_EQ(lines.find("planted"), std::string::npos) << lines;
    EXPECT_NE(lines.find("before the end i=" + std::to_string(kQueuedBefore - 1) + "\n"), std::string::npos) << lines;
  }
}

}  // namespace
}  // namespace tamri::crash
