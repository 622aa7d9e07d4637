// The program's folders and files: their owner's alone whatever the umask, made so by
// each writer (settings, presets, soundscape records, the log, crash reports) and narrowed
// when an earlier version left them open to others; and never written, chmodded or
// waited on through what others may put at their names (a link, a FIFO).
#include "platform/private_files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "crash/report.h"
#include "logging/daily_file.h"
#include "logging/setup.h"
#include "platform/durable_file.h"
#include "platform/environment.h"
#include "platform/folder_shares.h"
#include "platform/folders.h"
#include "platform/set_aside.h"
#include "presets_store/presets_store.h"
#include "settings/settings.h"
#include "soundscape/marks.h"
#include "soundscape/soundscapes.h"
#include "soundscape/storage.h"
#include "support/capture_sink.h"
#include "support/scratch.h"
#include "support/unprivileged.h"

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
  // The user's own folder, as the desktop makes it: one that others may write is refused.
  ::chmod(roaming.parent_path().c_str(), 0755);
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

// Another account's uid, for links and files that are not this user's: only root can
// give them away, so without root the cases that need one are left out.
std::optional<::uid_t> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  return ::uid_t{65534};
}

// A link at `at` to `target`, given to `owner` when one is named.
void make_link(const fs::path& target, const fs::path& at, std::optional<::uid_t> owner = std::nullopt) {
  fs::create_symlink(target, at);
  if (owner) ASSERT_EQ(::lchown(at.c_str(), *owner, *owner), 0) << at;
}

// A user besides the user and nobody: the one who leaves what is in the user's way.
constexpr ::uid_t kThirdUser = 65533;

// Nobody's name, as the system names a user in what it shows.
std::string nobody_name() {
  const ::passwd* entry = ::getpwuid(test::kNobody);
  return entry ? entry->pw_name : "user 65534";
}

// Turns crash logging on as the user, with settings that must not turn it on already, and
// reads it back: empty when both held, else why not.
std::string setting_saved_and_read_back(const FixedFolders& folders) {
  settings::SettingsStore store;
  store.init(folders);
  if (store.crash_logging()) return "what was left was read";
  if (auto saved = store.set_crash_logging(true); !saved) return saved.error().detail;
  settings::SettingsStore again;
  again.init(folders);
  return again.crash_logging() ? "" : "the setting was not read back";
}

// Marks a soundscape seen as the user and reads the marks back: empty when both held,
// else why not.
std::string mark_saved_and_read_back(const FixedFolders& folders) {
  soundscape::SoundscapeOptions options;
  options.folders = std::make_shared<FixedFolders>(folders);
  soundscape::Soundscapes state(options);
  if (auto marked = soundscape::mark_soundscapes(state, "seen", {"a_b"}); !marked)
    return marked.error().detail().value_or("failed");
  return soundscape::read_marks(state).seen == std::vector<std::string>{"a_b"} ? "" : "the marks were not read back";
}

