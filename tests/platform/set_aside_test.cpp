// Moving aside what is refused at the program's own names: at any depth below the
// program's folder, never at that folder's own name or above it.
#include "platform/set_aside.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace tamri::platform {
namespace {
namespace fs = std::filesystem;

TEST(SetAside, RefusedFoldersBelowTheProgramsFolderGoAsideAtEveryDepth) {
  test::ScratchDir dir;
  const auto root = dir / "com.tamri.desktop";
  fs::create_directories(root / "soundscapes");
  fs::create_symlink("/dev/null", root / "soundscapes/artwork");
  fs::create_symlink("/dev/null", root / "logs");
  std::vector<MovedAside> moved;
  const auto record = [&](const MovedAside& m) { moved.push_back(m); };

  EXPECT_TRUE(open_private_folder_moving_aside(root / "soundscapes/artwork", root, Make::Yes, record));
  EXPECT_TRUE(open_private_folder_moving_aside(root / "logs/deeper", root, Make::Yes, record));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].to, root / "soundscapes/artwork.bad");
  EXPECT_EQ(moved[1].from, root / "logs");
  EXPECT_EQ(refusal_of(moved[1].refusal), FileRefusal::Link);
  for (const char* name : {"soundscapes/artwork", "logs"}) {
    EXPECT_TRUE(fs::is_symlink(root / (std::string(name) + ".bad"))) << name;
    EXPECT_EQ(fs::symlink_status(root / name).type(), fs::file_type::directory) << name;
  }
  EXPECT_TRUE(fs::is_directory(root / "logs/deeper"));

  // The program's folder's own name lies in the user's folder: what is there stays.
  fs::rename(root, dir / "moved");
  fs::create_symlink("/dev/null", root);
  moved.clear();
  auto refused = open_private_folder_moving_aside(root / "logs", root, Make::Yes, record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal_of(refused.error()), FileRefusal::Link);
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(fs::is_symlink(root));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "com.tamri.desktop.bad")));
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

}  // namespace
}  // namespace tamri::platform
