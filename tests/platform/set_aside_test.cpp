// Moving aside what is refused at the program's own names: at any depth below the
// program's folder, never at that folder's own name or above it, and never the user's
// own link.
#include "platform/set_aside.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/daily_file.h"
#include "logging/setup.h"
#include "platform/folders.h"
#include "platform/unique_fd.h"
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

// Another account's uid, for what is not this user's: only root can give things away.
std::optional<::uid_t> someone_else() {
  if (::geteuid() != 0) return std::nullopt;
  return ::uid_t{65534};
}

// A Unix socket bound at `at`, left there when its descriptor closes.
void make_socket(const fs::path& at) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(at.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, at.c_str(), at.native().size() + 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

// The program's folders in a scratch folder, its settings' and its data's with the log's,
// and the day its log is opened on. Run as root, the folders are nobody's: the program
// then runs as nobody in them, and what the test leaves there is root's.
class SetAsideInTheProgramsFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(roaming);
    fs::create_directories(logs);
    if (::geteuid() != 0) return;
    for (const fs::path& folder : {dir.path(), dir / "config", dir / "data", roaming, local, logs}) {
      ASSERT_EQ(::chown(folder.c_str(), test::kNobody, test::kNobody), 0) << folder;
      ::chmod(folder.c_str(), folder == dir.path() ? 0755 : 0700);
    }
  }

  test::ScratchDir dir;
  test::ScopedCapture capture;
  const fs::path roaming = dir / "config/com.tamri.desktop", local = dir / "data/com.tamri.desktop";
  const fs::path logs = local / "logs";
  const std::chrono::system_clock::time_point day{std::chrono::hours(24 * 20000)};
  const fs::path today = logs / logging::daily_file_name({}, day);
};

// Whatever is no folder of the user's at a folder's name below the program's folder
// (a FIFO, a socket, a plain file of the user's, another user's file, folder or link) is
// moved aside as it is and the folder made in its place, at every depth.
TEST(SetAside, RefusedFoldersBelowTheProgramsFolderGoAsideAtEveryDepth) {
  test::ScratchDir dir;
  const auto root = dir / "com.tamri.desktop";
  fs::create_directories(root / "soundscapes");
  struct Planted {
    std::string name;
    fs::file_type type;
    FileRefusal refusal;
  };
  std::vector<Planted> planted = {{"soundscapes/artwork", fs::file_type::fifo, FileRefusal::NotFolder},
                                  {"logs", fs::file_type::regular, FileRefusal::NotFolder},
                                  {"webview", fs::file_type::socket, FileRefusal::NotFolder}};
  ASSERT_EQ(::mkfifo((root / "soundscapes/artwork").c_str(), 0600), 0);
  test::write_file(root / "logs", "the user's");
  make_socket(root / "webview");
  if (const auto other = someone_else()) {
    for (const char* name : {"theirs-file", "theirs-folder", "theirs-link"}) {
      const fs::path at = root / name;
      if (std::string(name) == "theirs-file") test::write_file(at, "theirs");
      if (std::string(name) == "theirs-folder") fs::create_directory(at);
      if (std::string(name) == "theirs-link") fs::create_symlink(dir.path(), at);
      ASSERT_EQ(::lchown(at.c_str(), *other, *other), 0);
    }
    planted.push_back({"theirs-file", fs::file_type::regular, FileRefusal::NotFolder});
    planted.push_back({"theirs-folder", fs::file_type::directory, FileRefusal::Folder});
    planted.push_back({"theirs-link", fs::file_type::symlink, FileRefusal::Link});
  }
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    std::vector<MovedAside> moved;
    auto opened = open_private_folder_moving_aside(root / p.name / "deeper", root, Make::Yes,
                                                   [&](const MovedAside& m) { moved.push_back(m); });
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].from, root / p.name);
    EXPECT_EQ(moved[0].to, root / (p.name + ".bad"));
    EXPECT_EQ(refusal_of(moved[0].refusal), p.refusal) << moved[0].refusal.message();
    EXPECT_EQ(fs::symlink_status(root / (p.name + ".bad")).type(), p.type);
    EXPECT_EQ(fs::symlink_status(root / p.name).type(), fs::file_type::directory);
    EXPECT_TRUE(fs::is_directory(root / p.name / "deeper"));
  }

  // The program's folder's own name lies in the user's folder: what is there stays.
  fs::rename(root, dir / "moved");
  ASSERT_EQ(::mkfifo(root.c_str(), 0600), 0);
  bool told = false;
  auto refused =
      open_private_folder_moving_aside(root / "logs", root, Make::Yes, [&](const MovedAside&) { told = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal_of(refused.error()), FileRefusal::NotFolder);
  EXPECT_FALSE(told);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "com.tamri.desktop.bad")));
}

