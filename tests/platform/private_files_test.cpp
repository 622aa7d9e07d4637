// The program's folders and files: their owner's alone whatever the umask, made so by
// each writer (settings, presets, soundscape records, the log, crash reports) and narrowed
// when an earlier version left them open to others; and never written, chmodded or
// waited on through what others may put at their names (a link, a FIFO).
#include "platform/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crash/report.h"
#include "logging/daily_file.h"
#include "logging/setup.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "presets_store/presets_store.h"
#include "settings/settings.h"
#include "soundscape/marks.h"
#include "soundscape/soundscapes.h"
#include "soundscape/storage.h"
#include "support/capture_sink.h"
#include "support/scratch.h"

namespace tamri::platform {
namespace {
namespace fs = std::filesystem;

::mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

crash::CrashEnvironment crash_environment(const fs::path& folder) {
  crash::CrashEnvironment env;
  env.folder = folder;
  env.enabled = [] { return true; };
  env.now_seconds = [] { return std::int64_t{1'797'000'000}; };
  env.os_text = [] { return std::string("TestOS"); };
  env.thread_name = [] { return std::string("main"); };
  env.stack_trace = [] { return std::string("   0: frame"); };
  env.ui_context = [] { return std::optional<crash::UiContext>(); };
  env.log_tail = [] { return std::string(); };
  return env;
}

std::chrono::system_clock::time_point log_day() { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)); }

tamri::expected<std::unique_ptr<logging::DailyFile>, std::string> open_log(const fs::path& folder) {
  return logging::DailyFile::open(
      folder, {}, log_day, [](const fs::path&) { return std::nullopt; }, [](std::string_view) {});
}

// The process's umask for the test's span; the program must not rely on it.
class PrivateFilesTest : public ::testing::TestWithParam<::mode_t> {
 protected:
  void SetUp() override { saved_ = ::umask(GetParam()); }
  void TearDown() override { ::umask(saved_); }

  test::ScratchDir dir;
  test::ScopedCapture capture;

 private:
  ::mode_t saved_ = 022;
};

TEST_P(PrivateFilesTest, FoldersAreMadeAndFilesCreatedForTheOwnerAlone) {
  auto folder = open_private_folder(dir / "a/b/c", dir / "a");
  ASSERT_TRUE(folder) << folder.error().message();
  for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / made), 0700u) << made;
  ASSERT_TRUE(folder->create_file("file"));
  EXPECT_EQ(mode_of(dir / "a/b/c/file"), 0600u);
  // A new file never takes the place of one that is there.
  EXPECT_EQ(folder->create_file("file").error(), std::errc::file_exists);
  // Not over something that is no folder.
  test::write_file(dir / "plain", "");
  EXPECT_FALSE(open_private_folder(dir / "plain"));
  EXPECT_FALSE(open_private_folder(dir / "plain/below"));
}

TEST_P(PrivateFilesTest, WhatAnEarlierVersionLeftOpenIsNarrowedWhenOpened) {
  fs::create_directories(dir / "outer/app");
  ::chmod((dir / "outer").c_str(), 0755);
  ::chmod((dir / "outer/app").c_str(), 0755);
  test::write_file(dir / "outer/app/file", "x");
  ::chmod((dir / "outer/app/file").c_str(), 0644);
  auto folder = open_private_folder(dir / "outer/app");
  ASSERT_TRUE(folder);
  EXPECT_EQ(mode_of(dir / "outer/app"), 0700u);
  EXPECT_EQ(mode_of(dir / "outer"), 0755u);  // not the program's: left alone
  ASSERT_TRUE(folder->open_file("file", O_WRONLY | O_APPEND));
  EXPECT_EQ(mode_of(dir / "outer/app/file"), 0600u);
  // Narrowing takes from the group and others only.
  ::chmod((dir / "outer/app/file").c_str(), 0444);
  ASSERT_TRUE(open_own_file(dir / "outer/app/file"));
  EXPECT_EQ(mode_of(dir / "outer/app/file"), 0400u);
}

