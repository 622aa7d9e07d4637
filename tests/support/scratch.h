// A temporary folder that a test owns and that is removed afterwards, unless the test
// failed: a test program then keeps it (see keep_failed_scratch).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace tamri::test {

// Set in every test program (tests/support/failed_scratch.cpp; a benchmark has none):
// when the test or suite now ending has failed, moves the folder to where its output says
// and answers true.
inline bool (*keep_failed_scratch)(const std::filesystem::path& folder) = nullptr;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamri-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    // Others may enter it, as they may enter a home of mode 0755: what a test makes in it
    // is judged as what others can reach (a folder no other user may enter would let the
    // folder rule take a folder everyone may write below it).
    ::chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() {
    if (keep_failed_scratch && keep_failed_scratch(path_)) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The permission bits of what is at `path` (a link's own, not its target's); all bits set
// when nothing is there, which no expected mode equals.
inline ::mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<::mode_t>(-1);
  return st.st_mode & 07777;
}

}  // namespace tamri::test