// The user's own link at a folder's name stays as it is, wherever it leads: where the
// folder rule refuses what it leads to, the opener answers why, naming the folder.
TEST(SetAside, TheUsersOwnLinkStaysWhereverItLeads) {
  test::ScratchDir dir;
  const auto root = dir / "com.tamri.desktop";
  fs::create_directories(root);
  fs::create_directories(dir / "disk/sounds");
  ::chmod((dir / "disk").c_str(), 0777);  // a data disk mounted open to all
  fs::create_symlink(dir / "disk/sounds", root / "soundscapes");
  test::write_file(dir / "file", "");
  fs::create_symlink(dir / "file", root / "logs");
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {{"soundscapes", "folder " + (dir / "disk").string() + " may be written by other users"},
                        {"logs", "not a folder"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool told = false;
    auto opened =
        open_private_folder_moving_aside(root / c.name, root, Make::Yes, [&](const MovedAside&) { told = true; });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.error);
    EXPECT_FALSE(told);
    EXPECT_TRUE(fs::is_symlink(root / c.name));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / (std::string(c.name) + ".bad"))));
  }
  EXPECT_TRUE(fs::is_empty(dir / "disk/sounds"));
  // A file's name too: the user's own link to what is no file of theirs stays.
  auto folder = open_private_folder(root);
  ASSERT_TRUE(folder);
  fs::create_symlink("/dev/null", root / "instance.lock");
  auto lock = open_or_create_moving_aside(*folder, "instance.lock", O_RDWR, [](const MovedAside&) {});
  ASSERT_FALSE(lock);
  EXPECT_EQ(refusal_of(lock.error()), FileRefusal::Link);
  EXPECT_TRUE(fs::is_symlink(root / "instance.lock"));
}

