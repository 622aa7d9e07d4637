// The log set-up as a whole: filter choice, file and standard-error copies, colour,
// the bounded queue, set-up failures, the process-wide install and the end of the process.
#include "logging/setup.h"

#include <gtest/gtest.h>

#include <regex>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log_fixture.h"
#include "support/scratch.h"
#include "support/thread_limit.h"
#include "support/time_scale.h"

namespace tamri::logging {
namespace {
namespace fs = std::filesystem;
using test::read_file;

class LogSetupTest : public ::testing::Test {
 public:
  LogSetupTest() { clock.set(2026, 12, 12, 15, 40, 5); }

  std::shared_ptr<LogSink> build() {
    LogSetup setup{folders, env, clock.clock(), err.out()};
    auto sink = build_log_sink(setup);
    EXPECT_TRUE(sink) << (sink ? "" : sink.error());
    return sink ? *sink : nullptr;
  }
  std::string file_text(const std::shared_ptr<LogSink>& sink) {
    sink->writer()->flush();
    return read_file(dir / "local/logs/tamri-app.2026-12-12.log");
  }

  test::ScratchDir dir;
  platform::FixedFolders folders{dir / "roaming", dir / "local", dir / "dl"};
  platform::MapEnvironment env;
  test::FakeClock clock;
  test::TextRecorder err;
};

TEST_F(LogSetupTest, DefaultFilterDecidesWhatReachesFileAndStandardError) {
  env.set("NO_COLOR", "1");
  auto sink = build();
  sink->write(Level::Info, "tamri_app_lib::crash", "crash logging setting changed", {field("enabled", true)});
  sink->write(Level::Info, "tamri_runtime::pool", "library info", {});
  sink->write(Level::Warn, "hyper::client", "library warning", {});
  sink->write(Level::Debug, "tamri_app_lib::session", "debug", {});
  const std::string expected =
      "2026-12-12T15:40:05.000000Z  INFO tamri_app_lib::crash: crash logging setting changed enabled=true\n"
      "2026-12-12T15:40:05.000000Z  WARN hyper::client: library warning\n";
  EXPECT_EQ(file_text(sink), expected);
  EXPECT_EQ(err.get(), expected);  // NO_COLOR: the same bytes, no codes
}

TEST_F(LogSetupTest, FilterVariableOverridesOnlyWhenItParses) {
  struct Case {
    std::optional<std::string> value;
    bool debug_passes;
    bool app_info_passes;
  };
  const Case cases[] = {{std::nullopt, false, true}, {"debug", true, true}, {"tamri_app=loud", false, true},
                        {"", false, true},           {"error", false, false}};
  for (const auto& c : cases) {
    platform::MapEnvironment e;
    if (c.value) e.set(std::string(kLogFilterVariable), *c.value);
    auto f = choose_filter(e);
    EXPECT_EQ(f.enabled(Level::Debug, "some::lib"), c.debug_passes) << c.value.value_or("<unset>");
    EXPECT_EQ(f.enabled(Level::Info, "tamri_app_lib::crash"), c.app_info_passes) << c.value.value_or("<unset>");
  }
}

TEST_F(LogSetupTest, StandardErrorIsColouredUnlessNoColorIsNonEmpty) {
  for (const char* no_color : {static_cast<const char*>(nullptr), ""}) {
    if (no_color)
      env.set("NO_COLOR", no_color);
    else
      env.unset("NO_COLOR");
    err.text.clear();
    auto sink = build();
    sink->write(Level::Error, "tamri_app_lib", "boom", {field("text", "a\"b")});
    EXPECT_NE(err.get().find("\x1b["), std::string::npos);
    auto file = file_text(sink);
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
    EXPECT_NE(file.find(R"(boom text="a\"b")"), std::string::npos);
  }
}

TEST_F(LogSetupTest, FullQueueDropsRecordsInsteadOfWaiting) {
  // Hold the writer thread inside its first write until the queue has overflowed.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto test_thread = std::this_thread::get_id();
  auto base = clock.clock();
  LogSetup setup{folders, env,
                 [&, base] {
                   if (std::this_thread::get_id() != test_thread) {
                     std::unique_lock lock(m);
                     cv.wait(lock, [&] { return release; });
                   }
                   return base();
                 },
                 err.out()};
  setup.options.queue_capacity = 3;
  env.set("NO_COLOR", "1");
  auto sink = *build_log_sink(setup);
  for (int i = 0; i < 10; ++i) sink->write(Level::Warn, "t", "r", {field("i", i)});
  // Three records are held (queued or with the writer); the rest are dropped.
  auto dropped = sink->writer()->dropped();
  EXPECT_EQ(dropped, 7u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  sink->writer()->flush();
  auto text = read_file(dir / "local/logs/tamri-app.2026-12-12.log");
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), 10 - dropped);
  EXPECT_NE(text.find(" i=0\n"), std::string::npos);
}

TEST_F(LogSetupTest, SetUpFailuresGiveTheirTexts) {
  platform::FixedFolders no_local{dir / "roaming", std::nullopt, std::nullopt};
  auto r1 = build_log_sink(LogSetup{no_local, env, clock.clock(), err.out()});
  EXPECT_EQ(r1.error(), "no app log dir: local data folder not available");

  test::write_file(dir / "blocker", "a file where a folder should be");
  platform::FixedFolders blocked{std::nullopt, dir / "blocker", std::nullopt};
  auto r2 = build_log_sink(LogSetup{blocked, env, clock.clock(), err.out()});
  // The program's local folder itself lies in the user's folder: a file there stays.
  EXPECT_EQ(r2.error(), "create " + (dir / "blocker/logs").string() + ": not a folder");

  fs::create_directories(dir / "local/logs/tamri-app.2026-12-12.log");
  auto r3 = build_log_sink(LogSetup{folders, env, clock.clock(), err.out()});
  EXPECT_EQ(r3.error(), "build log appender: failed to create log file: Is a directory");
}

// The process-wide install runs in a child process so it leaves this one untouched.
bool install_once_and_open(LogSetupTest& t) {
  t.env.set("NO_COLOR", "1");
  if (open_log_file()) return false;
  if (!init_logging(LogSetup{t.folders, t.env, t.clock.clock(), t.err.out()})) return false;
  const auto file = t.dir / "local/logs/tamri-app.2026-12-12.log";
  if (open_log_file() != file) return false;
  TAMRI_LOG(Level::Info, "tamri_app_lib", "tamri app started", field("version", "1.5.0"));
  // A second set-up succeeds but changes nothing.
  test::ScratchDir other;
  platform::FixedFolders elsewhere{std::nullopt, other.path(), std::nullopt};
  if (!init_logging(LogSetup{elsewhere, t.env, t.clock.clock(), t.err.out()})) return false;
  if (open_log_file() != file) return false;
  flush_installed_log(test::scaled(std::chrono::seconds(5)));
  return read_file(file) ==
         "2026-12-12T15:40:05.000000Z  INFO tamri_app_lib: tamri app started version=\"1.5.0\"\n";
}

TEST_F(LogSetupTest, InitLoggingInstallsOnceAndOpensTheLogFile) {
  EXPECT_EXIT(std::_Exit(install_once_and_open(*this) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// What stood at the day's name and had to go aside for the log to open is said in the
// log itself once it is there, not on standard error alone.
TEST_F(LogSetupTest, TheDaysLeftoverIsLoggedOnceTheLogIsThere) {
  const auto day = dir / "local/logs/tamri-app.2026-12-12.log";
  fs::create_directories(day.parent_path());
  ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0);
  auto child = [&] {
    env.set("NO_COLOR", "1");
    if (!init_logging(LogSetup{folders, env, clock.clock(), err.out()})) std::_Exit(2);
    flush_installed_log(test::scaled(std::chrono::seconds(5)));
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(day), "2026-12-12T15:40:05.000000Z  WARN tamri_app_lib::logging: leftover moved aside path=" +
                                day.string() + " moved_to=" + day.string() + ".bad error=\"not a regular file\"\n");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(day.string() + ".bad")));
}

// What goes aside for a later day's file (a FIFO at tomorrow's name) is logged as every
// record is: through the filter, which may refuse it, and, passing, into the file (the new
// day's), then to standard error; the notice on standard error is said whatever the
// filter. With the writer thread, and without one, when the record is emitted while the
// record that turned the day is being written.
TEST_F(LogSetupTest, TheDaysTurnsLeftoverTakesTheRoadOfEveryRecord) {
  // The child writes in this test's folder, which this process reads afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto tomorrow = dir / "local/logs/tamri-app.2026-12-13.log";
  const std::string said = "2026-12-13T00:00:01.000000Z  WARN tamri_app_lib::logging: leftover moved aside path=" +
                           tomorrow.string() + " moved_to=" + tomorrow.string() + ".bad error=\"not a regular file\"\n";
  const std::string after = "2026-12-13T00:00:01.000000Z ERROR tamri_app_lib: after midnight n=1\n";
  struct Case {
    const char* name;
    bool writer_thread;
    const char* filter;  // none: the default
    bool passes;
  };
  const Case cases[] = {{"the default filter", true, nullptr, true},
                        {"a filter of errors alone", true, "error", false},
                        {"no writer thread", false, nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "local");
    fs::create_directories(tomorrow.parent_path());
    ASSERT_EQ(::mkfifo(tomorrow.c_str(), 0600), 0);
    auto child = [&] {
      env.set("NO_COLOR", "1");
      if (c.filter) env.set(std::string(kLogFilterVariable), c.filter);
      if (!c.writer_thread && !test::refuse_new_threads(dir.path())) std::_Exit(2);
      if (!init_logging(LogSetup{folders, env, clock.clock(), err.out()})) std::_Exit(3);
      clock.set(2026, 12, 13, 0, 0, 1);
      TAMRI_LOG(Level::Error, "tamri_app_lib", "after midnight", field("n", 1));
      // Twice: the first waits for the record that turned the day, while which the
      // leftover's own was emitted; the second for that one.
      flush_installed_log(test::scaled(std::chrono::seconds(5)));
      flush_installed_log(test::scaled(std::chrono::seconds(5)));
      test::write_file(dir / "stderr.txt", err.get());
      std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(tomorrow.string() + ".bad")));
    EXPECT_EQ(read_file(tomorrow), after + (c.passes ? said : ""));
    const std::string shown = read_file(dir / "stderr.txt");
    EXPECT_NE(shown.find("log: " + tomorrow.string() + " was refused (not a regular file); moved it aside to " +
                         tomorrow.string() + ".bad\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find(said) != std::string::npos, c.passes) << shown;
    EXPECT_NE(shown.find(after), std::string::npos) << shown;
  }
}

// A set-up that finds no log file has none open, but the records that follow still reach
// standard error, in the file's layout: the warnings of the start (no single instance,
// the page's storage for this run only) are not lost.
bool failed_init_still_writes_standard_error(LogSetupTest& t, const platform::Folders& folders,
                                             std::string_view error) {
  t.env.set("NO_COLOR", "1");
  auto r = init_logging(LogSetup{folders, t.env, t.clock.clock(), t.err.out()});
  if (r || open_log_file()) return false;
  TAMRI_LOG(Level::Warn, "tamri_app_lib::shell", "single instance unavailable", field("error", "no folder"));
  TAMRI_LOG(Level::Debug, "tamri_app_lib::shell", "filtered out", {});
  const std::string shown = t.err.get();
  // What differs, on the child's standard error for the death test's message.
  std::fprintf(stderr, "error: %s\nshown: %s", r.error().c_str(), shown.c_str());
  return r.error() == error &&
         shown == "2026-12-12T15:40:05.000000Z  WARN tamri_app_lib::shell: single instance unavailable error=\"no folder\"\n";
}

TEST_F(LogSetupTest, FailedInitRecordsNoFolderAndWritesStandardError) {
  platform::FixedFolders none{std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EXIT(std::_Exit(failed_init_still_writes_standard_error(*this, none,
                                                                 "no app log dir: local data folder not available")
                             ? 0
                             : 1),
              ::testing::ExitedWithCode(0), "");
  // A folder of the user's at the day's name is neither opened nor replaced. (What the
  // program refuses there, such as a FIFO, is moved aside: daily_file_test.)
  const auto folder = dir / "local/logs/tamri-app.2026-12-12.log";
  fs::create_directories(folder);
  EXPECT_EXIT(std::_Exit(failed_init_still_writes_standard_error(
                             *this, folders, "build log appender: failed to create log file: Is a directory")
                             ? 0
                             : 1),
              ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_directory(folder));
}

// The system refuses the log its threads (a process limit, in a child process): the
// file is still written, each record by the thread that emits it, and a termination
// signal keeps its default action.
TEST_F(LogSetupTest, WithoutAWriterThreadRecordsAreWrittenAsTheyCome) {
  // The child writes in this test's folder, which this process reads afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto child = [this] {
    env.set("NO_COLOR", "1");
    if (!test::refuse_new_threads(dir.path())) std::_Exit(2);
    // What the log says on standard error, there for the parent to read.
    auto to_stderr = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
    if (!init_logging(LogSetup{folders, env, clock.clock(), to_stderr})) std::_Exit(3);
    install_termination_flush();
    for (int i = 0; i < 3; ++i) TAMRI_LOG(Level::Info, "tamri_app_lib", "written", field("i", i));
    // No exit handler runs, the log's flush among them: the records are on disk already.
    std::_Exit(0);
  };
  // Both refusals are said where the user who started the program sees them.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "log: no writer thread \\(Resource temporarily unavailable\\); each record is written as it comes\n"
              "(.|\n)*no record of a termination signal \\(no thread to write it: Resource temporarily "
              "unavailable\\): the signals end the program at once\n");
  EXPECT_EQ(read_file(dir / "local/logs/tamri-app.2026-12-12.log"),
            "2026-12-12T15:40:05.000000Z  INFO tamri_app_lib: written i=0\n"
            "2026-12-12T15:40:05.000000Z  INFO tamri_app_lib: written i=1\n"
            "2026-12-12T15:40:05.000000Z  INFO tamri_app_lib: written i=2\n");
}

// The end of the process, in a child process: the writer thread is held before its first
// record until the end has begun (or for good), so every record is still queued when
// the program exits or takes a termination signal.
enum class End { Exit, Terminate };
constexpr int kEndRecords = 5000;
std::atomic<bool> g_writer_released{false};

void release_writer() {
  g_writer_released = true;
  g_writer_released.notify_all();
}

[[noreturn]] void end_with_queued_records(LogSetupTest& t, End end, bool writer_stuck, int sig = SIGTERM) {
  t.env.set("NO_COLOR", "1");
  LogSetup setup{t.folders, t.env,
                 [base = t.clock.clock()] {
                   // Only the writer thread is held (the termination thread logs too).
                   char name[16] = {};
                   pthread_getname_np(pthread_self(), name, sizeof name);
                   if (std::string_view(name) == "tamri-log") g_writer_released.wait(false);
                   return base();
                 },
                 [](std::string_view) {}};
  // Long enough for any machine to write the records; a stuck writer is given up on.
  setup.options.exit_flush_limit =
      writer_stuck ? test::scaled(std::chrono::milliseconds(100)) : test::scaled(std::chrono::milliseconds(120'000));
  if (!init_logging(setup)) std::_Exit(90);
  if (end == End::Terminate) install_termination_flush();
  for (int i = 0; i < kEndRecords; ++i) TAMRI_LOG(Level::Info, "tamri_app_lib", "queued", field("i", i));
  if (end == End::Exit) {
    // Runs first among the exit handlers, before the log's own.
    if (!writer_stuck) std::atexit(release_writer);
    std::exit(3);
  }
  if (!writer_stuck) release_writer();
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::kill(::getpid(), sig);
  for (;;) ::pause();
}

TEST_F(LogSetupTest, EndOfProcessWritesEveryQueuedRecordFirst) {
  auto count_records = [&] {
    const auto text = read_file(dir / "local/logs/tamri-app.2026-12-12.log");
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EXIT(end_with_queued_records(*this, End::Exit, false), ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(count_records(), kEndRecords);
  const auto text = read_file(dir / "local/logs/tamri-app.2026-12-12.log");
  EXPECT_NE(text.find(" i=0\n"), std::string::npos);
  EXPECT_NE(text.find(" i=" + std::to_string(kEndRecords - 1) + "\n"), std::string::npos);

  // A termination signal still ends the process as its default action does, after a
  // last record that names it and who sent it.
  fs::remove(dir / "local/logs/tamri-app.2026-12-12.log");
  EXPECT_EXIT(end_with_queued_records(*this, End::Terminate, false), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(count_records(), kEndRecords + 1);
  const auto ended = read_file(dir / "local/logs/tamri-app.2026-12-12.log");
  EXPECT_TRUE(std::regex_search(ended, std::regex(" i=" + std::to_string(kEndRecords - 1) +
                                                  "\n[^\n]* INFO tamri_app_lib::logging: the program ends on a "
                                                  "termination signal signal=\"SIGTERM \\(Terminated\\)\" "
                                                  "sender=[0-9]+ sender_name=\"[^\"]+\"\n$")))
      << ended.substr(ended.size() > 300 ? ended.size() - 300 : 0);
}

// Quit from the keyboard and the limits' signals end the process as by default (with a
// core dump where one is allowed), and each is logged first, as the termination signals
// are.
TEST_F(LogSetupTest, QuitAndLimitSignalsAreLoggedAsTheyEndTheProcess) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGQUIT, "SIGQUIT \\(Quit\\)"},
               {SIGXCPU, "SIGXCPU \\(CPU time limit exceeded\\)"},
               {SIGXFSZ, "SIGXFSZ \\(File size limit exceeded\\)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "local/logs/tamri-app.2026-12-12.log");
    EXPECT_EXIT(end_with_queued_records(*this, End::Terminate, false, c.sig), ::testing::KilledBySignal(c.sig), "");
    const auto ended = read_file(dir / "local/logs/tamri-app.2026-12-12.log");
    EXPECT_TRUE(std::regex_search(ended, std::regex(std::string("\n[^\n]* INFO tamri_app_lib::logging: the program ends "
                                                                "on a termination signal signal=\"") +
                                                    c.name + "\" sender=[0-9]+ sender_name=\"[^\"]+\"\n$")))
        << ended.substr(ended.size() > 300 ? ended.size() - 300 : 0);
  }
}

TEST_F(LogSetupTest, EndOfProcessGivesUpOnAStuckWriter) {
  EXPECT_EXIT(end_with_queued_records(*this, End::Exit, true), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(end_with_queued_records(*this, End::Terminate, true), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace tamri::logging
