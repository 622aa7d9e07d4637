// Making and opening the program's folders and files for their owner alone.
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tamri::platform {
namespace fs = std::filesystem;

namespace {

constexpr ::mode_t kOthersBits = 077;

// Whether this user owns it and it grants the group or others anything.
bool wider_than_owner(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & kOthersBits) != 0;
}

}  // namespace

void narrow_to_owner(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !wider_than_owner(st)) return;
  ::chmod(path.c_str(), st.st_mode & 07700);
}

void narrow_to_owner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !wider_than_owner(st)) return;
  ::fchmod(fd, st.st_mode & 07700);
}

expected<void, std::error_code> make_private_folder(const fs::path& folder) {
  // The folders that are missing, from the innermost out.
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return unexpected(std::make_error_code(std::errc::not_a_directory));
      break;
    }
    if (errno != ENOENT) return unexpected(std::error_code(errno, std::generic_category()));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  if (missing.empty()) {
    narrow_to_owner(folder);
    return {};
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0) {
      if (errno != EEXIST) return unexpected(std::error_code(errno, std::generic_category()));
      continue;  // made meanwhile by someone else: left as it is
    }
    // The umask may have taken the owner's own rights away.
    ::chmod(it->c_str(), kPrivateFolderMode);
  }
  return {};
}

int open_private_file(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags, kPrivateFileMode);
  if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY) narrow_to_owner(fd);
  return fd;
}

}  // namespace tamri::platform
