// Reading, flushing, replacing and keeping store files.
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/expected.h"
#include "platform/set_aside.h"

namespace tamri::platform {
namespace fs = std::filesystem;

namespace {

std::error_code current_io_error() { return std::error_code(errno, std::generic_category()); }

ReadOutcome outcome_of_open_error(const std::error_code& error) {
  if (refusal_of(error) != FileRefusal::None) return ReadOutcome::Refused;
  return (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
             ? ReadOutcome::Absent
             : ReadOutcome::Failed;
}

// What `st` describes, refused at the end of the user's own link: why it is no file of the
// user's.
FileRefusal refusal_at_end(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return FileRefusal::Link;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? FileRefusal::NotOwn : FileRefusal::NotRegular;
}

// Where the user's own link at `name` leads, what stands at the end and is not the user's
// is moved aside beside it (never through a link, never read), `on_moved` told. The folder
// is the user's: what stands at the kept name goes only when it is the user's own file,
// and anything else there (another user's, an earlier leftover included) is in the way.
// `refused`, the read's refusal, stands when nothing there is someone else's.
expected<void, std::error_code> clear_link_end(const OpenedFolder& folder, std::string_view name,
                                               const std::error_code& refused, const OnMovedAside& on_moved) {
  auto end = folder.link_end(name);
  if (!end) return unexpected(refused);
  struct stat st {};
  if (::fstatat(end->folder.fd(), end->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid())
    return unexpected(refused);
  return move_aside_and_tell(end->folder, end->name, aside_name(end->name), refusal_error(refusal_at_end(st)),
                             on_moved);
}

// Reads the open file whole, up to the bound.
ReadOutcome read_open_file(UniqueFd fd, std::size_t max_bytes, std::string& bytes, std::error_code& error) {
  char buffer[65536];
  for (;;) {
    // One byte past the bound tells a file that is too long from one that fills it.
    const std::size_t room = max_bytes - bytes.size();
    const ssize_t n = ::read(fd.get(), buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = current_io_error();
      bytes.clear();
      return ReadOutcome::Failed;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes) {
      bytes.clear();
      error = oversized_file_error();
      return ReadOutcome::Refused;
    }
  }
  return ReadOutcome::Read;
}

}  // namespace

std::error_code refused_file_error() { return refusal_error(FileRefusal::NotRegular); }

std::error_code oversized_file_error() { return refusal_error(FileRefusal::TooLarge); }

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

ReadOutcome read_whole_file(const fs::path& path, std::size_t max_bytes, std::string& bytes, std::error_code& error,
                            FileOwner owner, const fs::path& root) {
  bytes.clear();
  if (owner != FileOwner::Anyone) {
    auto opened = owner == FileOwner::Program ? open_own_file(path, O_RDONLY, root) : open_user_file(path);
    if (!opened) {
      error = opened.error();
      return outcome_of_open_error(error);
    }
    return read_open_file(std::move(*opened), max_bytes, bytes, error);
  }
  auto opened = open_regular_file(path);
  if (!opened) {
    error = opened.error();
    return outcome_of_open_error(error);
  }
  return read_open_file(UniqueFd(*opened), max_bytes, bytes, error);
}

ReadOutcome read_whole_file(const OpenedFolder& folder, std::string_view name, std::size_t max_bytes,
                            std::string& bytes, std::error_code& error) {
  bytes.clear();
  auto opened = folder.open_file(name, O_RDONLY);
  if (!opened) {
    error = opened.error();
    return outcome_of_open_error(error);
  }
  return read_open_file(std::move(*opened), max_bytes, bytes, error);
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

expected<void, std::error_code> save_may_replace(const StoreRead& read) {
  switch (read.outcome) {
    case ReadOutcome::Absent:
    case ReadOutcome::Read:
      return {};
    case ReadOutcome::Refused:
      // Refused at its name: no store file of the user's stands there (a link, a FIFO,
      // another user's file or folder, one longer than its reader reads), so there is
      // nothing of theirs to carry over; it goes aside. A folder on the way that the rule
      // refuses (the user's own link at the name leads there) may hide the real file.
      if (refusal_of(read.error) != FileRefusal::Folder) return {};
      break;
    case ReadOutcome::Failed:
      break;
  }
  return unexpected(read.error);
}

expected<void, std::error_code> keep_before_save(const OpenedFolder& folder, std::string_view name,
                                                 const StoreRead& read, std::string_view bad,
                                                 const KeptNotices& told) {
  TAMRI_TRY(save_may_replace(read));
  if (read.outcome == ReadOutcome::Refused) {
    // The user's own link stays as the user made it, whatever it leads to; what someone
    // else left where it leads goes aside there.
    if (users_own_link_at(folder, name)) return clear_link_end(folder, name, read.error, told.leftover);
    // Nothing of it is read: the thing itself goes aside, whatever it is (a link is
    // moved, not what it leads to). Only a regular file of the user's is ever read, so
    // one refused for its length alone is the user's own store file; anything else refused
    // there is a leftover.
    const bool users_store = refusal_of(read.error) == FileRefusal::TooLarge;
    return move_aside_and_tell(folder, name, bad, read.error, [&](const MovedAside& moved) {
      if (users_store) {
        if (told.unreadable) told.unreadable(true);
      } else if (told.leftover) {
        told.leftover(moved);
      }
    });
  }
  if (read.outcome == ReadOutcome::Absent || read.readable) return {};
  TAMRI_TRY(folder.write_synced(bad, read.bytes));
  if (told.unreadable) told.unreadable(false);
  return {};
}

expected<void, std::error_code> make_way_for_save(const OpenedFolder& folder, std::string_view name,
                                                  std::string_view bad, const OnMovedAside& on_moved) {
  // Opened, not read: what it holds is not asked.
  auto opened = folder.open_file(name, O_RDONLY);
  if (opened) return {};
  StoreRead found;
  found.error = opened.error();
  found.outcome = outcome_of_open_error(found.error);
  if (found.outcome == ReadOutcome::Failed) return {};
  KeptNotices told;
  told.leftover = on_moved;
  return keep_before_save(folder, name, found, bad, told);
}

expected<void, std::error_code> keep_unreadable_file(const OpenedFolder& folder, std::string_view name,
                                                     std::size_t max_bytes, std::string_view bad,
                                                     const std::function<bool(const std::string&)>& readable,
                                                     const KeptNotices& told) {
  StoreRead read;
  read.outcome = read_whole_file(folder, name, max_bytes, read.bytes, read.error);
  read.readable = read.outcome == ReadOutcome::Read && readable(read.bytes);
  return keep_before_save(folder, name, read, bad, told);
}

}  // namespace tamri::platform
