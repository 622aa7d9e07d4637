// The settings file survives a crash and a typo: its write is flushed before the rename
// and the folder after it (seen by tracing the calls), and a file that does not read as
// settings is kept as settings.json.bad, with a warning, before a save replaces it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/expected.h"
#include "settings/settings.h"
#include "support/capture_sink.h"
#include "support/scratch.h"

namespace {

// The calls that make a replaced file durable, traced while `tracing` holds: "fsync
// <path of the descriptor>" and "rename <from> <to>" (for renameat, the paths of its
// folders joined with the names). Every call goes on to the C library's own function.
std::mutex trace_mutex;
bool tracing = false;
std::vector<std::string> traced;

void trace(std::string line) {
  std::lock_guard lock(trace_mutex);
  if (tracing) traced.push_back(std::move(line));
}

std::string descriptor_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto* real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  trace("fsync " + descriptor_path(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static auto* real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  trace(std::string("rename ") + from + " " + to);
  return real(from, to);
}

// A rename within open folders, traced with the folders' paths.
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto* real = reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
  trace("rename " + descriptor_path(from_dir) + "/" + from + " " + descriptor_path(to_dir) + "/" + to);
  return real(from_dir, from, to_dir, to);
}

namespace tamri::settings {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class SettingsDurability : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  fs::path folder = fs::weakly_canonical(dir.path()) / "roaming/com.tamri.desktop";
  fs::path path = folder / "settings.json";
  platform::FixedFolders folders{folder, dir / "local", std::nullopt};
  test::ScopedCapture capture;

  // The calls `work` makes, traced.
  static std::vector<std::string> traced_calls(const std::function<void()>& work) {
    {
      std::lock_guard lock(trace_mutex);
      traced.clear();
      tracing = true;
    }
    work();
    std::lock_guard lock(trace_mutex);
    tracing = false;
    return traced;
  }

  // Whether `calls` hold `wanted` in this order, whatever else happens between them.
  static bool in_order(const std::vector<std::string>& calls, const std::vector<std::string>& wanted) {
    std::size_t next = 0;
    for (const auto& call : calls)
      if (next < wanted.size() && call == wanted[next]) ++next;
    return next == wanted.size();
  }
};

TEST_F(SettingsDurability, TheWriteIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
  SettingsStore store;
  store.init(folders);
  expected<void, SettingsError> saved;
  const auto calls = traced_calls([&] { saved = store.set_crash_logging(true); });
  ASSERT_TRUE(saved);
  const std::string temp = (folder / "settings.json.tmp").string();
  EXPECT_TRUE(in_order(calls, {"fsync " + temp, "rename " + temp + " " + path.string(), "fsync " + folder.string()}))
      << ::testing::PrintToString(calls);
  EXPECT_EQ(read_file(path), "{\n  \"crashLogging\": true\n}");
}

// settings.json as the user's own link to a file among their dotfiles: the file it leads
// to is replaced as durably, beside it, and the link stays.
TEST_F(SettingsDurability, TheFileTheUsersOwnLinkLeadsToIsReplacedAsDurably) {
  const fs::path dotfiles = fs::weakly_canonical(dir.path()) / "dotfiles";
  write_file(dotfiles / "tamri.json", "{\"crashLogging\": false}");
  fs::create_directories(folder);
  fs::create_symlink(dotfiles / "tamri.json", path);
  SettingsStore store;
  store.init(folders);
  expected<void, SettingsError> saved;
  const auto calls = traced_calls([&] { saved = store.set_crash_logging(true); });
  ASSERT_TRUE(saved);
  const std::string temp = (dotfiles / "tamri.json.tmp").string();
  EXPECT_TRUE(in_order(calls, {"fsync " + temp, "rename " + temp + " " + (dotfiles / "tamri.json").string(),
                               "fsync " + dotfiles.string()}))
      << ::testing::PrintToString(calls);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(dotfiles / "tamri.json"), "{\n  \"crashLogging\": true\n}");
  EXPECT_FALSE(fs::exists(folder / "settings.json.tmp"));
  SettingsStore again;
  again.init(folders);
  EXPECT_TRUE(again.crash_logging());
}

TEST_F(SettingsDurability, AnUnreadableFileIsKeptAsBadBeforeItIsReplaced) {
  const std::string typo = "{\n  \"crashLogging\": false,\n  \"pairingPin\": \"2468\",\n}";
  write_file(path, typo);
  SettingsStore store;
  store.init(folders);
  EXPECT_FALSE(store.crash_logging());
  ASSERT_TRUE(store.set_crash_logging(true));
  EXPECT_EQ(read_file(folder / "settings.json.bad"), typo);
  EXPECT_EQ(read_file(path), "{\n  \"crashLogging\": true\n}");
  const auto records = capture.records();
  auto warning = std::find_if(records.begin(), records.end(),
                              [](const auto& r) { return r.message == "settings file unreadable"; });
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->level, logging::Level::Warn);
  EXPECT_EQ(warning->field("path"), path.string());
  EXPECT_EQ(warning->field("copied_to"), (folder / "settings.json.bad").string());

  // A file that reads as settings is replaced without a copy; the copy from before stays.
  ASSERT_TRUE(store.set_crash_logging(false));
  EXPECT_EQ(read_file(folder / "settings.json.bad"), typo);
  const auto after = capture.records();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& r) { return r.message == "settings file unreadable"; }),
            1);
}

TEST_F(SettingsDurability, WhenTheCopyFailsNothingIsReplaced) {
  write_file(path, "not json");
  fs::create_directories(folder / "settings.json.bad" / "inside");  // no file can be written there
  SettingsStore store;
  store.init(folders);
  auto r = store.set_crash_logging(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "settings_save_failed");
  EXPECT_EQ(read_file(path), "not json");
  EXPECT_FALSE(store.crash_logging());
}

}  // namespace
}  // namespace tamri::settings