// A link that took the name of one of the program's files: each writer runs on and what
// the link leads to keeps its bytes and its mode. At the names the program only ever
// makes anew (temporary, kept-aside and crash report names) not even the user's own link
// is followed; at the names it reads, another user's is not. `link` gives the link's
// place from the roaming and local folders, `owner` its owner; `run` is the writer, true
// when it ran as it should.
TEST(ProgramFiles, ALinkThatIsNotToBeFollowedLeadsNowhere) {
  // Settings that would turn crash reports on, were they read.
  const std::string kTargetText = "{\"crashLogging\": true}";
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& roaming, const fs::path& local)> link;
    std::optional<::uid_t> owner;
    std::function<void(const fs::path& roaming, const fs::path& local)> before;
    std::function<bool(const FixedFolders& folders)> run;
  };
  auto no_before = [](const fs::path&, const fs::path&) {};
  auto settings_set = [](const FixedFolders& folders) {
    settings::SettingsStore store;
    store.init(folders);
    return store.set_crash_logging(true).has_value() && store.crash_logging();
  };
  const auto other = other_user();
  std::vector<Case> cases = {
      {"settings.json.tmp", [](auto& r, auto&) { return r / "settings.json.tmp"; }, std::nullopt, no_before,
       settings_set},
      {"settings.json.bad",
       [](auto& r, auto&) { return r / "settings.json.bad"; }, std::nullopt,
       [](auto& r, auto&) { test::write_file(r / "settings.json", "not json"); }, settings_set},
      {"eq_presets.json.tmp", [](auto& r, auto&) { return r / "eq_presets.json.tmp"; }, std::nullopt, no_before,
       [](const FixedFolders& folders) {
         return presets_store::save_presets(*folders.roaming_data() / "eq_presets.json", {}).has_value();
       }},
      {"eq_presets.json.bad",
       [](auto& r, auto&) { return r / "eq_presets.json.bad"; }, std::nullopt,
       [](auto& r, auto&) { test::write_file(r / "eq_presets.json", "{\"not\": \"presets\"}"); },
       [](const FixedFolders& folders) {
         return presets_store::save_presets(*folders.roaming_data() / "eq_presets.json", {}).has_value();
       }},
      {"soundscape-marks.tmp", [](auto& r, auto&) { return r / "soundscape-marks.tmp"; }, std::nullopt, no_before,
       [](const FixedFolders& folders) {
         soundscape::SoundscapeOptions options;
         options.folders = std::make_shared<FixedFolders>(folders);
         soundscape::Soundscapes state(options);
         return soundscape::mark_soundscapes(state, "seen", {"a_b"}).has_value();
       }},
      {"a crash report", [](auto&, auto& l) { return l / "Downloads" / crash::report_file_name(1'797'000'000); },
       std::nullopt, no_before,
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
  if (other) {
    cases.push_back({"another user's settings.json", [](auto& r, auto&) { return r / "settings.json"; }, other,
                     no_before, [&](const FixedFolders& folders) {
                       // Not read through: the switch it would turn on stays off.
                       settings::SettingsStore store;
                       store.init(folders);
                       return !store.crash_logging() && settings_set(folders);
                     }});
    cases.push_back({"another user's day's log file",
                     [](auto&, auto& l) { return l / "logs" / logging::daily_file_name({}, log_day()); }, other,
                     no_before, [](const FixedFolders& folders) {
                       // Moved aside as it is, and the day's file made in its place.
                       const fs::path day = *folders.local_data() / "logs" / logging::daily_file_name({}, log_day());
                       auto file = open_log(day.parent_path());
                       return file && fs::is_regular_file(fs::symlink_status(day)) &&
                              fs::is_symlink(day.string() + ".bad");
                     }});
  }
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
    make_link(target, c.link(roaming, local), c.owner);
    EXPECT_TRUE(c.run(FixedFolders{roaming, local, std::nullopt})) << c.name;
    EXPECT_EQ(test::read_file(target), kTargetText) << c.name;
    EXPECT_EQ(mode_of(target), 0644u) << c.name;
  }
}

// The user's own links, as a dotfile manager makes them or as a folder moved to another
// disk leaves one behind: the program's folders and files are used where they lead.
TEST(ProgramFiles, TheUsersOwnLinksAreFollowed) {
  test::ScratchDir dir;
  test::ScopedCapture capture;
  // The settings folder kept with the user's dotfiles, the data folder on another disk.
  const fs::path roaming = dir / "config/com.tamri.desktop", local = dir / "data/com.tamri.desktop";
  const fs::path dotfiles = dir / "dotfiles/tamri", disk = dir / "disk/tamri";
  fs::create_directories(roaming.parent_path());
  fs::create_directories(local.parent_path());
  fs::create_directories(dotfiles);
  fs::create_directories(disk);
  // The folders that hold the links are the user's alone to write, whatever the umask.
  for (const fs::path& holder : {roaming.parent_path(), local.parent_path(), dir / "disk", dotfiles, disk})
    ::chmod(holder.c_str(), 0755);
  test::write_file(dotfiles / "settings.json", "{\"crashLogging\": true}");
  make_link(dotfiles, roaming);
  make_link("../disk/tamri", local);  // relative to the folder that holds it
  const FixedFolders folders{roaming, local, std::nullopt};

  settings::SettingsStore store;
  store.init(folders);
  EXPECT_TRUE(store.crash_logging());
  ASSERT_TRUE(store.set_crash_logging(false));
  EXPECT_EQ(test::read_file(dotfiles / "settings.json"), "{\n  \"crashLogging\": false\n}");
  settings::SettingsStore again;
  again.init(folders);
  EXPECT_FALSE(again.crash_logging());
  EXPECT_TRUE(fs::is_symlink(roaming));
  // The folder the user's link leads to is the user's: left as they set it.
  EXPECT_EQ(mode_of(dotfiles), 0755u);

  MapEnvironment env;
  auto sink = logging::build_log_sink(logging::LogSetup{folders, env});
  ASSERT_TRUE(sink) << sink.error();
  (*sink)->writer()->shutdown();
  EXPECT_TRUE(fs::is_directory(disk / "logs"));
  // Below it, the folders at the program's own names are the program's.
  EXPECT_EQ(mode_of(disk), 0755u);
  EXPECT_EQ(mode_of(disk / "logs"), 0700u);
  ASSERT_TRUE(soundscape::write_file_atomic(local / "soundscapes/manifest.json", "{}", local));
  EXPECT_EQ(test::read_file(disk / "soundscapes/manifest.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(local));

  // A file behind a chain of the user's links (absolute, then relative) is opened; the
  // day's log is written where its link leads.
  test::write_file(dir / "disk/track.m4a", "audio");
  make_link(dir / "disk/hop", disk / "soundscapes/t-0.m4a");
  make_link("track.m4a", dir / "disk/hop");
  auto track = open_own_file(local / "soundscapes/t-0.m4a");
  ASSERT_TRUE(track) << track.error().message();
  char bytes[8] = {};
  EXPECT_EQ(::read(track->get(), bytes, sizeof bytes), 5);
  const fs::path log_name = logging::daily_file_name({}, log_day());
  test::write_file(dir / "disk/kept.log", "old line\n");
  fs::remove(disk / "logs" / log_name);
  make_link(dir / "disk/kept.log", disk / "logs" / log_name);
  auto log = open_log(local / "logs");
  ASSERT_TRUE(log) << log.error();
  (*log)->write("new line\n");
  log->reset();
  EXPECT_EQ(test::read_file(dir / "disk/kept.log"), "old line\nnew line\n");
}

// The user's own links at the program's files, as file-linking dotfile managers make
// them: a save writes the file the link leads to (through a temporary file beside it,
// flushed and moved over it), the link stays, and the next start reads what was saved.
TEST(ProgramFiles, ASaveWritesWhereTheUsersOwnLinkAtAFileLeads) {
  test::ScratchDir dir;
  test::ScopedCapture capture;
  const fs::path roaming = dir / "config/com.tamri.desktop", dotfiles = dir / "dotfiles";
  fs::create_directories(roaming);
  fs::create_directories(dotfiles / "tamri");
  for (const fs::path& folder : {dir / "config", dotfiles, dotfiles / "tamri"}) ::chmod(folder.c_str(), 0755);
  test::write_file(dotfiles / "tamri/settings.json", "{\"crashLogging\": true}");
  make_link(dotfiles / "tamri/settings.json", roaming / "settings.json");
  // Relative, and to a file that is not there yet.
  make_link("../../dotfiles/tamri/presets.json", roaming / "eq_presets.json");
  make_link("../../dotfiles/tamri/marks.json", roaming / "soundscape-marks.json");
  const FixedFolders folders{roaming, dir / "data", std::nullopt};

  settings::SettingsStore store;
  store.init(folders);
  EXPECT_TRUE(store.crash_logging());
  ASSERT_TRUE(store.set_crash_logging(false));
  EXPECT_EQ(test::read_file(dotfiles / "tamri/settings.json"), "{\n  \"crashLogging\": false\n}");
  settings::SettingsStore again;
  again.init(folders);
  EXPECT_FALSE(again.crash_logging());

  const std::vector<presets_store::UserPreset> presets = {{"p1", "Evening", {1.5F, -2.0F}, 7, "QMX40"}};
  ASSERT_TRUE(presets_store::save_presets(roaming / "eq_presets.json", presets));
  EXPECT_EQ(presets_store::load_presets(roaming / "eq_presets.json"), presets);
  EXPECT_EQ(test::read_file(dotfiles / "tamri/presets.json"), presets_store::presets_file_text(presets));

  auto opened = open_private_folder(roaming);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(soundscape::write_file_atomic(*opened, "soundscape-marks.json", "{}"));
  EXPECT_EQ(test::read_file(dotfiles / "tamri/marks.json"), "{}");

  for (const char* name : {"settings.json", "eq_presets.json", "soundscape-marks.json"})
    EXPECT_TRUE(fs::is_symlink(roaming / name)) << name;
  for (const char* name : {"settings.json", "presets.json", "marks.json"})
    EXPECT_EQ(mode_of(dotfiles / "tamri" / name), 0600u) << name;
  // Nothing is left beside them: the temporary files were moved over the files.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dotfiles / "tamri")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"marks.json", "presets.json", "settings.json"}));

  // The file it leads to sits in a folder that others may write: the reads take none of
  // it, and the saves answer why, writing nothing there and leaving the link.
  ::chmod((dotfiles / "tamri").c_str(), 0777);
  settings::SettingsStore shared;
  shared.init(folders);
  EXPECT_FALSE(shared.crash_logging());
  auto refused = shared.set_crash_logging(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "folder " + (dotfiles / "tamri").string() + " may be written by other users");
  auto presets_refused = presets_store::save_presets(roaming / "eq_presets.json", {});
  ASSERT_FALSE(presets_refused);
  EXPECT_EQ(refusal_of(presets_refused.error()), FileRefusal::Folder);
  EXPECT_TRUE(fs::is_symlink(roaming / "settings.json"));
  EXPECT_FALSE(fs::exists(roaming / "settings.json.bad"));
  EXPECT_EQ(test::read_file(dotfiles / "tamri/settings.json"), "{\n  \"crashLogging\": false\n}");
  EXPECT_EQ(test::read_file(dotfiles / "tamri/presets.json"), presets_store::presets_file_text(presets));
}

// Links that someone else may have made or changed, or that lead to what is not the
// user's: none is followed, and what it leads to is neither read, made, written nor
// narrowed. Each link is planted in place of the program's folder and, where `at_file`,
// of its settings file; `plant` makes it at `at`, leading to `to` (a folder holding
// settings that would turn crash reports on, or that file). The error names what was
// refused: the link ("is a symbolic link"), or the folder on the way that fails the path
// rule (`folder`, within the scratch folder, for the link at the folder and at the file).
// Another user's link at the file's name is moved aside and the save made in its place;
// the user's own (`own_link`) stays, and the save answers why.
TEST(ProgramFiles, LinksOthersMayHaveMadeAreRefused) {
  const auto other = other_user();
  struct Case {
    const char* name;
    bool needs_other;
    // The program narrows its own folder before it reads a file in it: a link at a file's
    // name never lies in a folder others may write by then.
    bool at_file;
    bool own_link;
    std::function<void(const fs::path& dir, const fs::path& at, const fs::path& to)> plant;
    const char* folder_at_folder;
    const char* folder_at_file;
  };
  const Case cases[] = {
      {"in a folder that others may write", false, false, true,
       [](const fs::path&, const fs::path& at, const fs::path& to) {
         ::chmod(at.parent_path().c_str(), 0777);
         make_link(to, at);
       },
       "config may be written by other users", nullptr},
      {"another user's, in a sticky folder that others may write", true, false, false,
       [](const fs::path&, const fs::path& at, const fs::path& to) {
         ::chmod(at.parent_path().c_str(), 01777);
         make_link(to, at, other_user());
       },
       nullptr, nullptr},
      {"the second of two, in a folder that others may write", false, true, true,
       [](const fs::path& dir, const fs::path& at, const fs::path& to) {
         fs::create_directories(dir / "shared");
         ::chmod((dir / "shared").c_str(), 0777);
         make_link(to, dir / "shared/hop");
         make_link(dir / "shared/hop", at);
       },
       "shared may be written by other users", "shared may be written by other users"},
      {"a loop", false, true, true,
       [](const fs::path& dir, const fs::path& at, const fs::path&) {
         make_link(dir / "b", dir / "a");
         make_link(dir / "a", dir / "b");
         make_link(dir / "a", at);
       },
       nullptr, nullptr},
      {"another user's", true, true, false,
       [](const fs::path&, const fs::path& at, const fs::path& to) { make_link(to, at, other_user()); }, nullptr,
       nullptr},
      // The folder itself is what the link leads to; the file lies in it.
      {"the user's, to another user's", true, true, true,
       [](const fs::path& dir, const fs::path& at, const fs::path& to) {
         for (const fs::path& given : {dir / "elsewhere", dir / "elsewhere/settings.json"})
           ASSERT_EQ(::chown(given.c_str(), *other_user(), *other_user()), 0);
         make_link(to, at);
       },
       "elsewhere is owned by another user", "elsewhere is owned by another user"},
  };
  for (const auto& c : cases) {
    if (c.needs_other && !other) continue;
    for (const bool folder_link : {true, false}) {
      if (!folder_link && !c.at_file) continue;
      test::ScratchDir dir;
      test::ScopedCapture capture;
      const fs::path config = dir / "config", target = dir / "elsewhere";
      fs::create_directories(config);
      fs::create_directories(target);
      ::chmod(config.c_str(), 0755);
      ::chmod(target.c_str(), 0755);
      test::write_file(target / "settings.json", "{\"crashLogging\": true}");
      ::chmod((target / "settings.json").c_str(), 0644);
      const fs::path app = config / "com.tamri.desktop";
      if (!folder_link) fs::create_directories(app);
      c.plant(dir.path(), folder_link ? app : app / "settings.json", folder_link ? target : target / "settings.json");
      const std::string what = std::string(c.name) + (folder_link ? ", at the folder" : ", at the file");
      const char* folder = folder_link ? c.folder_at_folder : c.folder_at_file;
      const std::string refusal = folder ? "folder " + (dir / folder).string() : std::string("is a symbolic link");

      auto opened = folder_link ? open_private_folder(app).map([](auto&&) { return 0; })
                                : open_own_file(app / "settings.json").map([](auto&&) { return 0; });
      ASSERT_FALSE(opened) << what;
      EXPECT_EQ(opened.error().message(), refusal) << what;
      settings::SettingsStore store;
      store.init(FixedFolders{app, dir / "data", std::nullopt});
      EXPECT_FALSE(store.crash_logging()) << what;
      // Another user's link at the file's name is moved aside and a new file saved in its
      // place; the user's own, and one that leads under a folder that fails, leave the
      // save answering why.
      auto saved = store.set_crash_logging(false);
      // It names the path it could not use (a refused folder's text names that folder).
      const std::string said = folder ? refusal : (app / "settings.json").string() + ": " + refusal;
      EXPECT_EQ(saved ? std::string() : saved.error().detail, folder_link || folder || c.own_link ? said : "")
          << what;
      EXPECT_EQ(test::read_file(target / "settings.json"), "{\"crashLogging\": true}") << what;
      EXPECT_EQ(mode_of(target), 0755u) << what;
      EXPECT_EQ(mode_of(target / "settings.json"), 0644u) << what;
      EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1) << what;
    }
  }
}

// Within the program's own folders, what a user who is not root finds and may not use is
// a leftover, moved aside as another user's is: root's link at one of its names (root's
// links are trusted on the way there: at ~/.config one still leads to the program's
// folder), another user's folder that the user may not open (0700) at the names of its
// folders and at the cached manifest's, and another user's file there. Each writer then
// goes on: the settings, the presets and the marks saved (the setting read back), the log,
// the page's storage folders, the soundscapes and their artwork made in their places, the
// manifest cached. What root's links lead to is left as it was. Run as a user who is not
// root.
TEST(ProgramFiles, RootsLinksAndClosedFoldersInTheProgramsFoldersAreLeftovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can leave its links and another user's folders";
  const std::string kRootsText = "{\"crashLogging\": true}";
  enum class Left : std::uint8_t { RootsLink, ClosedFolder, TheirFile, RootsLinkAbove };
  struct Row {
    std::string name;
    Left left;
    std::string at;  // where it is left, within the scratch folder
    // The writer, as the user: what it found wrong (empty when nothing).
    std::function<std::string(const FixedFolders& folders)> run;
  };
  auto logged = [](const FixedFolders& folders) -> std::string {
    MapEnvironment env;
    logging::LogSetup setup{folders, env};
    setup.stderr_out = [](std::string_view) {};
    auto sink = logging::build_log_sink(setup);
    if (!sink) return sink.error();
    (*sink)->writer()->shutdown();
    return "";
  };
  auto folder_made = [](const fs::path& folder, const fs::path& root) -> std::string {
    auto made = open_private_folder_moving_aside(folder, root, Make::Yes, {});
    return made ? "" : made.error().message();
  };
  auto soundscape_written = [](const fs::path& file, const fs::path& root) -> std::string {
    auto written = soundscape::write_file_atomic(file, "{}", root);
    return written ? "" : written.error();
  };
  const std::vector<Row> rows = {
      {"root's link at settings.json", Left::RootsLink, "config/com.tamri.desktop/settings.json",
       setting_saved_and_read_back},
      {"root's link at eq_presets.json", Left::RootsLink, "config/com.tamri.desktop/eq_presets.json",
       [](const FixedFolders& folders) -> std::string {
         auto saved = presets_store::save_presets(*folders.roaming_data() / "eq_presets.json", {});
         return saved ? "" : saved.error().message();
       }},
      {"root's link at soundscape-marks.json", Left::RootsLink, "config/com.tamri.desktop/soundscape-marks.json",
       mark_saved_and_read_back},
      {"root's link at logs", Left::RootsLink, "data/com.tamri.desktop/logs", logged},
      {"root's link at the day's log", Left::RootsLink,
       "data/com.tamri.desktop/logs/" + logging::daily_file_name({}, log_day()),
       [](const FixedFolders& folders) -> std::string {
         auto file = logging::DailyFile::open(
             *folders.local_data() / "logs", {}, log_day, [](const fs::path&) { return std::nullopt; },
             [](std::string_view) {}, *folders.local_data());
         return file ? "" : file.error();
       }},
      {"another user's closed folder at logs", Left::ClosedFolder, "data/com.tamri.desktop/logs", logged},
      {"another user's closed folder at webview", Left::ClosedFolder, "data/com.tamri.desktop/webview",
       [&](const FixedFolders& folders) {
         return folder_made(*folders.local_data() / "webview", *folders.local_data());
       }},
      {"another user's closed folder at soundscapes", Left::ClosedFolder, "data/com.tamri.desktop/soundscapes",
       [&](const FixedFolders& folders) {
         return soundscape_written(*folders.local_data() / "soundscapes/manifest.json", *folders.local_data());
       }},
      {"another user's closed folder at the cached manifest", Left::ClosedFolder,
       "data/com.tamri.desktop/soundscapes/manifest.json",
       [&](const FixedFolders& folders) {
         return soundscape_written(*folders.local_data() / "soundscapes/manifest.json", *folders.local_data());
       }},
      {"another user's file at the cached manifest", Left::TheirFile, "data/com.tamri.desktop/soundscapes/manifest.json",
       [&](const FixedFolders& folders) {
         return soundscape_written(*folders.local_data() / "soundscapes/manifest.json", *folders.local_data());
       }},
      {"another user's closed folder at artwork", Left::ClosedFolder, "data/com.tamri.desktop/soundscapes/artwork",
       [&](const FixedFolders& folders) {
         return soundscape_written(*folders.local_data() / "soundscapes/artwork/a.jpg", *folders.local_data());
       }},
      {"root's link at ~/.config, above the program's folders", Left::RootsLinkAbove, "config",
       setting_saved_and_read_back},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScratchDir dir;
    test::ScopedCapture capture;
    const fs::path at = dir / row.at, roots = dir / "roots";
    // The user's folders and the program's, as the user left them; root's, open to read.
    const fs::path config = row.left == Left::RootsLinkAbove ? dir / "real-config" : dir / "config";
    for (const fs::path& folder : {config / "com.tamri.desktop", dir / "data/com.tamri.desktop/logs",
                                   dir / "data/com.tamri.desktop/soundscapes"})
      fs::create_directories(folder);
    for (const fs::path& folder : {config, config / "com.tamri.desktop", dir / "data", dir / "data/com.tamri.desktop",
                                   dir / "data/com.tamri.desktop/logs", dir / "data/com.tamri.desktop/soundscapes"}) {
      ASSERT_EQ(::chown(folder.c_str(), test::kNobody, test::kNobody), 0) << folder;
      ::chmod(folder.c_str(), folder.parent_path() == dir.path() ? 0755 : 0700);
    }
    fs::create_directories(roots / "folder");
    test::write_file(roots / "settings.json", kRootsText);
    ::chmod(roots.c_str(), 0755);
    ::chmod((roots / "folder").c_str(), 0755);
    ::chmod((roots / "settings.json").c_str(), 0644);
    if (fs::exists(at)) fs::remove(at);
    switch (row.left) {
      case Left::RootsLink:
        make_link(at.filename() == "logs" ? roots / "folder" : roots / "settings.json", at);
        break;
      case Left::ClosedFolder:
        ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
        ASSERT_EQ(::chown(at.c_str(), kThirdUser, kThirdUser), 0);
        break;
      case Left::TheirFile:
        test::write_file(at, "theirs");
        ASSERT_EQ(::chown(at.c_str(), kThirdUser, kThirdUser), 0);
        ::chmod(at.c_str(), 0600);
        break;
      case Left::RootsLinkAbove:
        make_link(config, at);
        break;
    }
    const FixedFolders folders{dir / "config/com.tamri.desktop", dir / "data/com.tamri.desktop", std::nullopt};

    const std::string wrong = test::run_unprivileged([&] {
      std::string found = row.run(folders);
      auto type = [](const fs::path& path) { return fs::symlink_status(path).type(); };
      if (row.left == Left::RootsLinkAbove) {
        if (type(at) != fs::file_type::symlink || type(config / "com.tamri.desktop/settings.json") != fs::file_type::regular)
          found += "\nthe settings were not saved where root's link above leads";
        return found;
      }
      const fs::path aside = at.string() + ".bad";
      const auto left = row.left == Left::RootsLink   ? fs::file_type::symlink
                        : row.left == Left::TheirFile ? fs::file_type::regular
                                                      : fs::file_type::directory;
      if (type(aside) != left) found += "\nnothing moved aside to " + aside.string();
      struct stat made {};
      if (::lstat(at.c_str(), &made) != 0 || S_ISLNK(made.st_mode) || made.st_uid != ::geteuid())
        found += "\nnothing of the user's made at " + at.string();
      return found;
    });
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(test::read_file(roots / "settings.json"), kRootsText);
    EXPECT_EQ(mode_of(roots / "settings.json"), 0644u);
    EXPECT_TRUE(fs::is_empty(roots / "folder"));
  }
}

// A link in place of a folder of the program's own that is not to be followed is not
// used: nothing is made, narrowed or written where it leads. Within the program's folder
// it is moved aside and the folder made in its place; at the program's folder itself,
// in the user's folder, it stays and the writer says why.
TEST(ProgramFiles, AFolderThatIsALinkNotToBeFollowedIsNotUsed) {
  const auto other = other_user();
  if (!other) GTEST_SKIP() << "only root can make another user's link";
  test::ScratchDir dir;
  test::ScopedCapture capture;
  const fs::path local = dir / "data/com.tamri.desktop";
  fs::create_directories(local);
  fs::create_directories(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0755);
  make_link(dir / "elsewhere", local / "logs", other);
  FixedFolders folders{dir / "config/com.tamri.desktop", local, std::nullopt};
  MapEnvironment env;
  std::string notices;
  logging::LogSetup setup{folders, env};
  setup.stderr_out = [&](std::string_view text) { notices += text; };
  auto sink = logging::build_log_sink(setup);
  ASSERT_TRUE(sink) << sink.error();
  (*sink)->writer()->shutdown();
  EXPECT_TRUE(fs::is_symlink(local / "logs.bad"));
  EXPECT_EQ(fs::symlink_status(local / "logs").type(), fs::file_type::directory);
  EXPECT_EQ(notices, "log: " + (local / "logs").string() + " was refused (is a symbolic link); moved it aside to " +
                         (local / "logs.bad").string() + "\n");
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // The same for the program's roaming folder itself.
  const fs::path roaming = dir / "config/com.tamri.desktop";
  fs::create_directories(roaming.parent_path());
  make_link(dir / "elsewhere", roaming, other);
  settings::SettingsStore store;
  store.init(folders);
  auto saved = store.set_crash_logging(true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().detail, (roaming / "settings.json").string() + ": is a symbolic link");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
}

// The account databases as their files say, read apart from the program's own reading:
// the user's private group (their primary group, named as they are, with no other
// member listed or having it as their primary group), a group with another member, one
// with no member.
struct GroupsOnFile {
  std::optional<::gid_t> alone, shared, empty;
};

GroupsOnFile groups_on_file(::uid_t me) {
  auto fields = [](const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1)
      out.push_back(line.substr(start, colon - start));
    out.push_back(line.substr(start));
    return out;
  };
  std::map<::gid_t, std::vector<::uid_t>> primaries;
  std::map<std::string, ::uid_t> uids;
  std::string my_name;
  std::optional<::gid_t> my_group;
  std::istringstream passwd(test::read_file("/etc/passwd"));
  for (std::string line; std::getline(passwd, line);) {
    const auto f = fields(line);
    if (f.size() < 4) continue;
    const auto uid = static_cast<::uid_t>(std::stoul(f[2]));
    const auto gid = static_cast<::gid_t>(std::stoul(f[3]));
    uids[f[0]] = uid;
    primaries[gid].push_back(uid);
    if (uid == me && !my_group) {
      my_name = f[0];
      my_group = gid;
    }
  }
  GroupsOnFile found;
  std::istringstream groups(test::read_file("/etc/group"));
  for (std::string line; std::getline(groups, line);) {
    const auto f = fields(line);
    if (f.size() < 4) continue;
    const auto gid = static_cast<::gid_t>(std::stoul(f[2]));
    std::vector<::uid_t> members = primaries[gid];
    std::istringstream names(f[3]);
    for (std::string name; std::getline(names, name, ',');)
      if (!name.empty()) members.push_back(uids.count(name) ? uids[name] : static_cast<::uid_t>(-1));
    const bool others = std::any_of(members.begin(), members.end(), [me](::uid_t m) { return m != me; });
    if (members.empty() && !found.empty) found.empty = gid;
    if (others && !found.shared) found.shared = gid;
    if (gid == my_group && f[0] == my_name && !others) found.alone = gid;
  }
  return found;
}

// Whether an account's primary group is its own: the start's warning names every other
// group that may write a folder on the way.
TEST(FolderShares, APrivateGroupIsNamedAsItsAccountAndHasNoOtherMember) {
  struct Case {
    const char* name;
    GroupFacts facts;
    bool is_private;
  };
  const Case cases[] = {
      {"named as the account, no member", {"alice", 1000, "alice", {}, false}, true},
      {"named as the account, the account listed", {"alice", 1000, "alice", {"alice"}, false}, true},
      {"a second member (usermod -aG alice www-data)", {"alice", 1000, "alice", {"www-data"}, false}, false},
      {"another account's primary group too", {"alice", 1000, "alice", {}, true}, false},
      {"a shared primary group", {"alice", 100, "users", {}, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_group(c.facts), c.is_private) << c.name;
}

// Sets the folder's access list from its text form ("u::rwx,u:65534:rwx,...").
void set_access_list(const fs::path& folder, const std::string& text) {
  acl_t acl = ::acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr) << text;
  EXPECT_EQ(::acl_set_file(folder.c_str(), ACL_TYPE_ACCESS, acl), 0) << text << ": " << std::strerror(errno);
  ::acl_free(acl);
}

// The folder rule, by the folder that holds ~/.config (the home) and by who owns it and
// the link at ~/.config. Each row makes the home as it says and puts at ~/.config the
// user's own link to their dotfiles, another user's, or a real folder of the user's;
// the read of a file there and the write of the program's folder there must both take
// it, or both refuse it, and a refused one gets nothing made where it leads. What a save
// made there is what the next read finds. The refusal names the home and why, or the
// link ("link"). What the user shares (a group that is not theirs alone, an access list)
// is taken, and the start's warning names who may write the home.
TEST(FolderRule, ReadsAndWritesJudgeEveryFolderAndLinkAlike) {
  const bool root = ::geteuid() == 0;
  const GroupsOnFile groups = groups_on_file(::geteuid());
  EXPECT_EQ(private_group(), groups.alone);
  enum class Who : std::uint8_t { Me, Other };
  enum class Group : std::uint8_t { Mine, Alone, Shared, Empty };
  enum class At : std::uint8_t { OwnLink, OthersLink, RealFolder };
  struct Row {
    std::string name;
    ::mode_t mode;
    Who folder_owner;
    Group group;
    At at;
    std::string refusal;  // empty: taken
    std::string acl;      // the home's access list, set after its mode; empty: none
    std::string writers;  // who the warning says may write the home: "group", the group's name
  };
  const std::string others = "may be written by other users";
  const std::string not_own = "is owned by another user";
  // The access list's writers by name, as the group's is: nobody, and a user on no file.
  const std::string nobody = nobody_name();
  const std::string shared_name =
      groups.shared && ::getgrgid(*groups.shared) ? ::getgrgid(*groups.shared)->gr_name : "";
  const std::string shared = groups.shared ? std::to_string(*groups.shared) : "0";
  // 40 entries for named users, none of whom may write.
  std::string readers = "u::rwx,g::r-x,m::r-x,o::r-x";
  for (int uid = 60100; uid < 60140; ++uid) readers += ",u:" + std::to_string(uid) + ":r-x";
  const std::vector<Row> rows = {
      {"own link in a 0755 folder", 0755, Who::Me, Group::Mine, At::OwnLink, "", "", ""},
      {"own link in a 0775 folder of the user's private group", 0775, Who::Me, Group::Alone, At::OwnLink, "", "", ""},
      {"own link in a 0770 folder of the user's private group", 0770, Who::Me, Group::Alone, At::OwnLink, "", "", ""},
      {"own link in a 0775 folder whose group has another member", 0775, Who::Me, Group::Shared, At::OwnLink, "", "",
       "group"},
      {"own link in a 0775 folder whose group has no member", 0775, Who::Me, Group::Empty, At::OwnLink, "", "",
       "group"},
      {"own link in a sticky 1777 folder", 01777, Who::Me, Group::Mine, At::OwnLink, "", "", ""},
      {"own link in a 0777 folder", 0777, Who::Me, Group::Mine, At::OwnLink, others, "", ""},
      {"own link in a 0757 folder", 0757, Who::Me, Group::Alone, At::OwnLink, others, "", ""},
      {"another user's link in a sticky 1777 folder", 01777, Who::Me, Group::Mine, At::OthersLink, "link", "", ""},
      {"another user's link in an own 0755 folder", 0755, Who::Me, Group::Mine, At::OthersLink, "link", "", ""},
      {"own link in another user's 0755 folder", 0755, Who::Other, Group::Mine, At::OwnLink, not_own, "", ""},
      {"own link in another user's sticky 1777 folder", 01777, Who::Other, Group::Mine, At::OwnLink, not_own, "", ""},
      // Real folders are judged as the folders that hold links are.
      {"a real folder in a 0755 folder", 0755, Who::Me, Group::Mine, At::RealFolder, "", "", ""},
      {"a real folder in a sticky 1777 folder", 01777, Who::Me, Group::Mine, At::RealFolder, "", "", ""},
      {"a real folder in a 0777 folder", 0777, Who::Me, Group::Mine, At::RealFolder, others, "", ""},
      {"a real folder in another user's 0777 folder", 0777, Who::Other, Group::Mine, At::RealFolder, not_own, "", ""},
      {"a real folder in another user's 0700 folder", 0700, Who::Other, Group::Mine, At::RealFolder, not_own, "", ""},
      {"a real folder in a 0775 folder whose group has another member", 0775, Who::Me, Group::Shared,
       At::RealFolder, "", "", "group"},
      // The access list: an entry that lets another user or group write is said, unless
      // the mask takes write from it; none changes what the rule takes.
      {"own link in a 0775 folder of the private group whose list lets another user write", 0775, Who::Me,
       Group::Alone, At::OwnLink, "", "u::rwx,u:65534:rwx,g::rwx,m::rwx,o::r-x", nobody},
      {"a real folder in a 0775 folder of the private group whose list lets another group write", 0775, Who::Me,
       Group::Alone, At::RealFolder, "", "u::rwx,g::rwx,g:" + shared + ":rwx,m::rwx,o::r-x", shared_name},
      {"own link in a folder whose list lets another user write, the mask taking write", 0755, Who::Me, Group::Alone,
       At::OwnLink, "", "u::rwx,u:65534:rwx,g::r-x,m::r-x,o::r-x", ""},
      {"own link in a 0775 folder of the private group whose list lets another user read", 0775, Who::Me,
       Group::Alone, At::OwnLink, "", "u::rwx,u:65534:r-x,g::rwx,m::rwx,o::r-x", ""},
      {"own link in a folder whose list names 40 users who may read", 0755, Who::Me, Group::Alone, At::OwnLink, "",
       readers, ""},
      {"own link in a 0775 folder of another member's group whose list lets another user write", 0775, Who::Me,
       Group::Shared, At::OwnLink, "", "u::rwx,u:65534:rwx,g::rwx,m::rwx,o::r-x", "group and " + nobody},
      {"own link in a 0775 folder of another member's group whose list lets that group, another user and one on no "
       "file write",
       0775, Who::Me, Group::Shared, At::OwnLink, "",
       "u::rwx,u:65534:rwx,u:60100:rwx,g::rwx,g:" + shared + ":rwx,m::rwx,o::r-x", "group, user 60100 and " + nobody},
      {"a real folder in a 0777 folder whose list lets another user write", 0777, Who::Me, Group::Alone,
       At::RealFolder, others, "u::rwx,u:65534:rwx,g::rwx,m::rwx,o::rwx", ""},
  };
  for (const auto& row : rows) {
    std::optional<::gid_t> gid = ::getegid();
    if (row.group == Group::Alone) gid = groups.alone;
    if (row.group == Group::Shared) gid = groups.shared;
    if (row.group == Group::Empty) gid = groups.empty;
    const bool needs_root = row.folder_owner == Who::Other || row.at == At::OthersLink ||
                            row.group == Group::Shared || row.group == Group::Empty;
    if (!gid || (needs_root && !root) || (row.acl.find("g:0:") != std::string::npos && !groups.shared)) {
      std::printf("left out: %s (%s)\n", row.name.c_str(),
                  gid ? "only root can give files away" : "no such group on file");
      continue;
    }
    SCOPED_TRACE(row.name);
    test::ScratchDir dir;
    test::ScopedCapture capture;
    const fs::path home = dir / "home", dotfiles = dir / "dotfiles", config = home / ".config";
    fs::create_directories(home);
    fs::create_directories(dotfiles);
    ::chmod(dotfiles.c_str(), 0755);
    const fs::path lands = row.at == At::RealFolder ? config : dotfiles;
    if (row.at == At::RealFolder) ASSERT_TRUE(fs::create_directory(config));
    ::chmod(lands.c_str(), 0700);
    test::write_file(lands / "settings.json", "{}");
    if (row.at != At::RealFolder) make_link(dotfiles, config, row.at == At::OwnLink ? std::nullopt : other_user());
    const ::uid_t folder_owner = row.folder_owner == Who::Me ? ::geteuid() : *other_user();
    ASSERT_EQ(::chown(home.c_str(), folder_owner, *gid), 0);
    ASSERT_EQ(::chmod(home.c_str(), row.mode), 0);
    if (!row.acl.empty()) set_access_list(home, row.acl);

    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    std::string writers = row.writers;
    if (writers.rfind("group", 0) == 0) writers.replace(0, 5, ::getgrgid(*gid)->gr_name);
    EXPECT_EQ(other_writers(home, st, private_group()), writers);

    auto read = open_own_file(config / "settings.json");
    auto written = open_private_folder(config / "com.tamri.desktop");
    EXPECT_EQ(read.has_value(), row.refusal.empty());
    EXPECT_EQ(written.has_value(), row.refusal.empty());
    if (!row.refusal.empty()) {
      const std::string refusal = row.refusal == "link" ? "is a symbolic link" : "folder " + home.string() + " " + row.refusal;
      EXPECT_EQ(read ? std::string() : read.error().message(), refusal);
      EXPECT_EQ(written ? std::string() : written.error().message(), refusal);
      EXPECT_EQ(refusal_of(written ? std::error_code() : written.error()),
                row.refusal == "link" ? FileRefusal::Link : FileRefusal::Folder);
      EXPECT_FALSE(fs::exists(lands / "com.tamri.desktop"));
      continue;
    }
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->write_synced("saved.json", "{\"saved\": true}"));
    std::string text;
    std::error_code error;
    EXPECT_EQ(read_whole_file(config / "com.tamri.desktop/saved.json", 64, text, error), ReadOutcome::Read);
    EXPECT_EQ(text, "{\"saved\": true}");
    EXPECT_EQ(mode_of(lands / "com.tamri.desktop"), 0700u);
    // At a signal, the crash writers judge alike.
    FileRefusal refusal = FileRefusal::None;
    UniqueFd at_signal(
        open_own_file_at(AT_FDCWD, (config / "com.tamri.desktop/saved.json").c_str(), O_RDONLY, &refusal));
    EXPECT_TRUE(at_signal) << refusal_error(refusal).message();
  }
}

// Folders missing on the way to the program's folder are made where an admitted link
// leads and in folders that pass, for their owner alone; past a refused link, and in a
// folder that fails, nothing is made.
TEST(FolderRule, FoldersMissingOnTheWayAreMadeOnlyInFoldersThatPass) {
  test::ScratchDir dir;
  test::ScopedCapture capture;
  const fs::path home = dir / "home", elsewhere = dir / "elsewhere";
  fs::create_directories(home);
  fs::create_directories(elsewhere);
  ::chmod(home.c_str(), 0755);
  ::chmod(elsewhere.c_str(), 0755);
  // A link to a folder that is not there yet: it and the folders below are made.
  make_link(elsewhere / "local", home / ".local");
  auto opened = open_private_folder(home / ".local/share/com.tamri.desktop/logs", home / ".local/share/com.tamri.desktop");
  ASSERT_TRUE(opened) << opened.error().message();
  for (const char* made : {"local", "local/share", "local/share/com.tamri.desktop", "local/share/com.tamri.desktop/logs"})
    EXPECT_EQ(mode_of(elsewhere / made), 0700u) << made;

  ::chmod(home.c_str(), 0777);
  fs::remove_all(elsewhere / "local");
  const std::string refused = "folder " + home.string() + " may be written by other users";
  auto through = open_private_folder(home / ".local/share/com.tamri.desktop");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), refused);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The same road for a folder of the user's that the program only makes files in.
  auto user = open_user_folder(home / ".local");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(), refused);

  // The link gone (another user may have taken it away): nothing is made in its place.
  fs::remove(home / ".local");
  auto in_place = open_private_folder(home / ".local/share/com.tamri.desktop");
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error().message(), refused);
  EXPECT_FALSE(fs::exists(home / ".local"));
  auto file = open_own_file(home / ".local/share/com.tamri.desktop/settings.json");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), refused);

  // In a sticky folder that everyone may write, the folder made is the user's own.
  ::chmod(home.c_str(), 01777);
  auto sticky = open_private_folder(home / ".local/share/com.tamri.desktop", home / ".local/share/com.tamri.desktop");
  ASSERT_TRUE(sticky) << sticky.error().message();
  EXPECT_EQ(mode_of(home / ".local"), 0700u);
}