// Where what stands at a name cannot go aside because something is in the way at its
// ".bad" name (a folder that holds something: root's, run as a user who is not root),
// nothing moves, and nothing is said to have moved: the save, or the log's start, answers
// that nothing moved and names what is in the way, for the user to take it away.
TEST_F(SetAsideInTheProgramsFolders, WhatIsInTheWayOfAMoveIsNamedAndNothingMoves) {
  // What is left: a folder at each store's name and at the cached manifest's (a FIFO,
  // where only root could leave that), a FIFO at the day's, each with a folder that holds
  // a file at its ".bad" name.
  const bool root = ::geteuid() == 0;
  auto block = [&](const fs::path& at, bool folder) {
    if (folder)
      fs::create_directory(at);
    else
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    ::chmod(at.c_str(), folder ? 0700 : 0600);
    fs::create_directory(at.string() + ".bad");
    test::write_file(at.string() + ".bad/kept", "theirs");
  };
  for (const char* name : {"settings.json", "eq_presets.json", "soundscape-marks.json"}) block(roaming / name, root);
  block(today, false);
  const fs::path soundscapes = local / "soundscapes", manifest = soundscapes / "manifest.json";
  fs::create_directory(soundscapes);
  if (root) ASSERT_EQ(::chown(soundscapes.c_str(), test::kNobody, test::kNobody), 0);
  ::chmod(soundscapes.c_str(), 0700);
  block(manifest, root);
  auto in_the_way = [&](const fs::path& at, bool folder) {
    return std::string(folder ? "owned by another user" : "not a regular file") + ", and not moved aside: " +
           at.string() + ".bad is in the way (" + (root ? "root's folder" : "a folder") +
           "): " + (folder ? "Directory not empty" : "Is a directory");
  };

  auto body = [&] {
    std::string found;
    auto expect = [&](const std::string& got, const std::string& wanted, const std::string& what) {
      if (got != wanted) found += what + ": " + got + "\n  wanted: " + wanted + "\n";
    };
    const FixedFolders folders{roaming, local, std::nullopt};
    settings::SettingsStore settings;
    settings.init(folders);
    auto saved = settings.set_crash_logging(true);
    expect(saved ? "saved" : saved.error().detail,
           (roaming / "settings.json").string() + ": " + in_the_way(roaming / "settings.json", root), "settings");
    auto presets = presets_store::save_presets(roaming / "eq_presets.json", {});
    expect(presets ? "saved" : presets.error().message(), in_the_way(roaming / "eq_presets.json", root), "presets");
    soundscape::SoundscapeOptions options;
    options.folders = std::make_shared<FixedFolders>(folders);
    soundscape::Soundscapes state(options);
    auto marked = soundscape::mark_soundscapes(state, "seen", {"a_b"});
    const fs::path marks = roaming / "soundscape-marks.json";
    expect(marked ? "saved" : marked.error().detail().value_or(""),
           "cannot keep " + marks.string() + " as soundscape-marks.json.bad: " + in_the_way(marks, root), "marks");
    auto log = logging::DailyFile::open(
        logs, {}, [&] { return day; }, [](const fs::path&) { return std::nullopt; }, [](std::string_view) {}, local);
    expect(log ? "opened" : log.error(), "failed to create log file: " + in_the_way(today, false), "the log");
    auto cached = soundscape::write_file_atomic(manifest, "{}", local);
    expect(cached ? "saved" : cached.error(), "cannot write " + manifest.string() + ": " + in_the_way(manifest, root),
           "the cached manifest");
    for (const auto& record : capture.records())
      if (record.field("moved_to") != "<absent>" || record.message == "leftover moved aside")
        found += "said to have moved: " + record.line() + "\n";
    return found;
  };
  EXPECT_EQ(root ? test::run_unprivileged(body) : body(), "");
  for (const fs::path& at : {roaming / "settings.json", roaming / "eq_presets.json", roaming / "soundscape-marks.json",
                             today, manifest}) {
    EXPECT_EQ(fs::symlink_status(at).type(), at == today || !root ? fs::file_type::fifo : fs::file_type::directory)
        << at;
    EXPECT_EQ(test::read_file(at.string() + ".bad/kept"), "theirs") << at;
  }
  EXPECT_FALSE(fs::exists(soundscapes / "manifest.tmp"));
}

TEST(SetAside, WhatIsNoRefusalStays) {
  test::ScratchDir dir;
  fs::create_directories(dir / "folder/name");  // a folder at a file's name: an error, no refusal
  auto folder = open_private_folder(dir / "folder");
  ASSERT_TRUE(folder);
  bool told = false;
  auto opened = open_or_create_moving_aside(*folder, "name", O_WRONLY, [&](const MovedAside&) { told = true; });
  ASSERT_FALSE(opened);
  EXPECT_FALSE(told);
  EXPECT_TRUE(fs::is_directory(dir / "folder/name"));
  EXPECT_FALSE(fs::exists(dir / "folder/name.bad"));
}

