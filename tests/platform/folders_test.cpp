// XDG folder resolution: base directories, fallbacks, keeping roaming, local and cache
// apart, and the Downloads folder from user-dirs.dirs.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/scratch.h"

namespace tamri::platform {
namespace {
namespace fs = std::filesystem;
using test::ScratchDir;

TEST(LinuxFolders, UsesXdgVariablesElseHomeFallbacks) {
  MapEnvironment env({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data/"}});
  LinuxFolders folders(env);
  EXPECT_EQ(*folders.roaming_data(), fs::path("/cfg/com.tamri.desktop"));
  EXPECT_EQ(*folders.local_data(), fs::path("/data/com.tamri.desktop"));

  // Unset, empty or relative values fall back to the home folder.
  MapEnvironment fallback({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "rel/data"}});
  LinuxFolders fb(fallback);
  EXPECT_EQ(*fb.roaming_data(), fs::path("/home/ann/.config/com.tamri.desktop"));
  EXPECT_EQ(*fb.local_data(), fs::path("/home/ann/.local/share/com.tamri.desktop"));
}

TEST(LinuxFolders, SameBaseForBothKeepsLocalInItsOwnSubfolder) {
  ScratchDir dir;
  fs::create_directories(dir / "base");
  fs::create_symlink(dir / "base", dir / "link");
  for (auto data : {(dir / "base").string(), (dir / "base/").string(), (dir / "link").string()}) {
    MapEnvironment env({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", (dir / "base").string()}, {"XDG_DATA_HOME", data}});
    LinuxFolders folders(env);
    auto roaming = *folders.roaming_data();
    auto local = *folders.local_data();
    EXPECT_EQ(roaming, dir / "base/com.tamri.desktop") << data;
    EXPECT_EQ(local, roaming / "local") << data;
  }
}

TEST(LinuxFolders, CacheInTheCacheBaseApartFromTheOthers) {
  ScratchDir dir;
  for (auto name : {"config", "data", "cache"}) fs::create_directories(dir / name);
  const auto base = [&](const char* name) { return (dir / name).string(); };
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    fs::path cache;
  };
  const Case cases[] = {
      {{{"XDG_CACHE_HOME", base("cache")}}, dir / "cache/com.tamri.desktop"},
      {{}, "/home/ann/.cache/com.tamri.desktop"},
      {{{"XDG_CACHE_HOME", "relative/cache"}}, "/home/ann/.cache/com.tamri.desktop"},
      // A cache base that is another base's folder keeps to a folder of its own.
      {{{"XDG_CACHE_HOME", base("data") + "/"}}, dir / "data/com.tamri.desktop/cache"},
      {{{"XDG_CACHE_HOME", base("config")}}, dir / "config/com.tamri.desktop/cache"},
  };
  for (const auto& c : cases) {
    MapEnvironment env({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", base("config")}, {"XDG_DATA_HOME", base("data")}});
    for (const auto& [name, value] : c.vars) env.set(name, value);
    LinuxFolders folders(env);
    EXPECT_EQ(*folders.cache(), c.cache) << c.cache;
    EXPECT_NE(*folders.cache(), *folders.local_data());
    EXPECT_NE(*folders.cache(), *folders.roaming_data());
  }
}

TEST(LinuxFolders, NoHomeAndNoVariablesFails) {
  MapEnvironment env;
  LinuxFolders folders(env);
  EXPECT_EQ(folders.roaming_data().error(), "HOME is not set");
  EXPECT_FALSE(folders.local_data());
  EXPECT_FALSE(folders.cache());
  EXPECT_FALSE(folders.downloads());
}

TEST(LinuxFolders, DownloadsFromUserDirsElseHomeDownloads) {
  ScratchDir home;
  MapEnvironment env({{"HOME", home.path().string()}});
  LinuxFolders folders(env);
  // Not there yet: a folder that does not exist cannot take reports.
  EXPECT_FALSE(folders.downloads());
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(*folders.downloads(), home / "Downloads");

  test::write_file(home / ".config/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                                    "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                    "XDG_DOWNLOAD_DIR=\"$HOME/Lataukset\"\n");
  EXPECT_FALSE(folders.downloads());  // named there but missing
  fs::create_directories(home / "Lataukset");
  EXPECT_EQ(*folders.downloads(), home / "Lataukset");

  // XDG_CONFIG_HOME says where user-dirs.dirs lives.
  ScratchDir config;
  test::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (home / "Other").string() + "\"\n");
  fs::create_directories(home / "Other");
  env.set("XDG_CONFIG_HOME", config.path().string());
  EXPECT_EQ(*folders.downloads(), home / "Other");

  // Reached as the crash reports would be: through the user's own link, but not through
  // one in a folder everyone may write (not sticky), which anyone could have swapped.
  ScratchDir disk;
  fs::create_directories(disk / "dl");
  fs::remove(home / "Other");
  fs::create_symlink(disk / "dl", home / "Other");
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(*folders.downloads(), home / "Other");
  fs::permissions(home.path(), fs::perms::all);
  EXPECT_EQ(folders.downloads().error(), "Downloads folder " + (home / "Other").string() + ": folder " +
                                             home.path().string() + " may be written by other users");
}

// user-dirs.dirs is read only where the program's own files would be, and the Downloads
// folder it names taken only where the crash reports could be kept: another user's file,
// or one in a folder that others may write, is not read (the reports keep to ~/Downloads),
// and a Downloads folder of another user's is refused (the reports go to the log folder).
TEST(LinuxFolders, UserDirsAndDownloadsOnlyWhereTheFolderRuleLetsTheProgramKeepFiles) {
  ScratchDir home;
  for (const char* folder : {"Downloads", "Elsewhere", ".config"}) {
    fs::create_directories(home / folder);
    ::chmod((home / folder).c_str(), 0755);
  }
  test::write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n");
  MapEnvironment env({{"HOME", home.path().string()}});
  LinuxFolders folders(env);
  EXPECT_EQ(*folders.downloads(), home / "Elsewhere");

  EXPECT_TRUE(folders.look_up_downloads().refused.empty());

  // What was refused on the way is told, for the start to say where the reports go.
  ::chmod((home / ".config").c_str(), 0777);
  EXPECT_EQ(*folders.downloads(), home / "Downloads");
  EXPECT_EQ(folders.look_up_downloads().refused,
            std::vector<std::string>{(home / ".config/user-dirs.dirs").string() + ": folder " +
                                     (home / ".config").string() + " may be written by other users"});
  ::chmod((home / ".config").c_str(), 0755);
  // A Downloads folder that is not there is no refusal.
  fs::remove(home / "Elsewhere");
  EXPECT_FALSE(folders.downloads());
  EXPECT_TRUE(folders.look_up_downloads().refused.empty());
  fs::create_directories(home / "Elsewhere");

  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  constexpr ::uid_t kOther = 65534;
  ASSERT_EQ(::chown((home / ".config/user-dirs.dirs").c_str(), kOther, kOther), 0);
  EXPECT_EQ(*folders.downloads(), home / "Downloads");
  ASSERT_EQ(::chown((home / ".config/user-dirs.dirs").c_str(), 0, 0), 0);
  EXPECT_EQ(*folders.downloads(), home / "Elsewhere");  // root's: the system's own
  ASSERT_EQ(::chown((home / "Elsewhere").c_str(), kOther, kOther), 0);
  const std::string refused = "Downloads folder " + (home / "Elsewhere").string() + ": folder " +
                              (home / "Elsewhere").string() + " is owned by another user";
  EXPECT_EQ(folders.downloads().error(), refused);
  EXPECT_EQ(folders.look_up_downloads().refused, std::vector<std::string>{refused});
}

TEST(UserDirs, ParsesTheDownloadLine) {
  const fs::path home = "/home/ann";
  struct Case {
    std::string text;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", fs::path("/home/ann/Downloads")},
      {"  XDG_DOWNLOAD_DIR = \"/srv/dl\"  \r\n", fs::path("/srv/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My\\\"Files\"\n", fs::path("/home/ann/My\"Files")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", fs::path("/home/ann")},
      {"#XDG_DOWNLOAD_DIR=\"/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/unterminated\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRX=\"/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", fs::path("/b")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_user_dirs_download(c.text, home), c.expected) << c.text;
}

TEST(FixedFolders, AbsentFolderFailsToResolve) {
  FixedFolders folders(fs::path("/r"), std::nullopt, fs::path("/d"));
  EXPECT_EQ(*folders.roaming_data(), fs::path("/r"));
  EXPECT_FALSE(folders.local_data());
  EXPECT_EQ(*folders.downloads(), fs::path("/d"));
}

TEST(ResourceFolder, InstalledProgramsReadTheirShareFolderOthersTheirOwn) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"/usr/bin/tamri-app", "/usr/share/tamri-app"},
      {"/home/ann/.local/bin/tamri-app", "/home/ann/.local/share/tamri-app"},
      {"/work/build/src/tamri-app", "/work/build/src"},
      {"/opt/tamri/tamri-app", "/opt/tamri"},
  };
  for (const auto& [program, resources] : cases) EXPECT_EQ(resource_folder(program), resources) << program;
}

}  // namespace
}  // namespace tamri::platform