TEST_P(PrivateFilesTest, TheProgramsWritersMakeThemPrivate) {
  // Settings: the folder narrowed at start, the file written for its owner.
  const fs::path roaming = dir / "config/com.tamri.desktop";
  const fs::path local = dir / "data/com.tamri.desktop";
  fs::create_directories(roaming);
  ::chmod(roaming.c_str(), 0755);
  FixedFolders folders{roaming, local, std::nullopt};
  settings::SettingsStore settings;
  settings.init(folders);
  EXPECT_EQ(mode_of(roaming), 0700u);
  ASSERT_TRUE(settings.set_crash_logging(true));
  EXPECT_EQ(mode_of(roaming / "settings.json"), 0600u);

  // Presets, and the soundscape records, into folders that are not there yet.
  fs::remove_all(roaming);
  ASSERT_TRUE(presets_store::save_presets(roaming / "eq_presets.json", {}));
  EXPECT_EQ(mode_of(roaming), 0700u);
  EXPECT_EQ(mode_of(roaming / "eq_presets.json"), 0600u);
  ASSERT_TRUE(soundscape::write_file_atomic(local / "soundscapes/manifest.json", "{}", local));
  EXPECT_EQ(mode_of(local), 0700u);
  EXPECT_EQ(mode_of(local / "soundscapes"), 0700u);
  EXPECT_EQ(mode_of(local / "soundscapes/manifest.json"), 0600u);

  // The log: its folders, and today's file (one from an earlier version narrowed).
  fs::remove_all(local);
  MapEnvironment env;
  auto sink = logging::build_log_sink(logging::LogSetup{folders, env});
  ASSERT_TRUE(sink) << sink.error();
  (*sink)->writer()->shutdown();
  EXPECT_EQ(mode_of(local), 0700u);
  EXPECT_EQ(mode_of(local / "logs"), 0700u);
  const fs::path earlier = local / "logs" / logging::daily_file_name({}, log_day());
  test::write_file(earlier, "old line\n");
  ::chmod(earlier.c_str(), 0644);
  auto file = open_log(local / "logs");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(mode_of(earlier), 0600u);
  file->reset();
  fs::remove(earlier);
  file = open_log(local / "logs");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(mode_of(earlier), 0600u);

  // A crash report, in a folder that is the user's (left as it is).
  fs::create_directories(dir / "Downloads");
  ::chmod((dir / "Downloads").c_str(), 0755);
  crash::CrashReporter reporter(crash_environment(dir / "Downloads"));
  auto report = reporter.write_crash_report(crash::PanicInfo{std::nullopt, "boom"});
  ASSERT_TRUE(report);
  EXPECT_EQ(mode_of(*report), 0600u);
  EXPECT_EQ(mode_of(dir / "Downloads"), 0755u);
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFilesTest, ::testing::Values(::mode_t{022}, ::mode_t{0}),
                         [](const ::testing::TestParamInfo<::mode_t>& info) {
                           return info.param == 0 ? std::string("Umask0") : std::string("Umask022");
                         });

