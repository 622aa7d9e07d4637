// Reading, flushing, replacing and keeping store files.
#include "platform/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tamri::platform {
namespace fs = std::filesystem;

namespace {

std::error_code current_io_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

ReadOutcome read_whole_file(const fs::path& path, std::string& bytes, std::error_code& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = current_io_error();
    return (errno == ENOENT || errno == ENOTDIR) ? ReadOutcome::Absent : ReadOutcome::Failed;
  }
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = current_io_error();
      ::close(fd);
      return ReadOutcome::Failed;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Read;
}

expected<void, std::error_code> write_synced(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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

expected<void, std::error_code> keep_unreadable_file(const fs::path& path, const fs::path& bad,
                                                     const std::function<bool(const std::string&)>& readable,
                                                     const std::function<void()>& on_kept) {
  std::string bytes;
  std::error_code error;
  switch (read_whole_file(path, bytes, error)) {
    case ReadOutcome::Absent:
      return {};
    case ReadOutcome::Failed:
      return unexpected(error);
    case ReadOutcome::Read:
      break;
  }
  if (readable(bytes)) return {};
  if (on_kept) on_kept();
  return write_synced(bad, bytes);
}

}  // namespace tamri::platform
