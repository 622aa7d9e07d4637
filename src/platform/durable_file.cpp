// Reading, flushing, replacing and keeping store files.
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/private_files.h"

namespace tamri::platform {
namespace fs = std::filesystem;

namespace {

std::error_code current_io_error() { return std::error_code(errno, std::generic_category()); }

// The two ways a file can be unfit for a store reader without any system call failing.
enum class StoreFileError { NotRegular = 1, TooLarge = 2 };

class StoreFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "store file"; }
  std::string message(int value) const override {
    switch (static_cast<StoreFileError>(value)) {
      case StoreFileError::NotRegular:
        return "not a regular file";
      case StoreFileError::TooLarge:
        return "larger than its kind of file may be";
    }
    return "unfit file";
  }
};

const std::error_category& store_file_category() {
  static const StoreFileCategory category;
  return category;
}

}  // namespace

std::error_code refused_file_error() {
  return {static_cast<int>(StoreFileError::NotRegular), store_file_category()};
}

std::error_code oversized_file_error() { return {static_cast<int>(StoreFileError::TooLarge), store_file_category()}; }

expected<int, std::error_code> open_regular_file(const fs::path& path) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer; for a regular file
  // the flag changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(current_io_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::error_code error = current_io_error();
    ::close(fd);
    return unexpected(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory) : refused_file_error());
  }
  return fd;
}

ReadOutcome read_whole_file(const fs::path& path, std::size_t max_bytes, std::string& bytes, std::error_code& error) {
  bytes.clear();
  auto opened = open_regular_file(path);
  if (!opened) {
    error = opened.error();
    if (error == refused_file_error()) return ReadOutcome::Refused;
    return (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
               ? ReadOutcome::Absent
               : ReadOutcome::Failed;
  }
  const int fd = *opened;
  char buffer[65536];
  for (;;) {
    // One byte past the bound tells a file that is too long from one that fills it.
    const std::size_t room = max_bytes - bytes.size();
    const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = current_io_error();
      ::close(fd);
      return ReadOutcome::Failed;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes) {
      ::close(fd);
      bytes.clear();
      error = oversized_file_error();
      return ReadOutcome::Refused;
    }
  }
  ::close(fd);
  return ReadOutcome::Read;
}

expected<void, std::error_code> write_synced(const fs::path& path, std::string_view bytes) {
  const int fd = open_private_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return unexpected(current_io_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code error = current_io_error();
      ::close(fd);
      return unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::error_code error = current_io_error();
    ::close(fd);
    return unexpected(error);
  }
  if (::close(fd) != 0) return unexpected(current_io_error());
  return {};
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

expected<void, std::error_code> rename_synced(const fs::path& temp, const fs::path& path) {
  if (::rename(temp.c_str(), path.c_str()) != 0) return unexpected(current_io_error());
  sync_folder(path.parent_path());
  return {};
}

expected<void, std::error_code> keep_unreadable_file(const fs::path& path, std::size_t max_bytes, const fs::path& bad,
                                                     const std::function<bool(const std::string&)>& readable,
                                                     const std::function<void(bool moved)>& on_kept) {
  std::string bytes;
  std::error_code error;
  switch (read_whole_file(path, max_bytes, bytes, error)) {
    case ReadOutcome::Absent:
      return {};
    case ReadOutcome::Failed:
      return unexpected(error);
    case ReadOutcome::Refused:
      // Nothing of it is read: the thing itself goes aside, whatever it is.
      if (on_kept) on_kept(true);
      if (::rename(path.c_str(), bad.c_str()) != 0) return unexpected(current_io_error());
      return {};
    case ReadOutcome::Read:
      break;
  }
  if (readable(bytes)) return {};
  if (on_kept) on_kept(false);
  return write_synced(bad, bytes);
}

}  // namespace tamri::platform
