// Daily files: names by UTC date, rolling at midnight, appending on restart, and
// pruning the oldest files by creation time.
#include "logging/daily_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log_fixture.h"
#include "support/scratch.h"

namespace tamri::logging {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Creation times the test decides, by file name; files it does not know have none.
struct FakeCreationTimes {
  std::map<std::string, std::int64_t> seconds;
  CreationTime reader() {
    return [this](const fs::path& p) -> std::optional<std::chrono::nanoseconds> {
      auto it = seconds.find(p.filename().string());
      if (it == seconds.end()) return std::nullopt;
      return std::chrono::seconds(it->second);
    };
  }
};

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

class DailyFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<DailyFile> open() {
    auto file = DailyFile::open(dir.path(), {}, clock.clock(), times.reader(), notices.out());
    EXPECT_TRUE(file) << (file ? "" : file.error());
    return file ? std::move(*file) : nullptr;
  }
  test::ScratchDir dir;
  test::FakeClock clock;
  FakeCreationTimes times;
  test::TextRecorder notices;
};

TEST_F(DailyFileTest, RecordsEachSideOfMidnightLandInTheirDaysFiles) {
  clock.set(2026, 12, 12, 23, 59, 59);
  auto file = open();
  file->write("late\n");
  // The path given to other threads follows the open file, and stays valid.
  const auto* first = file->published_path();
  clock.set(2026, 12, 13, 0, 0, 1);
  file->write("early\n");
  EXPECT_EQ(read_file(dir / "tamri-app.2026-12-12.log"), "late\n");
  EXPECT_EQ(read_file(dir / "tamri-app.2026-12-13.log"), "early\n");
  EXPECT_EQ(*file->published_path(), dir / "tamri-app.2026-12-13.log");
  EXPECT_EQ(*first, dir / "tamri-app.2026-12-12.log");
}

TEST_F(DailyFileTest, SecondStartOnTheSameDayAppends) {
  clock.set(2026, 1, 5, 8, 0, 0);
  open()->write("first run\n");
  clock.set(2026, 1, 5, 22, 0, 0);
  open()->write("second run\n");
  EXPECT_EQ(read_file(dir / "tamri-app.2026-01-05.log"), "first run\nsecond run\n");
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST_F(DailyFileTest, PrunesToSixOldestFirstAndSparesOtherFiles) {
  // Nine daily files whose creation order differs from their name order.
  const int created[9] = {50, 10, 90, 20, 80, 30, 70, 40, 60};
  for (int i = 0; i < 9; ++i) {
    auto name = "tamri-app.2026-12-0" + std::to_string(i + 1) + ".log";
    write_file(dir / name, "x\n");
    times.seconds[name] = created[i];
  }
  // Never candidates: other names, crash reports, folders, files without a readable
  // creation time.
  for (const char* other : {"notes.log", "tamri-app.2026-11-01.txt", "tamri_app_crash_2026-12-01_00-00-00.txt",
                            "tamri-app.unknown-time.log"}) {
    write_file(dir / other, "keep\n");
    times.seconds[other] = 1;
  }
  times.seconds.erase("tamri-app.unknown-time.log");
  fs::create_directory(dir / "tamri-app.folder.log");
  times.seconds["tamri-app.folder.log"] = 1;

  clock.set(2026, 12, 12, 9, 0, 0);
  auto file = open();
  auto names = names_in(dir.path());
  // Created at 10, 20, 30 are gone: 2026-12-02, -04, -06.
  for (const char* gone : {"tamri-app.2026-12-02.log", "tamri-app.2026-12-04.log", "tamri-app.2026-12-06.log"})
    EXPECT_FALSE(names.count(gone)) << gone;
  for (const char* kept : {"tamri-app.2026-12-01.log", "tamri-app.2026-12-03.log", "tamri-app.2026-12-05.log",
                           "tamri-app.2026-12-07.log", "tamri-app.2026-12-08.log", "tamri-app.2026-12-09.log",
                           "tamri-app.2026-12-12.log", "notes.log", "tamri-app.2026-11-01.txt",
                           "tamri_app_crash_2026-12-01_00-00-00.txt", "tamri-app.unknown-time.log",
                           "tamri-app.folder.log"})
    EXPECT_TRUE(names.count(kept)) << kept;
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(notices.get(), "");
}

TEST_F(DailyFileTest, RollingPrunesBeforeOpeningTheNewDay) {
  for (int i = 1; i <= 6; ++i) {
    auto name = "tamri-app.2026-12-0" + std::to_string(i) + ".log";
    write_file(dir / name, "x\n");
    times.seconds[name] = i;
  }
  clock.set(2026, 12, 7, 23, 59, 59);
  auto file = open();  // six old files and today's: nothing pruned
  times.seconds["tamri-app.2026-12-07.log"] = 7;
  EXPECT_EQ(names_in(dir.path()).size(), 7u);
  clock.set(2026, 12, 8, 0, 0, 1);
  file->write("next day\n");
  auto names = names_in(dir.path());
  EXPECT_EQ(names.size(), 7u);
  EXPECT_FALSE(names.count("tamri-app.2026-12-01.log"));
  EXPECT_TRUE(names.count("tamri-app.2026-12-08.log"));
}

TEST_F(DailyFileTest, StaysOnTheOldFileWhenTheNextCannotBeOpened) {
  clock.set(2026, 3, 1, 23, 0, 0);
  auto file = open();
  fs::create_directory(dir / "tamri-app.2026-03-02.log");  // in the way of the next file
  clock.set(2026, 3, 2, 1, 0, 0);
  file->write("still here\n");
  EXPECT_EQ(read_file(dir / "tamri-app.2026-03-01.log"), "still here\n");
  EXPECT_NE(notices.get().find("tamri-app.2026-03-01.log"), std::string::npos);
  // Once the way is clear, the next record opens the new day's file.
  fs::remove(dir / "tamri-app.2026-03-02.log");
  clock.set(2026, 3, 2, 1, 0, 1);
  file->write("new day\n");
  EXPECT_EQ(read_file(dir / "tamri-app.2026-03-01.log"), "still here\n");
  EXPECT_EQ(read_file(dir / "tamri-app.2026-03-02.log"), "new day\n");
}

TEST_F(DailyFileTest, OpeningFailsWithTheWritersText) {
  clock.set(2026, 3, 1, 12, 0, 0);
  fs::create_directory(dir / "tamri-app.2026-03-01.log");
  auto file = DailyFile::open(dir.path(), {}, clock.clock(), times.reader(), notices.out());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "failed to create log file: Is a directory");
}

