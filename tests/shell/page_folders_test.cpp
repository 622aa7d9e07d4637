// The web view's folders: each is opened as the program's own whatever became of the
// other, and what is refused at their names within the program's folders is moved aside.
#include "shell/page_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "support/scratch.h"

namespace tamri::shell {
namespace {
namespace fs = std::filesystem;

TEST(PageFolders, BothAreMadeForTheirOwnerAlone) {
  test::ScratchDir dir;
  const auto local = dir / "local", cache = dir / "cache";
  std::vector<platform::MovedAside> moved;
  auto folders = open_page_folders(local, cache, [&](const platform::MovedAside& m) { moved.push_back(m); });
  EXPECT_FALSE(folders.refused);
  EXPECT_EQ(folders.data, local / "webview");
  EXPECT_EQ(folders.cache, cache / "webview");
  for (const auto& folder : {local, local / "webview", cache, cache / "webview"}) EXPECT_EQ(test::mode_of(folder), 0700u);
  EXPECT_TRUE(moved.empty());
}

// The page's data folder cannot be had (the program's local folder is a link to no
// folder): the page's storage lasts for this run, and the cache folder, left open by an
// earlier version, is narrowed all the same.
TEST(PageFolders, EachIsNarrowedWhenTheOtherIsRefused) {
  test::ScratchDir dir;
  const auto local = dir / "local", cache = dir / "cache";
  fs::create_symlink("/dev/null", local);
  fs::create_directories(cache / "webview");
  ::chmod(cache.c_str(), 0755);
  ::chmod((cache / "webview").c_str(), 0777);
  auto folders = open_page_folders(local, cache, {});
  ASSERT_TRUE(folders.refused);
  EXPECT_EQ(*folders.refused, (local / "webview").string() + ": not a folder");
  EXPECT_TRUE(fs::is_symlink(local));  // the program's folder itself is the user's to name
  EXPECT_EQ(test::mode_of(cache), 0700u);
  EXPECT_EQ(test::mode_of(cache / "webview"), 0700u);
}

// What is no folder of this user's at a web view folder's name within the program's
// folders (a plain file, a FIFO) goes aside, and the folder is made in its place.
TEST(PageFolders, WhatIsRefusedAtTheirNamesIsMovedAside) {
  test::ScratchDir dir;
  const auto local = dir / "local", cache = dir / "cache";
  fs::create_directories(local);
  fs::create_directories(cache);
  test::write_file(local / "webview", "");
  ASSERT_EQ(::mkfifo((cache / "webview").c_str(), 0600), 0);
  std::vector<platform::MovedAside> moved;
  auto folders = open_page_folders(local, cache, [&](const platform::MovedAside& m) { moved.push_back(m); });
  EXPECT_FALSE(folders.refused);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].from, local / "webview");
  EXPECT_EQ(moved[0].to, local / "webview.bad");
  EXPECT_EQ(moved[1].to, cache / "webview.bad");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local / "webview.bad")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(cache / "webview.bad")));
  for (const auto& base : {local, cache}) {
    EXPECT_EQ(fs::symlink_status(base / "webview").type(), fs::file_type::directory);
    EXPECT_EQ(test::mode_of(base / "webview"), 0700u);
  }
}

}  // namespace
}  // namespace tamri::shell