// What nobody else can reach is nobody else's to change. A home that no other user may
// enter (no search bit for its group or for others, by the mode alone: an access list's
// mask counts) holds ~/.config opened to everyone (0777) and a folder `inner` likewise;
// `open` lies beside the home, open to everyone too. Each row puts the program's folder
// in ~/.config, or the user's link at it or at its settings file; the read, the save and
// the crash writers' road at a signal take it alike, or refuse it alike naming the same
// folder. A link is judged where it leads: whatever its absolute target or its ".."
// reaches outside the home is judged as any other path.
TEST(FolderRule, BelowAFolderNobodyElseMayEnterWhatOthersMayWriteIsTaken) {
  const bool root = ::geteuid() == 0;
  struct Row {
    std::string name;
    ::mode_t home_mode;
    std::string acl;       // the home's access list, set after its mode; empty: none
    std::string link;      // empty: a real folder; else the target ("@" the scratch folder)
    bool at_file;          // the link stands at settings.json in a real folder
    std::string refused;   // the folder the refusal names, within the scratch; empty: taken
    std::string why = "may be written by other users";
    bool others_config = false;  // ~/.config is another user's
  };
  const std::vector<Row> rows = {
      {"a 0700 home", 0700, "", "", false, ""},
      {"a 0711 home, which others may search", 0711, "", "", false, "home/.config"},
      {"a 0750 home, which its group may search", 0750, "", "", false, "home/.config"},
      {"a 0755 home", 0755, "", "", false, "home/.config"},
      {"a 0700 home whose access list lets another user search it", 0700, "u::rwx,u:65534:r-x,g::---,m::r-x,o::---",
       "", false, "home/.config"},
      {"a 0700 home whose access list's mask takes the search", 0700, "u::rwx,u:65534:r-x,g::---,m::---,o::---", "",
       false, ""},
      {"a 0700 home, ~/.config another user's", 0700, "", "", false, "home/.config", "is owned by another user",
       true},
      {"the user's link to a folder in the home", 0700, "", "../inner/app", false, ""},
      {"the user's link climbing out of the home", 0700, "", "../../open/app", false, "open"},
      {"the user's absolute link out of the home", 0700, "", "@/open/app", false, "open"},
      {"the user's absolute link back into the home", 0700, "", "@/home/inner/app", false, ""},
      {"the user's link at the file, to a file in the home", 0700, "", "../../inner/settings.json", true, ""},
      {"the user's link at the file, climbing out of the home", 0700, "", "../../../open/settings.json", true,
       "open"},
  };
  for (const auto& row : rows) {
    if ((row.others_config || !row.acl.empty()) && !root) {
      std::printf("left out: %s (only root can give files away)\n", row.name.c_str());
      continue;
    }
    SCOPED_TRACE(row.name);
    test::ScratchDir dir;
    test::ScopedCapture capture;
    const fs::path home = dir / "home", config = home / ".config", app = config / "com.tamri.desktop";
    for (const fs::path& folder : {config, home / "inner/app", dir / "open/app"}) fs::create_directories(folder);
    for (const fs::path& folder : {config, home / "inner", dir / "open"}) ::chmod(folder.c_str(), 0777);
    for (const fs::path& file : {home / "inner/app/settings.json", dir / "open/app/settings.json",
                                 home / "inner/settings.json", dir / "open/settings.json"})
      test::write_file(file, "{\"crashLogging\": false}");
    if (row.link.empty() || row.at_file) fs::create_directory(app);
    if (!row.link.empty()) {
      std::string target = row.link;
      if (target[0] == '@') target = dir.path().string() + target.substr(1);
      make_link(target, row.at_file ? app / "settings.json" : app);
    } else {
      test::write_file(app / "settings.json", "{\"crashLogging\": false}");
    }
    if (row.others_config) ASSERT_EQ(::chown(config.c_str(), *other_user(), *other_user()), 0);
    ASSERT_EQ(::chmod(home.c_str(), row.home_mode), 0);
    if (!row.acl.empty()) set_access_list(home, row.acl);

    const fs::path file = app / "settings.json";
    const std::string refusal = row.refused.empty() ? "" : "folder " + (dir / row.refused).string() + " " + row.why;
    auto read = open_own_file(file);
    EXPECT_EQ(read ? std::string() : read.error().message(), refusal);
    FileRefusal at_signal = FileRefusal::None;
    UniqueFd signal_fd(open_own_file_at(AT_FDCWD, file.c_str(), O_RDONLY, &at_signal, own_part_offset(file, app)));
    EXPECT_EQ(at_signal, refusal.empty() ? FileRefusal::None : FileRefusal::Folder);
    EXPECT_EQ(static_cast<bool>(signal_fd), refusal.empty());
    settings::SettingsStore store;
    store.init(FixedFolders{app, std::nullopt, std::nullopt});
    auto saved = store.set_crash_logging(true);
    EXPECT_EQ(saved ? std::string() : saved.error().detail, refusal);
    settings::SettingsStore again;
    again.init(FixedFolders{app, std::nullopt, std::nullopt});
    EXPECT_EQ(again.crash_logging(), refusal.empty());
    // Nothing is warned of below the home, the program's own folders narrowed as ever.
    if (refusal.empty()) {
      EXPECT_TRUE(shared_folders({{app, app}}, {}).empty());
      EXPECT_EQ(mode_of(config), 0777u);
      if (row.link.empty()) EXPECT_EQ(mode_of(app), 0700u);
    }
  }
}

