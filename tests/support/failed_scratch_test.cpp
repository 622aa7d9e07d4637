// A failed test's scratch folder is kept under the build folder and named in the test's
// output; a passing test's is removed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/scratch.h"

namespace tamri::test {
namespace {
namespace fs = std::filesystem;

fs::path build_folder() {
  // Climbs from the running binary's own folder, so the working directory does not matter. With no
  // CMakeCache.txt on the way up, it ends at the root folder.
  fs::path at = fs::read_symlink("/proc/self/exe").parent_path();
  while (!at.empty() && at != at.root_path() && !fs::exists(at / "CMakeCache.txt")) at = at.parent_path();
  return at;
}

TEST(FailedScratch, AFailedTestKeepsItsFolder) {
  ScratchDir names;  // this test passes: removed
  const fs::path kept = build_folder() / "tests" / "failed" / "FailedScratch.AFailedTestKeepsItsFolder";
  // The death test's child shares no variables with this process, so it passes its folder's name
  // back through a file in `names`. The inner block ends `dir` after the failure is recorded but
  // before std::_Exit, which runs no destructors and so leaves `names` to the parent.
  EXPECT_EXIT(
      {
        {
          ScratchDir dir;
          write_file(dir / "peer.log", "the peer's last words");
          write_file(names / "name", dir.path().filename().string());
          ADD_FAILURE() << "a deliberate failure, in the child only";
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "the failed test's folder is kept in [^\n]*/tests/failed/"
                                    "FailedScratch\\.AFailedTestKeepsItsFolder/tamri-test-");
  const std::string name = read_file(names / "name");
  // An empty name would make the paths below mean `kept` and the temp folder themselves.
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(read_file(kept / name / "peer.log"), "the peer's last words");
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / name));
  std::error_code ec;
  fs::remove_all(kept, ec);
}

TEST(FailedScratch, APassingTestRemovesItsFolder) {
  // Declared outside the block so that it outlives `dir`, whose destructor does the removal.
  fs::path path;
  {
    ScratchDir dir;
    write_file(dir / "peer.log", "x");
    path = dir.path();
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tamri::test
