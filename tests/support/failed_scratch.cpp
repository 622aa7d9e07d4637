// Linked into every test program: a failed test's scratch folders (the logs, sockets and
// files of the peers it started) are kept under the build folder's tests/failed/<suite>.<test>/
// (or the suite's name alone, for a folder that a whole suite shared), for reading after
// the fact; the test's output names the place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/scratch.h"

// A namespace of its own: the test program's unity batches put this file beside its tests.
namespace tamri::test::failed_scratch {
namespace fs = std::filesystem;

// The name of the test or suite now ending, when it has failed.
std::string failed_test_name() {
  auto* unit = ::testing::UnitTest::GetInstance();
  if (const auto* test = unit->current_test_info())
    return test->result()->Failed() ? std::string(test->test_suite_name()) + "." + test->name() : "";
  if (const auto* suite = unit->current_test_suite()) return suite->Failed() ? suite->name() : "";
  return "";
}

// The build folder: the nearest folder above the test program that holds CMakeCache.txt.
fs::path build_folder() {
  std::error_code ec;
  fs::path at = fs::read_symlink("/proc/self/exe", ec).parent_path();
  while (!ec && !at.empty() && at != at.root_path()) {
    if (fs::exists(at / "CMakeCache.txt", ec)) return at;
    at = at.parent_path();
  }
  return {};
}

// Copies folders, files and links; sockets and pipes (a peer's) are left out.
void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const auto target = to / entry.path().filename();
    if (entry.is_symlink(ec))
      fs::copy_symlink(entry.path(), target, ec);
    else if (entry.is_directory(ec))
      copy_tree(entry.path(), target);
    else if (entry.is_regular_file(ec))
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
  }
}

bool keep(const fs::path& folder) {
  const std::string test = failed_test_name();
  if (test.empty()) return false;
  const fs::path build = build_folder();
  const fs::path target = build.empty() ? folder : build / "tests" / "failed" / test / folder.filename();
  if (target != folder) {
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directories(target.parent_path(), ec);
    fs::rename(folder, target, ec);
    if (ec) {  // another file system
      copy_tree(folder, target);
      fs::remove_all(folder, ec);
    }
  }
  std::fprintf(stderr, "the failed test's folder is kept in %s\n", target.c_str());
  return true;
}

[[maybe_unused]] const bool installed = (keep_failed_scratch = keep, true);

}  // namespace tamri::test::failed_scratch