// The closed part ends at a mount. In a home that no other user may enter, ~/.config is
// mounted from a folder beside the home, which others reach by its own path: a bind mount
// on the same file system, so of the same device as the folder it shows. The program's
// folder lies in ~/.config/drop, which everyone may write. Mounted from a folder that
// everyone may write, ~/.config is judged by its own bits and refused; mounted from one
// that others may enter, the drop below it is; mounted from one that no other user may
// enter, it closes what lies below itself. Every road judges alike: the read, the crash
// writers' read and the reports' folder at a signal, the save and the start's judgement.
// Run as a user who is not root, in mounts of the test's own.
TEST(FolderRule, TheClosedPartEndsAtAMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount";
  struct Row {
    std::string name;
    std::string mounted;  // the folder mounted at ~/.config, within the scratch; empty: none
    std::string refused;  // the folder the refusals name, within the scratch; empty: taken
  };
  const std::vector<Row> rows = {
      {"a folder everyone may write, no mount", "", ""},
      {"the bind mount of a folder everyone may write", "open", "home/.config"},
      {"the bind mount of a folder others may enter", "entered", "home/.config/drop"},
      {"the bind mount of a folder no other user may enter", "closed", ""},
  };
  const std::pair<const char*, ::mode_t> sources[] = {
      {"home/.config", 0777}, {"open", 0777}, {"entered", 0755}, {"closed", 0700}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScratchDir dir;
    test::ScopedCapture capture;
    const fs::path config = dir / "home/.config", app = config / "drop/com.tamri.desktop";
    const fs::path file = app / "settings.json";
    for (const auto& [source, mode] : sources) {
      const fs::path folder = dir / source;
      test::write_file(folder / "drop/com.tamri.desktop/settings.json", "{\"crashLogging\": false}");
      for (const fs::path& made : {dir / "home", folder, folder / "drop", folder / "drop/com.tamri.desktop",
                                   folder / "drop/com.tamri.desktop/settings.json"})
        ASSERT_EQ(::chown(made.c_str(), test::kNobody, test::kNobody), 0) << made;
      ::chmod(folder.c_str(), mode);
      ::chmod((folder / "drop").c_str(), 0777);
      ::chmod((folder / "drop/com.tamri.desktop").c_str(), 0700);
    }
    ::chmod((dir / "home").c_str(), 0700);
    const std::string refusal =
        row.refused.empty() ? "" : "folder " + (dir / row.refused).string() + " may be written by other users";

    const std::string wrong = test::run_unprivileged(
        [&] {
          std::string found;
          auto expect = [&](const std::string& road, const std::string& said) {
            if (said != refusal) found += road + " said \"" + said + "\"\n";
          };
          auto read = open_own_file(file);
          expect("the read", read ? "" : read.error().message());
          auto judged = judge_path(app);
          expect("the start's judgement", judged ? "" : judged.error().message());
          settings::SettingsStore store;
          store.init(FixedFolders{app, std::nullopt, std::nullopt});
          auto saved = store.set_crash_logging(true);
          expect("the save", saved ? "" : saved.error().detail);
          settings::SettingsStore again;
          again.init(FixedFolders{app, std::nullopt, std::nullopt});
          if (again.crash_logging() != refusal.empty()) found += "the save read back as it was answered\n";
          FileRefusal at_signal = FileRefusal::None;
          UniqueFd signal_read(
              open_own_file_at(AT_FDCWD, file.c_str(), O_RDONLY, &at_signal, own_part_offset(file, app)));
          if (static_cast<bool>(signal_read) != refusal.empty() ||
              (at_signal == FileRefusal::Folder) != !refusal.empty())
            found += std::string("the crash writers' read: ") + refusal_text(at_signal) + "\n";
          UniqueFd reports(open_user_folder_at((config / "drop").c_str()));
          if (static_cast<bool>(reports) != refusal.empty() || (!reports && errno != EACCES))
            found += "the crash reports' folder at a signal: " + std::string(std::strerror(errno)) + "\n";
          return found;
        },
        [&]() -> std::string {
          if (std::string made = test::private_mounts(); !made.empty()) return made;
          if (row.mounted.empty()) return {};
          if (::mount((dir / row.mounted).c_str(), config.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("mount: ") + std::strerror(errno);
          // Both sides of the bind mount are of one device: only the mount tells them apart.
          struct stat mounted {}, shown {};
          if (::stat(config.c_str(), &mounted) != 0 || ::stat((dir / row.mounted).c_str(), &shown) != 0 ||
              mounted.st_dev != shown.st_dev || mounted.st_ino != shown.st_ino)
            return "the bind mount shows another folder or device";
          return {};
        });
    if (wrong.starts_with(test::kNoPrivateMounts)) GTEST_SKIP() << wrong;
    EXPECT_EQ(wrong, "");
  }
}

// The start's warning of shares says nothing of what lies below a folder that no other
// user may enter: nobody else reaches it, whoever its group.
TEST(FolderShares, NoShareIsWarnedOfBelowAFolderNobodyElseMayEnter) {
  const GroupsOnFile groups = groups_on_file(::geteuid());
  const std::optional<::gid_t> other_group = groups.shared ? groups.shared : groups.empty;
  if (::geteuid() != 0 || !other_group) GTEST_SKIP() << "only root can give a folder to another group";
  test::ScratchDir dir;
  test::ScopedCapture capture;
  const fs::path home = dir / "home", config = home / ".config", app = config / "com.tamri.desktop";
  fs::create_directories(app);
  ASSERT_EQ(::chown(config.c_str(), ::geteuid(), *other_group), 0);
  ::chmod(config.c_str(), 0775);
  ::chmod(home.c_str(), 0700);
  EXPECT_TRUE(shared_folders({{app, app}}, {}).empty());
  ::chmod(home.c_str(), 0755);
  const auto shared = shared_folders({{app, app}}, {});
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].folder, config);
  EXPECT_EQ(shared[0].writers, ::getgrgid(*other_group)->gr_name);
}

