// Making and opening the program's folders and files: exclusively, never through a link
// that someone else may have made or changed, never waiting on a FIFO, for their owner
// alone.
#include "platform/private_files.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tamri::platform {
namespace fs = std::filesystem;

namespace {

constexpr ::mode_t kOthersBits = 077;
// How deep remove_tree goes: the program's folders are two or three levels deep.
constexpr int kMaxTreeDepth = 16;

std::error_code current_io_error() { return std::error_code(errno, std::generic_category()); }

class RefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "refused file"; }
  std::string message(int value) const override {
    switch (static_cast<FileRefusal>(value)) {
      case FileRefusal::Link:
        return "is a symbolic link";
      case FileRefusal::NotRegular:
        return "not a regular file";
      case FileRefusal::NotOwn:
        return "owned by another user";
      case FileRefusal::TooLarge:
        return "larger than its kind of file may be";
      case FileRefusal::None:
        break;
    }
    return "unfit file";
  }
};

const std::error_category& refusal_category() {
  static const RefusalCategory category;
  return category;
}

// As many links as the kernel follows for one path.
constexpr int kMaxLinks = 40;

// Whether the link described by `link`, lying in the folder `folder`, may be followed: it
// is this user's or root's, and so is the folder, which grants neither its group nor
// others the right to write. Nobody else can then have put the link there or change
// where it leads, whatever it is made for (a dotfile manager's, a folder moved to another
// disk). Any other link may have been planted and is refused.
bool may_follow(int folder, const struct stat& link) noexcept {
  const ::uid_t me = ::geteuid();
  if (link.st_uid != me && link.st_uid != 0) return false;
  struct stat st {};
  if (::fstatat(folder, "", &st, AT_EMPTY_PATH) != 0) return false;
  return (st.st_uid == me || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Follows the links at a name as the kernel would, but only those that may_follow admits,
// each judged where it lies before it is read. What is left is the folder that holds the
// last name and that name, which was no link when it was looked at (the caller opens it
// without following one, so a link put there since is refused). System calls on fixed
// buffers only: the crash writers use it.
class LinkChase {
 public:
  // Resolves `name` in `dir` (a descriptor, or AT_FDCWD): a single name, or a path, each
  // link on which is judged (a link at one of the program's folders on the way is no
  // less one that someone else may have put there). False with errno set; refused() then
  // tells whether a link was refused.
  bool run(int dir, const char* name) noexcept {
    dir_ = dir;
    const std::size_t length = std::strlen(name);
    if (length == 0) return fail(ENOENT);
    if (length >= sizeof path_) return fail(ENAMETOOLONG);
    std::memcpy(path_, name, length + 1);
    if (path_[0] == '/' && !enter(AT_FDCWD, "/", 0)) return false;
    return walk(0);
  }

  int folder() const noexcept { return owned_ ? owned_.get() : dir_; }
  const char* name() const noexcept { return name_; }
  // Whether a link was followed on the way.
  bool followed() const noexcept { return followed_; }
  bool refused() const noexcept { return refused_; }

 private:
  bool fail(int error) noexcept {
    errno = error;
    return false;
  }

  bool enter(int at, const char* folder, int extra_flags) noexcept {
    const int fd = ::openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC | extra_flags);
    if (fd < 0) return false;
    owned_.reset(fd);
    return true;
  }

  // Walks path_ from `at`, one name at a time.
  bool walk(std::size_t at) noexcept {
    int links = 0;
    for (;;) {
      while (path_[at] == '/') ++at;
      if (path_[at] == '\0') {
        // A path or a link's target that ends in a slash: the folder itself.
        name_ = ".";
        return true;
      }
      std::size_t end = at;
      while (path_[end] != '\0' && path_[end] != '/') ++end;
      std::size_t next = end;
      while (path_[next] == '/') ++next;
      const bool last = path_[next] == '\0';
      path_[end] = '\0';
      const char* part = path_ + at;
      struct stat st {};
      const bool there = ::fstatat(folder(), part, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (there && S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks || !may_follow(folder(), st)) {
          refused_ = true;
          return fail(ELOOP);
        }
        if (!splice(part, last ? nullptr : path_ + next)) return false;
        followed_ = true;
        if (path_[0] == '/' && !enter(AT_FDCWD, "/", 0)) return false;
        at = 0;
        continue;
      }
      if (last) {
        name_ = part;  // there or not: the caller opens or makes it
        return true;
      }
      if (!there) return false;
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      if (!enter(folder(), part, O_NOFOLLOW)) return false;
      at = next;
    }
  }

  // path_ becomes the target of the link `part` followed by `rest` (what came after the
  // link in the path, or nothing).
  bool splice(const char* part, const char* rest) noexcept {
    const ssize_t n = ::readlinkat(folder(), part, link_, sizeof link_);
    if (n < 0) return false;
    if (n == 0) return fail(ENOENT);
    const auto target = static_cast<std::size_t>(n);
    if (target >= sizeof link_) return fail(ENAMETOOLONG);
    const std::size_t rest_length = rest ? std::strlen(rest) : 0;
    if (target + 1 + rest_length + 1 > sizeof path_) return fail(ENAMETOOLONG);
    if (rest_length > 0) {
      std::memmove(path_ + target + 1, rest, rest_length + 1);
      path_[target] = '/';
    } else {
      path_[target] = '\0';
    }
    std::memcpy(path_, link_, target);
    return true;
  }

  char path_[PATH_MAX];
  char link_[PATH_MAX];
  UniqueFd owned_;
  int dir_ = AT_FDCWD;
  const char* name_ = nullptr;
  bool followed_ = false;
  bool refused_ = false;
};

// What the failure of an open without following links meant: ELOOP (and ENOTDIR for a
// folder opened as one) when a link is at the name.
bool is_link_at(int dir, const char* name) noexcept {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The error of the last failed call, or of the refusal that it was.
std::error_code failure(FileRefusal refusal) {
  return refusal != FileRefusal::None ? refusal_error(refusal) : current_io_error();
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::error_code bad_name_error() { return std::make_error_code(std::errc::invalid_argument); }

// Opens (making it when asked) the folder `name` in `dir`. An own folder is reached
// through a link only when the link may be followed, and made where that leads when it is
// missing; it must be this user's, and is narrowed to its owner (made ones get exactly
// 0700). A user's folder is followed when it was there already.
expected<UniqueFd, std::error_code> open_folder_at(int dir, const std::string& name, Make make, bool own) {
  LinkChase chase;
  int at = dir;
  const char* last = name.c_str();
  if (own) {
    if (!chase.run(dir, name.c_str()))
      return unexpected(chase.refused() ? refusal_error(FileRefusal::Link) : current_io_error());
    at = chase.folder();
    last = chase.name();
  }
  // What a followed link leads to that is not for the program is refused as the link.
  const FileRefusal unfit = chase.followed() ? FileRefusal::Link : FileRefusal::NotOwn;
  bool made = false;
  if (make == Make::Yes) {
    if (::mkdirat(at, last, kPrivateFolderMode) == 0)
      made = true;
    else if (errno != EEXIST)
      return unexpected(current_io_error());
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | ((own || made) ? O_NOFOLLOW : 0);
  UniqueFd fd(::openat(at, last, flags));
  if (!fd) {
    const int error = errno;
    if ((error == ENOTDIR || error == ELOOP) && is_link_at(at, last))
      return unexpected(refusal_error(FileRefusal::Link));
    if (error == ENOTDIR && chase.followed()) return unexpected(refusal_error(FileRefusal::Link));
    return unexpected(std::error_code(error, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(current_io_error());
  if (own && st.st_uid != ::geteuid()) return unexpected(refusal_error(unfit));
  if (made)
    ::fchmod(fd.get(), kPrivateFolderMode);  // the umask may have taken the owner's own rights
  else if (own)
    narrow_to_owner(fd.get());
  return fd;
}

// The parts of a path, each a single name ("." and empty parts dropped).
std::vector<std::string> names_of(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string text = part.string();
    if (!text.empty() && text != ".") names.push_back(text);
  }
  return names;
}

// Opens `folder` as the user's (links followed), making it and what is missing above it.
expected<UniqueFd, std::error_code> open_user_folder_made(const fs::path& folder, Make make) {
  const fs::path start = folder.is_absolute() ? folder.root_path() : fs::path(".");
  // The deepest folder that is there, opened by its path; the rest is made below it.
  std::vector<std::string> names = names_of(folder);
  std::size_t have = names.size();
  UniqueFd fd;
  for (;;) {
    fs::path at = start;
    for (std::size_t i = 0; i < have; ++i) at /= names[i];
    fd.reset(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) break;
    if (errno != ENOENT || have == 0 || make == Make::No) return unexpected(current_io_error());
    --have;
  }
  for (std::size_t i = have; i < names.size(); ++i) {
    auto next = open_folder_at(fd.get(), names[i], Make::Yes, false);
    if (!next) return unexpected(next.error());
    fd = std::move(*next);
  }
  return fd;
}

}  // namespace

std::error_code refusal_error(FileRefusal refusal) { return {static_cast<int>(refusal), refusal_category()}; }

FileRefusal refusal_of(const std::error_code& error) {
  return error.category() == refusal_category() ? static_cast<FileRefusal>(error.value()) : FileRefusal::None;
}

void narrow_to_owner(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & kOthersBits) == 0) return;
  ::fchmod(fd, st.st_mode & 07700);
}

int open_own_file_at(int dir, const char* name, int flags, FileRefusal* refusal) noexcept {
  if (refusal) *refusal = FileRefusal::None;
  auto refuse = [&](FileRefusal why, int error) {
    if (refusal) *refusal = why;
    errno = error;
    return -1;
  };
  LinkChase chase;
  if (!chase.run(dir, name)) return chase.refused() ? refuse(FileRefusal::Link, ELOOP) : -1;
  // What a followed link leads to that is not the program's file is refused as the link.
  const bool followed = chase.followed();
  // O_NONBLOCK: the open of a FIFO would otherwise wait for its other end (and for
  // writing, without a reader, it fails with ENXIO); for a regular file it changes nothing.
  const int fd = ::openat(chase.folder(), chase.name(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return refuse(FileRefusal::Link, ELOOP);
    if (errno == ENXIO) return refuse(followed ? FileRefusal::Link : FileRefusal::NotRegular, ENXIO);
    if (errno == EISDIR && followed) return refuse(FileRefusal::Link, ELOOP);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (followed) return refuse(FileRefusal::Link, ELOOP);
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    return refuse(FileRefusal::NotRegular, ENXIO);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return followed ? refuse(FileRefusal::Link, ELOOP) : refuse(FileRefusal::NotOwn, EPERM);
  }
  if ((st.st_mode & kOthersBits) != 0) ::fchmod(fd, st.st_mode & 07700);
  return fd;
}

int create_own_file_at(int dir, const char* name, int flags) noexcept {
  const int fd =
      ::openat(dir, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, kPrivateFileMode);
  if (fd < 0) return -1;
  // Exactly 0600: the umask may have taken the owner's own rights.
  ::fchmod(fd, kPrivateFileMode);
  return fd;
}

expected<UniqueFd, std::error_code> open_own_file(const fs::path& path, int flags) {
  FileRefusal refusal = FileRefusal::None;
  UniqueFd fd(open_own_file_at(AT_FDCWD, path.c_str(), flags, &refusal));
  if (!fd) return unexpected(failure(refusal));
  return fd;
}

expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(current_io_error());
    if (n == 0) return unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

expected<UniqueFd, std::error_code> OpenedFolder::open_file(std::string_view name, int flags) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  FileRefusal refusal = FileRefusal::None;
  UniqueFd fd(open_own_file_at(fd_.get(), std::string(name).c_str(), flags, &refusal));
  if (!fd) return unexpected(failure(refusal));
  return fd;
}

expected<UniqueFd, std::error_code> OpenedFolder::create_file(std::string_view name, int flags) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  UniqueFd fd(create_own_file_at(fd_.get(), std::string(name).c_str(), flags));
  if (!fd) return unexpected(current_io_error());
  return fd;
}

expected<UniqueFd, std::error_code> OpenedFolder::recreate_file(std::string_view name, int flags) const {
  if (auto removed = remove(name); !removed && removed.error() != std::errc::no_such_file_or_directory)
    return unexpected(removed.error());
  return create_file(name, flags);
}

expected<UniqueFd, std::error_code> OpenedFolder::open_or_create(std::string_view name, int flags) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  // A link that may be followed and leads to no file yet: the file is made where it leads.
  LinkChase chase;
  if (!chase.run(fd_.get(), std::string(name).c_str()))
    return unexpected(chase.refused() ? refusal_error(FileRefusal::Link) : current_io_error());
  // A file made or removed by someone else between the two steps: a few more rounds.
  for (int round = 0; round < 4; ++round) {
    FileRefusal refusal = FileRefusal::None;
    UniqueFd opened(open_own_file_at(chase.folder(), chase.name(), flags, &refusal));
    if (opened) return opened;
    if (errno != ENOENT)
      return unexpected(failure(refusal != FileRefusal::None && chase.followed() ? FileRefusal::Link : refusal));
    UniqueFd created(create_own_file_at(chase.folder(), chase.name(), flags));
    if (created) return created;
    if (errno != EEXIST) return unexpected(current_io_error());
  }
  return unexpected(std::make_error_code(std::errc::file_exists));
}

expected<void, std::error_code> OpenedFolder::write_synced(std::string_view name, std::string_view bytes) const {
  auto fd = recreate_file(name);
  if (!fd) return unexpected(fd.error());
  if (auto written = write_all(fd->get(), bytes); !written) return written;
  if (::fsync(fd->get()) != 0) return unexpected(current_io_error());
  if (::close(fd->release()) != 0) return unexpected(current_io_error());
  return {};
}

expected<void, std::error_code> OpenedFolder::replace_file(std::string_view name, std::string_view temp,
                                                           std::string_view bytes) const {
  // Flushed before the rename: after a power cut the target is the old file or the
  // whole new one, never a file of the right size holding zeros.
  if (auto written = write_synced(temp, bytes); !written) return written;
  if (auto moved = rename(temp, name); !moved) return moved;
  sync();
  return {};
}

expected<void, std::error_code> OpenedFolder::rename(std::string_view from, std::string_view to) const {
  return rename(from, *this, to);
}

expected<void, std::error_code> OpenedFolder::rename(std::string_view from, const OpenedFolder& into,
                                                     std::string_view to) const {
  if (!is_single_name(from) || !is_single_name(to)) return unexpected(bad_name_error());
  if (::renameat(fd_.get(), std::string(from).c_str(), into.fd(), std::string(to).c_str()) != 0)
    return unexpected(current_io_error());
  return {};
}

expected<void, std::error_code> OpenedFolder::remove(std::string_view name) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return unexpected(current_io_error());
  return {};
}