// Something at a day's name that the log may not use (another user's link or folder, left
// while the folder was open to others; a FIFO; a socket) is moved aside, and the day's
// file takes its place: at the start, and when the next day's file is opened. Each move is
// told to the notice and to the options' moved_aside (the log's record of it is the log
// set-up's, through its filter: the file writes only what it is given).
TEST_F(DailyFileTest, WhatIsRefusedAtADaysNameIsMovedAside) {
  const fs::path theirs = dir / "theirs.txt";
  write_file(theirs, "theirs\n");
  struct Leftover {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool (*is)(const fs::path&);
    const char* why;  // the refusal, as the next day's file says it
  };
  std::vector<Leftover> leftovers = {
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [](const fs::path& at) { return fs::is_fifo(fs::symlink_status(at)); }, "not a regular file"},
  };
  if (::geteuid() == 0) {
    leftovers.push_back({"another user's link",
                         [&](const fs::path& at) {
                           fs::create_symlink(theirs, at);
                           ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
                         },
                         [](const fs::path& at) { return fs::is_symlink(at); }, "is a symbolic link"});
    leftovers.push_back({"another user's folder",
                         [](const fs::path& at) {
                           fs::create_directory(at);
                           ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                         },
                         [](const fs::path& at) { return fs::is_directory(fs::symlink_status(at)); },
                         "owned by another user"});
  }
  unsigned day = 1;
  for (const auto& leftover : leftovers) {
    SCOPED_TRACE(leftover.what);
    const std::string today = fmt::format("tamri-app.2026-03-{:02}.log", day);
    const std::string next = fmt::format("tamri-app.2026-03-{:02}.log", day + 1);
    leftover.make(dir / today);
    leftover.make(dir / next);
    clock.set(2026, 3, day, 23, 0, 0);
    std::vector<std::string> told;
    DailyFileOptions options;
    options.moved_aside = [&](const platform::MovedAside& m) {
      told.push_back(m.from.string() + " " + m.to.string() + " " + m.refusal.message());
    };
    auto opened = DailyFile::open(dir.path(), options, clock.clock(), times.reader(), notices.out());
    ASSERT_TRUE(opened) << opened.error();
    auto& file = *opened;
    file->write("today\n");
    clock.set(2026, 3, day + 1, 1, 0, 0);
    file->write("next day\n");
    for (const auto& [name, text] : {std::pair{today, "today\n"}, std::pair{next, "next day\n"}}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
      EXPECT_EQ(read_file(dir / name), text);
      EXPECT_TRUE(leftover.is(dir / (name + ".bad"))) << name;
      EXPECT_NE(notices.get().find(name + ".bad"), std::string::npos) << notices.get();
    }
    EXPECT_EQ(told, (std::vector<std::string>{
                        (dir / today).string() + " " + (dir / today).string() + ".bad " + leftover.why,
                        (dir / next).string() + " " + (dir / next).string() + ".bad " + leftover.why}));
    EXPECT_EQ(*file->published_path(), dir / next);
    day += 2;
  }
  EXPECT_EQ(read_file(theirs), "theirs\n");
}