// The user's own links at the program's files, into folders the user shares for writing:
// each such folder is warned of at start as it is when the user's link at a folder's name
// leads there, naming who may write it (a group; an access list's users by name). As the
// settings and the presets in a dotfiles folder of a group with another member (mode
// 2775; the presets' file not there yet, its link relative), the marks in one whose
// access list lets another user write, the day's log in the group's folder too; and the
// same dotfiles folder reached by the user's link at the settings folder's name.
TEST(FolderShares, AShareBehindAFilesLinkIsWarnedOfAsAFolderLinksIs) {
  const GroupsOnFile groups = groups_on_file(::geteuid());
  if (::geteuid() != 0 || !groups.shared) GTEST_SKIP() << "only root can give a folder to another group";
  test::ScratchDir dir;
  test::ScopedCapture capture;
  const std::string group = ::getgrgid(*groups.shared)->gr_name;
  const std::string nobody = nobody_name();
  const fs::path roaming = dir / "config/com.tamri.desktop", local = dir / "data/com.tamri.desktop";
  const fs::path dotfiles = dir / "dotfiles", listed = dir / "listed";
  for (const fs::path& folder : {roaming, local / "logs", dotfiles, listed}) fs::create_directories(folder);
  ASSERT_EQ(::chown(dotfiles.c_str(), ::geteuid(), *groups.shared), 0);
  ::chmod(dotfiles.c_str(), 02775);
  ::chmod(listed.c_str(), 0755);
  set_access_list(listed, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
  test::write_file(dotfiles / "tamri-settings.json", "{}");
  make_link(dotfiles / "tamri-settings.json", roaming / "settings.json");
  make_link("../../dotfiles/tamri-presets.json", roaming / "eq_presets.json");
  make_link(listed / "marks.json", roaming / "soundscape-marks.json");
  make_link(dotfiles / "tamri.log", local / "logs" / logging::daily_file_name({}, log_day()));
  const std::vector<ProgramFolder> own = {{roaming, roaming}, {local, local}, {local / "logs", local}};
  std::map<fs::path, std::string> warned;
  for (const auto& shared : shared_folders(own, {})) EXPECT_TRUE(warned.emplace(shared.folder, shared.writers).second);
  EXPECT_EQ(warned, (std::map<fs::path, std::string>{{dotfiles, group}, {listed, nobody}}));

  // The same folder by the user's link at the settings folder's name: the same words.
  fs::remove_all(roaming);
  make_link(dotfiles, roaming);
  const auto by_folder_link = shared_folders({{roaming, roaming}}, {});
  ASSERT_EQ(by_folder_link.size(), 1u);
  EXPECT_EQ(by_folder_link[0].folder, dotfiles);
  EXPECT_EQ(by_folder_link[0].writers, group);
}

// A folder the user shares with a group (mode 2775), at the soundscapes' name through the
// user's own link, is the user's: every road uses it as they set it (the presence read,
// the listing, a download's write), and the start warns of its share; the program's own
// folder above it is narrowed as ever.
TEST(FolderRule, AFolderTheUsersOwnLinkLeadsToKeepsItsMode) {
  test::ScratchDir dir;
  test::ScopedCapture capture;
  const fs::path local = dir / "data/com.tamri.desktop", family = dir / "family/sounds";
  fs::create_directories(local);
  fs::create_directories(family);
  ::chmod((dir / "data").c_str(), 0755);
  ::chmod((dir / "family").c_str(), 0755);
  ::chmod(local.c_str(), 0755);
  const GroupsOnFile groups = groups_on_file(::geteuid());
  const std::optional<::gid_t> group = ::geteuid() == 0 ? (groups.shared ? groups.shared : groups.empty) : std::nullopt;
  if (group) ASSERT_EQ(::chown(family.c_str(), ::geteuid(), *group), 0);
  ASSERT_EQ(::chmod(family.c_str(), 02775), 0);
  make_link(family, local / "soundscapes");
  test::write_file(family / "track-0123456789abcdef.m4a", "audio");

  EXPECT_TRUE(own_file_status(local / "soundscapes/track-0123456789abcdef.m4a", local));
  auto listed = open_private_folder(local / "soundscapes", local, Make::No);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(soundscape::write_file_atomic(local / "soundscapes/manifest.json", "{}", local));
  EXPECT_EQ(test::read_file(family / "manifest.json"), "{}");
  EXPECT_EQ(mode_of(family), 02775u);
  EXPECT_EQ(mode_of(local), 0700u);
  EXPECT_TRUE(fs::is_symlink(local / "soundscapes"));
  if (group) {
    const auto shared = shared_folders({{local, local}, {local / "soundscapes", local}}, {});
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].folder, family);
    EXPECT_EQ(shared[0].writers, ::getgrgid(*group)->gr_name);
  }
}