// What root (or another user) left at the program's names in its own folders while they
// were open to others, and the user may not open (a file, a folder, a FIFO, a socket,
// each for its owner alone), is moved aside as what the user may open is: by the log at
// the day's name and, at the day's turn, at the next day's (logged through the log's
// record of what went aside), and by the saves of the settings, the presets and the
// marks, which go on and log it as the leftover it is, never as a file of the user's that
// does not read. Run as a user who is not root. A save that still fails names the path it
// could not use.
TEST_F(SetAsideInTheProgramsFolders, WhatTheUserMayNotOpenIsMovedAsideToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can leave what the user may not open";
  const fs::path tomorrow = logs / logging::daily_file_name({}, day + std::chrono::hours(24));
  // Root's, for root alone.
  test::write_file(roaming / "settings.json", "{\"crashLogging\": true}");
  fs::create_directory(roaming / "eq_presets.json");
  ASSERT_EQ(::mkfifo((roaming / "soundscape-marks.json").c_str(), 0600), 0);
  make_socket(today);
  test::write_file(tomorrow, "theirs");
  for (const fs::path& left : {roaming / "settings.json", roaming / "eq_presets.json", roaming / "soundscape-marks.json",
                               today, tomorrow})
    ::chmod(left.c_str(), fs::is_directory(left) ? 0700 : 0600);

  const std::string wrong = test::run_unprivileged([&] {
    std::string found;
    auto expect = [&](bool holds, const std::string& what) {
      if (!holds) found += what + "\n";
    };
    auto type = [](const fs::path& path) { return fs::symlink_status(path).type(); };
    const FixedFolders folders{roaming, local, std::nullopt};
    settings::SettingsStore settings;
    settings.init(folders);
    expect(!settings.crash_logging(), "root's settings were read");
    auto saved = settings.set_crash_logging(true);
    expect(saved.has_value(), "settings: " + (saved ? std::string() : saved.error().detail));
    expect(type(roaming / "settings.json.bad") == fs::file_type::regular, "root's settings kept aside");
    auto presets = presets_store::save_presets(roaming / "eq_presets.json", {});
    expect(presets.has_value(), "presets: " + (presets ? std::string() : presets.error().message()));
    expect(type(roaming / "eq_presets.json.bad") == fs::file_type::directory, "root's folder kept aside");
    soundscape::SoundscapeOptions options;
    options.folders = std::make_shared<FixedFolders>(folders);
    soundscape::Soundscapes state(options);
    auto marked = soundscape::mark_soundscapes(state, "seen", {"a_b"});
    expect(marked.has_value(), "marks: " + (marked ? std::string() : marked.error().detail().value_or("")));
    expect(type(roaming / "soundscape-marks.json.bad") == fs::file_type::fifo, "root's FIFO kept aside");
    // Each store's one warning: the leftover, what it was refused for, where it went.
    std::vector<std::string> said;
    for (const auto& record : capture.records())
      if (record.level >= logging::Level::Warn) said.push_back(record.line());
    std::vector<std::string> leftovers;
    for (const auto& [name, why] : {std::pair{"settings.json", "owned by another user"},
                                    std::pair{"eq_presets.json", "owned by another user"},
                                    std::pair{"soundscape-marks.json", "not a regular file"}}) {
      const fs::path at = roaming / name;
      leftovers.push_back("leftover moved aside path=" + at.string() + " moved_to=" + at.string() + ".bad error=" + why);
    }
    expect(said == leftovers, "the stores' warnings: " + ::testing::PrintToString(said));

    // The log's own record at the day's turn, once the log's start has taken what went
    // aside for it.
    auto record = std::make_shared<logging::MovedAsideRecord>();
    logging::DailyFileOptions log_options;
    log_options.moved_aside = [record](const MovedAside& m) { record->add(m); };
    auto now = day;
    auto log = logging::DailyFile::open(
        logs, log_options, [&] { return now; }, [](const fs::path&) { return std::nullopt; }, [](std::string_view) {},
        local);
    expect(log.has_value(), "the log: " + (log ? std::string() : log.error()));
    if (!log) return found;
    expect(type(fs::path(today.string() + ".bad")) == fs::file_type::socket, "root's socket kept aside");
    expect(record->take().size() == 1, "what went aside for the log's start, taken");
    capture.clear();
    now += std::chrono::hours(24);
    (*log)->write("the next day\n");
    log->reset();
    expect(type(fs::path(tomorrow.string() + ".bad")) == fs::file_type::regular, "root's next day's file kept aside");
    expect(test::read_file(tomorrow) == "the next day\n", "the next day's log: " + test::read_file(tomorrow));
    expect(capture.lines() == std::vector<std::string>{"leftover moved aside path=" + tomorrow.string() +
                                                       " moved_to=" + tomorrow.string() +
                                                       ".bad error=owned by another user"},
           "the record of the day's turn: " + ::testing::PrintToString(capture.lines()));

    // The user's own file that they may not read: not replaced, and the save says where.
    ::chmod((roaming / "settings.json").c_str(), 0);
    auto refused = settings.set_crash_logging(false);
    expect(!refused && refused.error().detail == (roaming / "settings.json").string() + ": Permission denied",
           "the refused save: " + (refused ? std::string("saved") : refused.error().detail));
    return found;
  });
  EXPECT_EQ(wrong, "");
}

}  // namespace
}  // namespace tamri::platform