namespace {

// Empties the open folder `dir`, entering no link; `depth` bounds the descent.
bool empty_folder(int dir, int depth) {
  if (depth > kMaxTreeDepth) return false;
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) return false;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  bool emptied = true;
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      emptied = emptied && errno == ENOENT;
      continue;
    }
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || !empty_folder(sub.get(), depth + 1) || ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
      emptied = false;
  }
  return emptied;
}

}  // namespace

expected<void, std::error_code> OpenedFolder::remove_tree(std::string_view name) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  const std::string text(name);
  UniqueFd sub(::openat(fd_.get(), text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    // A link or a file at the name goes itself.
    if (errno == ENOTDIR || errno == ELOOP) return remove(name);
    return unexpected(current_io_error());
  }
  if (!empty_folder(sub.get(), 0)) return unexpected(std::make_error_code(std::errc::directory_not_empty));
  if (::unlinkat(fd_.get(), text.c_str(), AT_REMOVEDIR) != 0) return unexpected(current_io_error());
  return {};
}

void OpenedFolder::sync() const { ::fsync(fd_.get()); }

expected<OpenedFolder, std::error_code> open_private_folder(const fs::path& folder, const fs::path& root, Make make) {
  // `root` must be `folder` or lie above it; the own part is root's last name and below.
  const auto names = names_of(folder);
  const auto root_names = names_of(root);
  if (root_names.empty() || root_names.size() > names.size() || folder.is_absolute() != root.is_absolute())
    return unexpected(bad_name_error());
  for (std::size_t i = 0; i < root_names.size(); ++i)
    if (names[i] != root_names[i] || names[i] == "..") return unexpected(bad_name_error());
  for (std::size_t i = root_names.size() - 1; i < names.size(); ++i)
    if (!is_single_name(names[i])) return unexpected(bad_name_error());

  fs::path above = root.parent_path();
  if (above.empty()) above = ".";
  auto opened = open_user_folder_made(above, make);
  if (!opened) return unexpected(opened.error());
  UniqueFd fd = std::move(*opened);
  for (std::size_t i = root_names.size() - 1; i < names.size(); ++i) {
    auto next = open_folder_at(fd.get(), names[i], make, true);
    if (!next) return unexpected(next.error());
    fd = std::move(*next);
  }
  return OpenedFolder(std::move(fd), folder);
}

expected<OpenedFolder, std::error_code> open_user_folder(const fs::path& folder) {
  auto fd = open_user_folder_made(folder, Make::No);
  if (!fd) return unexpected(fd.error());
  return OpenedFolder(std::move(*fd), folder);
}

}  // namespace tamri::platform