// What the program keeps under folders the folder rule refuses: a save answers an error
// that names the folder and makes nothing there, and a read takes none of it. As the
// settings folder of another user's (mode 0777), and under a folder that everyone may
// write (not sticky).
TEST(FolderRule, SavesUnderAFolderThatFailsAnswerAnErrorAndMakeNothing) {
  const auto other = other_user();
  test::ScratchDir dir;
  test::ScopedCapture capture;
  const fs::path shared = dir / "shared", theirs = dir / "theirs";
  fs::create_directories(shared);
  fs::create_directories(theirs);
  ::chmod(shared.c_str(), 0777);
  ::chmod(theirs.c_str(), 0777);
  // The settings folder's base, and the folder that fails the rule with the reason.
  struct Case {
    fs::path config;
    std::string refusal;
  };
  std::vector<Case> cases = {{shared / "config", "folder " + shared.string() + " may be written by other users"}};
  if (other) {
    ASSERT_EQ(::chown(theirs.c_str(), *other, *other), 0);
    cases.push_back({theirs, "folder " + theirs.string() + " is owned by another user"});
  }
  for (const auto& [config, refusal] : cases) {
    SCOPED_TRACE(config);
    const fs::path roaming = config / "com.tamri.desktop";
    settings::SettingsStore store;
    store.init(FixedFolders{roaming, std::nullopt, std::nullopt});
    auto saved = store.set_crash_logging(true);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "settings_save_failed");
    EXPECT_EQ(saved.error().detail, refusal);
    EXPECT_FALSE(store.crash_logging());
    auto presets = presets_store::save_presets(roaming / "eq_presets.json", {});
    ASSERT_FALSE(presets);
    EXPECT_EQ(presets.error().message(), refusal);
    EXPECT_EQ(refusal_of(presets.error()), FileRefusal::Folder);
    EXPECT_EQ(judge_path(config).error().message(), refusal);
    // Put there by someone: not read.
    test::write_file(roaming / "settings.json", "{\"crashLogging\": true}");
    settings::SettingsStore again;
    again.init(FixedFolders{roaming, std::nullopt, std::nullopt});
    EXPECT_FALSE(again.crash_logging());
    fs::remove_all(config == theirs ? roaming : config);
  }
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_TRUE(fs::is_empty(theirs));
}