// A link that took the name of one of the program's files or folders: each writer runs on
// (or refuses, where the name is a folder of its own) and what the link leads to keeps
// its bytes and its mode. `plant` makes the link at its place, given the roaming and
// local folders and the link's target; `run` is the writer, true when it ran as it should.
TEST(ProgramFiles, ALinkAtTheirNamesLeadsNowhere) {
  // Settings that would turn crash reports on, were they read.
  const std::string kTargetText = "{\"crashLogging\": true}";
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& roaming, const fs::path& local)> link;
    std::function<void(const fs::path& roaming, const fs::path& local)> before;
    std::function<bool(const FixedFolders& folders)> run;
  };
  auto no_before = [](const fs::path&, const fs::path&) {};
  auto settings_set = [](const FixedFolders& folders) {
    settings::SettingsStore store;
    store.init(folders);
    return store.set_crash_logging(true).has_value() && store.crash_logging();
  };
  const Case cases[] = {
      {"settings.json", [](auto& r, auto&) { return r / "settings.json"; }, no_before,
       [&](const FixedFolders& folders) {
         // Not read through either: the switch it would turn on stays off.
         settings::SettingsStore store;
         store.init(folders);
         return !store.crash_logging() && settings_set(folders);
       }},
      {"settings.json.tmp", [](auto& r, auto&) { return r / "settings.json.tmp"; }, no_before, settings_set},
      {"settings.json.bad",
       [](auto& r, auto&) { return r / "settings.json.bad"; },
       [](auto& r, auto&) { test::write_file(r / "settings.json", "not json"); }, settings_set},
      {"eq_presets.json.tmp", [](auto& r, auto&) { return r / "eq_presets.json.tmp"; }, no_before,
       [](const FixedFolders& folders) {
         return presets_store::save_presets(*folders.roaming_data() / "eq_presets.json", {}).has_value();
       }},
      {"eq_presets.json.bad",
       [](auto& r, auto&) { return r / "eq_presets.json.bad"; },
       [](auto& r, auto&) { test::write_file(r / "eq_presets.json", "{\"not\": \"presets\"}"); },
       [](const FixedFolders& folders) {
         return presets_store::save_presets(*folders.roaming_data() / "eq_presets.json", {}).has_value();
       }},
      {"soundscape-marks.tmp", [](auto& r, auto&) { return r / "soundscape-marks.tmp"; }, no_before,
       [](const FixedFolders& folders) {
         soundscape::SoundscapeOptions options;
         options.folders = std::make_shared<FixedFolders>(folders);
         soundscape::Soundscapes state(options);
         return soundscape::mark_soundscapes(state, "seen", {"a_b"}).has_value();
       }},
      {"the day's log file", [](auto&, auto& l) { return l / "logs" / logging::daily_file_name({}, log_day()); },
       no_before,
       [](const FixedFolders& folders) {
         auto file = open_log(*folders.local_data() / "logs");
         return !file && file.error() == "failed to create log file: is a symbolic link";
       }},
      {"a crash report", [](auto&, auto& l) { return l / "Downloads" / crash::report_file_name(1'797'000'000); },
       no_before,
       [](const FixedFolders& folders) {
         // The report takes the next free name.
         const fs::path downloads = *folders.local_data() / "Downloads";
         auto report = crash::CrashReporter(crash_environment(downloads))
                           .write_crash_report(crash::PanicInfo{std::nullopt, "boom"});
         std::string next = crash::report_file_name(1'797'000'000);
         next.insert(next.size() - 4, "-2");
         return report == downloads / next && test::read_file(*report).starts_with("Tamri App crash report");
       }},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    test::ScopedCapture capture;
    const fs::path roaming = dir / "config/com.tamri.desktop", local = dir / "data/com.tamri.desktop";
    fs::create_directories(roaming);
    fs::create_directories(local / "logs");
    fs::create_directories(local / "Downloads");
    const fs::path target = dir / "elsewhere/target";
    test::write_file(target, kTargetText);
    ::chmod(target.c_str(), 0644);
    c.before(roaming, local);
    fs::create_symlink(target, c.link(roaming, local));
    EXPECT_TRUE(c.run(FixedFolders{roaming, local, std::nullopt})) << c.name;
    EXPECT_EQ(test::read_file(target), kTargetText) << c.name;
    EXPECT_EQ(mode_of(target), 0644u) << c.name;
  }
}

// A link in place of a folder of the program's own is not used: nothing is made, narrowed
// or written where it leads, and the writer says why.
TEST(ProgramFiles, AFolderThatIsALinkIsNotUsed) {
  test::ScratchDir dir;
  test::ScopedCapture capture;
  const fs::path local = dir / "data/com.tamri.desktop";
  fs::create_directories(local);
  fs::create_directories(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0755);
  fs::create_symlink(dir / "elsewhere", local / "logs");
  FixedFolders folders{dir / "config/com.tamri.desktop", local, std::nullopt};
  MapEnvironment env;
  auto sink = logging::build_log_sink(logging::LogSetup{folders, env});
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), "create " + (local / "logs").string() + ": is a symbolic link");
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // The same for the program's roaming folder itself.
  const fs::path roaming = dir / "config/com.tamri.desktop";
  fs::create_directories(roaming.parent_path());
  fs::create_symlink(dir / "elsewhere", roaming);
  settings::SettingsStore store;
  store.init(folders);
  auto saved = store.set_crash_logging(true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().detail, "is a symbolic link");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
}

// A FIFO at the day's log file never holds the opener, whether something reads it or not,
// and is not written to: the log is refused and the program goes on without it.
TEST(ProgramFiles, AFifoAtTheDaysLogFileIsRefusedWithoutWaiting) {
  test::ScratchDir dir;
  const fs::path fifo = dir / logging::daily_file_name({}, log_day());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // With a reader, an open for writing would succeed at once and feed the reader.
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto file = open_log(dir.path());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "failed to create log file: not a regular file");
  }
  // Without one, an open that waits would wait for ever.
  auto file = open_log(dir.path());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "failed to create log file: not a regular file");
}

}  // namespace
}  // namespace tamri::platform