// The user's own link at a day's name stays as the user made it: where it leads to no
// file of the user's (a device), the log answers why and the link is left alone.
TEST_F(DailyFileTest, TheUsersOwnLinkAtADaysNameStays) {
  fs::create_symlink("/dev/zero", dir / "tamri-app.2026-03-01.log");
  clock.set(2026, 3, 1, 12, 0, 0);
  auto file = DailyFile::open(dir.path(), {}, clock.clock(), times.reader(), notices.out());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "failed to create log file: is a symbolic link");
  EXPECT_TRUE(fs::is_symlink(dir / "tamri-app.2026-03-01.log"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tamri-app.2026-03-01.log.bad")));
}

// The same for the log's own folder below the program's folder: what is no folder of the
// user's there (a FIFO, a file) goes aside, and the folder is made in its place.
TEST_F(DailyFileTest, WhatIsRefusedAtTheLogFoldersNameIsMovedAside) {
  ASSERT_EQ(::mkfifo((dir / "logs").c_str(), 0600), 0);
  clock.set(2026, 3, 1, 12, 0, 0);
  auto file = DailyFile::open(dir / "logs", {}, clock.clock(), times.reader(), notices.out(), dir.path());
  ASSERT_TRUE(file) << file.error();
  (*file)->write("kept\n");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "logs.bad")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "logs")));
  EXPECT_EQ(read_file(dir / "logs/tamri-app.2026-03-01.log"), "kept\n");
  EXPECT_NE(notices.get().find("logs.bad"), std::string::npos) << notices.get();
}

// Pruning in the program's own log folder and in a folder the user's own link at its name
// leads to (a share of their group, 2775): in its own folder every regular file named
// "tamri-app...log" is a candidate, another user's and the user's notes among them; in
// the user's folder only the user's own files named as the days' files are.
TEST_F(DailyFileTest, InAFolderTheUsersLinkLeadsToOnlyTheUsersDaysFilesArePruned) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a folder the user's link leads to" : "the program's own folder");
    const fs::path base = dir / (linked ? "linked" : "own"), logs = base / "logs";
    const fs::path folder = linked ? base / "shared" : logs;
    fs::create_directories(folder);
    ::chmod(base.c_str(), 0755);
    if (linked) {
      fs::create_symlink(folder, logs);
      ASSERT_EQ(::chown(folder.c_str(), -1, 100), 0);
      ::chmod(folder.c_str(), 02775);
    }
    // Eight days' files of the user's, and, older than all of them, another user's file
    // named as a day's and the user's own notes.
    for (int day = 1; day <= 8; ++day) {
      const std::string name = fmt::format("tamri-app.2026-03-0{}.log", day);
      write_file(folder / name, "x\n");
      times.seconds[name] = 10 + day;
    }
    for (const char* old : {"tamri-app.2026-02-01.log", "tamri-app.notes.log"}) {
      write_file(folder / old, "keep\n");
      times.seconds[old] = 1;
    }
    ASSERT_EQ(::chown((folder / "tamri-app.2026-02-01.log").c_str(), 4242, 4242), 0);
    clock.set(2026, 3, 12, 9, 0, 0);
    auto file = DailyFile::open(logs, {}, clock.clock(), times.reader(), notices.out());
    ASSERT_TRUE(file) << file.error();
    std::set<std::string> kept = {"tamri-app.2026-03-03.log", "tamri-app.2026-03-04.log", "tamri-app.2026-03-05.log",
                                  "tamri-app.2026-03-06.log", "tamri-app.2026-03-07.log", "tamri-app.2026-03-08.log",
                                  "tamri-app.2026-03-12.log"};
    // Ten candidates in the program's own folder, four of them pruned; eight in the
    // user's, two pruned.
    if (linked) kept.insert({"tamri-app.2026-02-01.log", "tamri-app.notes.log"});
    EXPECT_EQ(names_in(folder), kept);
    EXPECT_EQ(notices.get(), "");
    if (linked) EXPECT_TRUE(fs::is_symlink(logs));
  }
}

TEST(DailyFileName, UsesTheUtcDate) {
  using namespace std::chrono;
  EXPECT_EQ(daily_file_name({}, sys_days{year{2026} / 12 / 12} + hours{23} + minutes{59}), "tamri-app.2026-12-12.log");
  EXPECT_EQ(daily_file_name({}, sys_days{year{2027} / 1 / 1}), "tamri-app.2027-01-01.log");
}

TEST(CreationTime, ReadsAnExistingFile) {
  test::ScratchDir dir;
  write_file(dir / "a.log", "x");
  EXPECT_TRUE(file_creation_time(dir / "a.log"));
  EXPECT_FALSE(file_creation_time(dir / "missing.log"));
}

}  // namespace
}  // namespace tamri::logging