// The program's own folders opened to everyone while it runs (chmod 0777): every road
// that opens them narrows them again, the reads as the saves, and the crash writers at a
// signal too, so that no read refuses what a save then replaces. Under a folder of the
// user's that the rule refuses, a mark answers the error and writes nothing.
TEST(FolderRule, EveryRoadNarrowsTheProgramsOwnFolders) {
  test::ScratchDir dir;
  test::ScopedCapture capture;
  const fs::path roaming = dir / "config/com.tamri.desktop", local = dir / "data/com.tamri.desktop";
  fs::create_directories(roaming);
  fs::create_directories(local / "logs");
  for (const fs::path& base : {roaming.parent_path(), local.parent_path()}) ::chmod(base.c_str(), 0755);
  const std::vector<presets_store::UserPreset> presets = {{"p1", "Evening", {1.5F, -2.0F}, 7, "QMX40"},
                                                          {"p2", "Night", {-1.0F}, 8, "QMX70.2"}};
  ASSERT_TRUE(presets_store::save_presets(roaming / "eq_presets.json", presets));
  soundscape::SoundscapeOptions options;
  options.folders = std::make_shared<FixedFolders>(roaming, local, std::nullopt);
  soundscape::Soundscapes state(options);
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("track_" + std::to_string(i));
  ASSERT_TRUE(soundscape::mark_soundscapes(state, "seen", twelve));

  ::chmod(roaming.c_str(), 0777);
  EXPECT_EQ(presets_store::load_presets(roaming / "eq_presets.json"), presets);
  EXPECT_EQ(mode_of(roaming), 0700u);
  ::chmod(roaming.c_str(), 0777);
  EXPECT_EQ(soundscape::read_marks(state).seen, twelve);
  ::chmod(roaming.c_str(), 0777);
  ASSERT_TRUE(soundscape::mark_soundscapes(state, "seen", {"x"}));
  twelve.push_back("x");
  EXPECT_EQ(soundscape::read_marks(state).seen, twelve);

  // At a signal: the log's folders narrowed as the log's writer narrows them.
  const fs::path log = local / "logs/today.log";
  test::write_file(log, "line\n");
  ::chmod(local.c_str(), 0777);
  ::chmod((local / "logs").c_str(), 0777);
  EXPECT_EQ(UniqueFd(open_own_file_at(AT_FDCWD, log.c_str(), O_RDONLY)).get(), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(UniqueFd(open_own_file_at(AT_FDCWD, log.c_str(), O_RDONLY, nullptr, own_part_offset(log, local))));
  EXPECT_EQ(mode_of(local), 0700u);
  EXPECT_EQ(mode_of(local / "logs"), 0700u);

  // The user's own folder above them opened to everyone is not the program's to narrow:
  // the marks read none, and a mark answers why, leaving the file as it is.
  ::chmod(roaming.parent_path().c_str(), 0777);
  const std::string before = test::read_file(roaming / "soundscape-marks.json");
  EXPECT_TRUE(soundscape::read_marks(state).seen.empty());
  auto refused = soundscape::mark_soundscapes(state, "seen", {"y"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "soundscape_marks_failed");
  const std::string detail = refused.error().detail().value_or("");
  EXPECT_NE(detail.find("folder " + roaming.parent_path().string() + " may be written by other users"),
            std::string::npos)
      << detail;
  EXPECT_EQ(mode_of(roaming.parent_path()), 0777u);
  ::chmod(roaming.parent_path().c_str(), 0755);
  EXPECT_EQ(test::read_file(roaming / "soundscape-marks.json"), before);
}

// A file of the program's whose name is the user's own link into a folder of theirs (a
// dotfile manager's), where someone else replaced the file the link leads to: that is
// what another user left at the program's file. Before a save of the settings, the
// presets or the marks it is moved aside beside itself, unread, as <its name>.bad, the
// log saying so, and the save goes through the link; the link stays, and what was saved
// is read back. What is the user's there stays and the save answers why: their own FIFO
// at the file's place, their own file at the name a leftover is kept under. Run as a user
// who is not root.
TEST(ProgramFiles, WhatAnotherUserLeftWhereTheUsersOwnLinkLeadsIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can leave another user's files";
  enum class AtEnd : std::uint8_t { TheirFile, TheirLink, OwnFifo, TheirFileOwnKept, TheirFileTheirKept };
  struct Store {
    const char* name;  // the program's file
    const char* target;
    // Saves as the user and reads what was saved back: empty when both held, else why not.
    std::function<std::string(const FixedFolders& folders)> save;
  };
  const presets_store::UserPreset preset{"p1", "Evening", {1.5F}, 7, "QMX40"};
  const Store stores[] = {
      {"settings.json", "tamri-settings.json", setting_saved_and_read_back},
      {"eq_presets.json", "tamri-presets.json",
       [&](const FixedFolders& folders) -> std::string {
         const fs::path path = *folders.roaming_data() / "eq_presets.json";
         if (auto saved = presets_store::save_presets(path, {preset}); !saved) return saved.error().message();
         return presets_store::load_presets(path) == std::vector<presets_store::UserPreset>{preset} ? "" : "not read back";
       }},
      {"soundscape-marks.json", "tamri-marks.json", mark_saved_and_read_back},
  };
  for (const auto& store : stores) {
    for (const AtEnd end :
         {AtEnd::TheirFile, AtEnd::TheirLink, AtEnd::OwnFifo, AtEnd::TheirFileOwnKept, AtEnd::TheirFileTheirKept}) {
      // The user's own file at the kept name is the program's to replace there; what another
      // user keeps at it (what an earlier save moved aside among it) never is.
      const bool moves = end != AtEnd::OwnFifo && end != AtEnd::TheirFileTheirKept;
      SCOPED_TRACE(std::string(store.name) + ", at the link's end: " +
                   (end == AtEnd::TheirFile          ? "another user's file"
                    : end == AtEnd::TheirLink        ? "another user's link"
                    : end == AtEnd::OwnFifo          ? "the user's own FIFO"
                    : end == AtEnd::TheirFileOwnKept ? "another user's file, the user's own at the kept name"
                                                     : "another user's file, another user's at the kept name"));
      test::ScratchDir dir;
      test::ScopedCapture capture;
      const fs::path roaming = dir / "config/com.tamri.desktop", dotfiles = dir / "dotfiles";
      const fs::path target = dotfiles / store.target, kept = target.string() + ".bad";
      fs::create_directories(roaming);
      fs::create_directories(dotfiles);
      test::write_file(dir / "elsewhere", "theirs");
      make_link(target, roaming / store.name, test::kNobody);
      switch (end) {
        case AtEnd::TheirFile:
        case AtEnd::TheirFileOwnKept:
        case AtEnd::TheirFileTheirKept:
          test::write_file(target, "{\"crashLogging\": true}");
          ASSERT_EQ(::chown(target.c_str(), kThirdUser, kThirdUser), 0);
          break;
        case AtEnd::TheirLink:
          make_link(dir / "elsewhere", target, kThirdUser);
          break;
        case AtEnd::OwnFifo:
          ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
          ASSERT_EQ(::chown(target.c_str(), test::kNobody, test::kNobody), 0);
          break;
      }
      if (end == AtEnd::TheirFileOwnKept || end == AtEnd::TheirFileTheirKept) {
        test::write_file(kept, end == AtEnd::TheirFileOwnKept ? "mine" : "kept by them");
        const ::uid_t keeper = end == AtEnd::TheirFileOwnKept ? test::kNobody : kThirdUser;
        ASSERT_EQ(::chown(kept.c_str(), keeper, keeper), 0);
      }
      for (const fs::path& folder : {dir / "config", roaming, dotfiles}) {
        ASSERT_EQ(::chown(folder.c_str(), test::kNobody, test::kNobody), 0);
        ::chmod(folder.c_str(), folder == roaming ? 0700 : 0755);
      }
      const FixedFolders folders{roaming, dir / "data", std::nullopt};

      const std::string wrong = test::run_unprivileged([&] {
        std::string found;
        auto expect = [&](bool holds, const std::string& what) {
          if (!holds) found += what + "\n";
        };
        const std::string saved = store.save(folders);
        expect(saved.empty() == moves, "the save: " + (saved.empty() ? "made" : saved));
        struct stat at {}, aside {};
        expect(fs::is_symlink(roaming / store.name), "the user's link stays");
        const bool at_there = ::lstat(target.c_str(), &at) == 0, aside_there = ::lstat(kept.c_str(), &aside) == 0;
        std::vector<std::string> moved;
        for (const auto& record : capture.records())
          if (record.message == "leftover moved aside")
            moved.push_back(record.field("path") + " " + record.field("moved_to") + " " + record.field("error"));
        if (moves) {
          expect(at_there && S_ISREG(at.st_mode) && at.st_uid == ::geteuid(), "the user's file saved at the link's end");
          expect(aside_there && aside.st_uid == kThirdUser &&
                     (end == AtEnd::TheirLink ? S_ISLNK(aside.st_mode) : S_ISREG(aside.st_mode)),
                 "what was left moved aside beside it");
          const std::string why = end == AtEnd::TheirLink ? "is a symbolic link" : "owned by another user";
          expect(moved == std::vector<std::string>{target.string() + " " + kept.string() + " " + why},
                 "the log's words: " + ::testing::PrintToString(moved));
        } else {
          expect(at_there && at.st_uid == (end == AtEnd::OwnFifo ? ::geteuid() : kThirdUser), "what is there stays");
          expect(end == AtEnd::OwnFifo ? !aside_there : test::read_file(kept) == "kept by them", "nothing moved aside");
          if (end == AtEnd::TheirFileTheirKept)
            expect(saved.find(kept.string() + " is in the way (another user's file)") != std::string::npos,
                   "the save names what is in the way: " + saved);
          expect(moved.empty(), "the log said something moved: " + ::testing::PrintToString(moved));
        }
        return found;
      });
      EXPECT_EQ(wrong, "");
      EXPECT_EQ(test::read_file(dir / "elsewhere"), "theirs");
    }
  }
}

// A FIFO at the day's log file never holds the opener, whether something reads it or not,
// and is not written to: it is moved aside and the day's file made in its place.
TEST(ProgramFiles, AFifoAtTheDaysLogFileIsRefusedWithoutWaiting) {
  test::ScratchDir dir;
  const fs::path fifo = dir / logging::daily_file_name({}, log_day());
  const fs::path aside = fifo.string() + ".bad";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // With a reader, an open for writing would succeed at once and feed the reader.
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto file = open_log(dir.path());
    ASSERT_TRUE(file) << file.error();
    (*file)->write("to the day's file\n");
    char byte = 0;
    EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the FIFO was fed";
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside)));
    EXPECT_EQ(test::read_file(fifo), "to the day's file\n");
  }
  // Without one, an open that waits would wait for ever.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto file = open_log(dir.path());
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fifo)));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside)));
}

}  // namespace
}  // namespace tamri::platform
