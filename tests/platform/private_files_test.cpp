// The program's folders and files are their owner's alone whatever the umask: made so
// by each writer (settings, presets, soundscape records, the log, crash reports), and
// narrowed when an earlier version left them open to others.
#include "platform/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash/report.h"
#include "crash/settings.h"
#include "logging/daily_file.h"
#include "logging/setup.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "presets_store/presets_store.h"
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
  ASSERT_TRUE(make_private_folder(dir / "a/b/c"));
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / folder), 0700u) << folder;
  const int fd = open_private_file(dir / "a/file", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(mode_of(dir / "a/file"), 0600u);
  // Not over something that is no folder.
  test::write_file(dir / "plain", "");
  EXPECT_FALSE(make_private_folder(dir / "plain"));
  EXPECT_FALSE(make_private_folder(dir / "plain/below"));
}

TEST_P(PrivateFilesTest, WhatAnEarlierVersionLeftOpenIsNarrowedWhenOpened) {
  fs::create_directories(dir / "outer/app");
  ::chmod((dir / "outer").c_str(), 0755);
  ::chmod((dir / "outer/app").c_str(), 0755);
  test::write_file(dir / "outer/app/file", "x");
  ::chmod((dir / "outer/app/file").c_str(), 0644);
  ASSERT_TRUE(make_private_folder(dir / "outer/app"));
  EXPECT_EQ(mode_of(dir / "outer/app"), 0700u);
  EXPECT_EQ(mode_of(dir / "outer"), 0755u);  // not the program's: left alone
  const int fd = open_private_file(dir / "outer/app/file", O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(mode_of(dir / "outer/app/file"), 0600u);
  // Narrowing takes from the group and others only.
  ::chmod((dir / "outer/app/file").c_str(), 0444);
  narrow_to_owner(dir / "outer/app/file");
  EXPECT_EQ(mode_of(dir / "outer/app/file"), 0400u);
}

TEST_P(PrivateFilesTest, TheProgramsWritersMakeThemPrivate) {
  // Settings: the folder narrowed at start, the file written for its owner.
  const fs::path roaming = dir / "config/com.tamri.desktop";
  const fs::path local = dir / "data/com.tamri.desktop";
  fs::create_directories(roaming);
  ::chmod(roaming.c_str(), 0755);
  FixedFolders folders{roaming, local, std::nullopt};
  crash::SettingsStore settings;
  settings.init(folders);
  EXPECT_EQ(mode_of(roaming), 0700u);
  ASSERT_TRUE(settings.set_crash_logging(true));
  EXPECT_EQ(mode_of(roaming / "settings.json"), 0600u);

  // Presets, and the soundscape records, into folders that are not there yet.
  fs::remove_all(roaming);
  ASSERT_TRUE(presets_store::save_presets(roaming / "eq_presets.json", {}));
  EXPECT_EQ(mode_of(roaming), 0700u);
  EXPECT_EQ(mode_of(roaming / "eq_presets.json"), 0600u);
  ASSERT_TRUE(soundscape::write_file_atomic(local / "soundscapes/manifest.json", "{}"));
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
  const auto now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)); };
  const fs::path earlier = local / "logs" / logging::daily_file_name({}, now());
  test::write_file(earlier, "old line\n");
  ::chmod(earlier.c_str(), 0644);
  auto file = logging::DailyFile::open(
      local / "logs", {}, now, [](const fs::path&) { return std::nullopt; }, [](std::string_view) {});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(mode_of(earlier), 0600u);
  file->reset();
  fs::remove(earlier);
  file = logging::DailyFile::open(
      local / "logs", {}, now, [](const fs::path&) { return std::nullopt; }, [](std::string_view) {});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(mode_of(earlier), 0600u);

  // A crash report, in a folder that is the user's (left as it is).
  fs::create_directories(dir / "Downloads");
  ::chmod((dir / "Downloads").c_str(), 0755);
  crash::CrashEnvironment crash_env;
  crash_env.folder = dir / "Downloads";
  crash_env.enabled = [] { return true; };
  crash_env.now_seconds = [] { return std::int64_t{1'797'000'000}; };
  crash_env.os_text = [] { return std::string("TestOS"); };
  crash_env.thread_name = [] { return std::string("main"); };
  crash_env.stack_trace = [] { return std::string("   0: frame"); };
  crash_env.ui_context = [] { return std::optional<crash::UiContext>(); };
  crash_env.log_tail = [] { return std::string(); };
  crash::CrashReporter reporter(crash_env);
  auto report = reporter.write_crash_report(crash::PanicInfo{std::nullopt, "boom"});
  ASSERT_TRUE(report);
  EXPECT_EQ(mode_of(*report), 0600u);
  EXPECT_EQ(mode_of(dir / "Downloads"), 0755u);
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFilesTest, ::testing::Values(::mode_t{022}, ::mode_t{0}),
                         [](const ::testing::TestParamInfo<::mode_t>& info) {
                           return info.param == 0 ? std::string("Umask0") : std::string("Umask022");
                         });

}  // namespace
}  // namespace tamri::platform
