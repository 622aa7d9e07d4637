// One chase run again and again: each run ends as a new chase's would, whatever the run
// before it followed, refused or found at fault, and a run may go on from the folder
// where the last one ended.
#include "platform/link_chase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/private_files.h"
#include "platform/unique_fd.h"
#include "support/scratch.h"

namespace tamri::platform {
namespace {
namespace fs = std::filesystem;

// All that a run tells, the folder where it ended by its identity.
struct Outcome {
  bool ok = false;
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  bool followed = false;
  FileRefusal refusal = FileRefusal::None;
  bool refused_at_end = false;
  FolderFault fault = FolderFault::None;
  int closed = kNotClosed;
  bool inside = false;
  bool own = false;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "ok=" << o.ok << " errno=" << o.error << " folder=" << o.device << ":" << o.inode << " name="
             << o.name << " followed=" << o.followed << " refusal=" << static_cast<int>(o.refusal)
             << " at_end=" << o.refused_at_end << " fault=" << static_cast<int>(o.fault) << " closed=" << o.closed
             << " inside=" << o.inside << " own=" << o.own;
}

Outcome run(LinkChase& chase, const ChaseStart& start, const std::string& name) {
  Outcome o;
  o.ok = chase.run(start, name.c_str());
  o.error = o.ok ? 0 : errno;
  struct stat st {};
  if (::fstatat(chase.folder(), "", &st, AT_EMPTY_PATH) == 0) {
    o.device = st.st_dev;
    o.inode = st.st_ino;
  }
  o.name = chase.name() ? chase.name() : "";
  o.followed = chase.followed();
  o.refusal = chase.refusal();
  o.refused_at_end = chase.refused_at_end();
  o.fault = chase.fault();
  const FolderReach reach = chase.reach();
  o.closed = reach.closed;
  o.inside = reach.inside;
  o.own = reach.own;
  return o;
}

TEST(LinkChase, EveryRunEndsAsANewChaseWould) {
  test::ScratchDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  test::write_file(root / "a" / "f", "a");
  test::write_file(root / "b" / "g", "b");
  fs::create_directory_symlink("a", root / "to_a");
  fs::create_symlink("loop", root / "loop");  // followed until the chase gives up
  fs::create_directories(root / "open");
  ::chmod((root / "open").c_str(), 0777);  // everyone may write it, not sticky
  const UniqueFd b(::open((root / "b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(b);
  const ChaseStart in_b{b.get(), kNoOwnPart, FolderReach{}};

  struct Step {
    std::string what;
    ChaseStart start;
    std::string name;
  };
  const std::vector<Step> steps = {
      {"through a link", {}, (root / "to_a" / "f").string()},
      {"a plain path after a followed link", {}, (root / "b" / "g").string()},
      {"a link refused at the last name", {}, (root / "loop").string()},
      {"a folder at fault after a refused link", {}, (root / "open" / "x").string()},
      {"a single name in a descriptor's folder after a fault", in_b, "g"},
      {"a path after a single name", {}, (root / "to_a" / "f").string()},
  };
  LinkChase again;
  for (const auto& step : steps) {
    LinkChase fresh;
    const Outcome expected = run(fresh, step.start, step.name);
    EXPECT_EQ(run(again, step.start, step.name), expected) << step.what;
  }
  // The outcomes differ from one another, so a run that kept its predecessor's shows.
  LinkChase first, second;
  EXPECT_NE(run(first, {}, (root / "to_a" / "f").string()), run(second, in_b, "g"));
}

TEST(LinkChase, ARunGoesOnFromTheFolderWhereTheLastEnded) {
  test::ScratchDir dir;
  test::write_file(dir / "a" / "b" / "f", "f");
  LinkChase chase;
  ASSERT_TRUE(chase.run({}, (dir / "a" / "b").c_str(), ChaseEnd::Folder));
  struct stat folder {};
  ASSERT_EQ(::fstat(chase.folder(), &folder), 0);
  ASSERT_TRUE(chase.run(ChaseStart{chase.folder(), kNoOwnPart, chase.reach()}, "f"));
  EXPECT_STREQ(chase.name(), "f");
  struct stat file {};
  ASSERT_EQ(::fstatat(chase.folder(), chase.name(), &file, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  struct stat now {};
  ASSERT_EQ(::fstat(chase.folder(), &now), 0);
  EXPECT_EQ(now.st_ino, folder.st_ino);
}

}  // namespace
}  // namespace tamri::platform
