// A folder or file made immutable (chattr +i) for a test: nothing can be made in such a
// folder, not even by root, as a Downloads folder made so by an administrator, and nothing
// replaces such a file, a rename over it included. Only root may set the flag, and only
// where the file system keeps it.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace tamri::test {

// Sets or clears the immutable flag of the folder or file `folder`; false where that cannot
// be done.
inline bool set_immutable(const std::filesystem::path& folder, bool immutable) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Holds a folder immutable while it lives; made() tells whether it could be made so. Declare
// it after the test's scratch folder, so that the flag is gone before the folder is removed.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    made_ = set_immutable(folder_, true);
  }
  ~ImmutableFolder() {
    if (made_) set_immutable(folder_, false);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool made() const { return made_; }

 private:
  std::filesystem::path folder_;
  bool made_ = false;
};

// A file held so, as a folder is.
using ImmutableFile = ImmutableFolder;

}  // namespace tamri::test
