// Following a path one name at a time, judging each folder and link by the folder rule
// before anything in it is used; system calls on fixed buffers only.
#include "platform/link_chase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tamri::platform {

namespace {

// As many links as the kernel follows for one path.
constexpr int kMaxLinks = 40;

// "." and "..": names that are no folder of their own.
bool is_dots(const char* name, std::size_t length) noexcept {
  return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

}  // namespace

bool mount_of(int fd, std::uint64_t& mount) noexcept {
  // The system call itself: the C library's wrapper may emulate what the kernel lacks,
  // and the crash writers call this at a signal.
  struct statx stx {};
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) != 0) return false;
  if ((stx.stx_mask & STATX_MNT_ID) == 0) return false;
  mount = stx.stx_mnt_id;
  return true;
}

bool LinkChase::run(const ChaseStart& start, const char* name, ChaseEnd end, Make make) noexcept {
  // Nothing of an earlier run carries over: a chase that goes on from the folder where
  // the last one ended (start.dir is folder()) keeps that folder open, and no other.
  if (owned_.get() != start.dir) owned_.reset();
  here_ = {};
  name_ = nullptr;
  judged_ = false;
  followed_ = false;
  refused_at_end_ = false;
  refusal_ = FileRefusal::None;
  fault_ = FolderFault::None;
  dir_ = start.dir;
  end_ = end;
  make_ = make;
  own_ = start.own_from;
  linked_ = kNoOwnPart;
  closed_ = start.dir == AT_FDCWD ? kNotClosed : start.reach.closed;
  closed_mount_ = start.reach.closed_mount;
  inside_here_ = start.dir != AT_FDCWD && start.reach.inside;
  own_here_ = start.dir != AT_FDCWD && start.reach.own;
  const std::size_t length = std::strlen(name);
  if (length == 0) return fail(ENOENT);
  if (length >= sizeof path_) return fail(ENAMETOOLONG);
  std::memcpy(path_, name, length + 1);
  if (path_[0] == '/' && !enter_root()) return false;
  return walk(0);
}

bool LinkChase::fail(int error) noexcept {
  errno = error;
  return false;
}

bool LinkChase::refuse(FileRefusal why, int error) noexcept {
  refusal_ = why;
  return fail(error);
}

bool LinkChase::enter(int at, const char* folder, int extra_flags) noexcept {
  const int fd = ::openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return false;
  owned_.reset(fd);
  judged_ = false;
  return true;
}

// The root, from where nothing is known to be closed.
bool LinkChase::enter_root() noexcept {
  if (!enter(AT_FDCWD, "/", 0)) return false;
  closed_ = kNotClosed;
  own_here_ = false;
  inside_here_ = false;
  return true;
}

// Enters the program's own folder `part`: used only when it is this user's, and, when
// `narrow`, narrowed to its owner (opened for that: a descriptor for paths alone cannot
// chmod). Another user's that this user may not open is refused as theirs all the same:
// held for paths alone, so that the refusal names it.
bool LinkChase::enter_own(const char* part, bool narrow) noexcept {
  int fd = ::openat(folder(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = ::openat(folder(), part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    const bool theirs = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid != ::geteuid();
    if (!theirs) {
      if (fd >= 0) ::close(fd);
      return fail(EACCES);
    }
  }
  if (fd < 0) return false;
  owned_.reset(fd);
  judged_ = false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid != ::geteuid()) {
    fault_ = FolderFault::NotOwn;
    return fail(EACCES);
  }
  if (narrow) narrow_to_owner(fd);
  return true;
}

// After entering the folder `part` (of `length` bytes): how far below the closing
// folder the chase now is. Above that folder nothing is known to be closed.
void LinkChase::stepped(const char* part, std::size_t length, bool own, bool inside) noexcept {
  own_here_ = own;
  inside_here_ = inside;
  if (length == 1 && part[0] == '.') return;
  if (length == 2 && part[0] == '.' && part[1] == '.') {
    closed_ = closed_ > 0 ? closed_ - 1 : kNotClosed;
    return;
  }
  if (closed_ != kNotClosed) ++closed_;
}

// Judges the current folder by the folder rule (once for each folder entered).
bool LinkChase::judge_here() noexcept {
  if (judged_) return true;
  if (::fstatat(folder(), "", &here_, AT_EMPTY_PATH) != 0) return false;
  std::uint64_t mount = 0;
  // The closed part ends at a mount; where the kernel does not say which, it ends too.
  if (closed_ > 0 && !(mount_of(folder(), mount) && mount == closed_mount_)) closed_ = kNotClosed;
  const bool below_closed = closed_ > 0;
  if (visit_) visit_(visit_context_, folder(), here_, FolderStanding{own_here_, below_closed});
  fault_ = judge_folder(here_, below_closed);
  if (fault_ != FolderFault::None) return fail(EACCES);
  if (closed_ == kNotClosed && closed_to_others(here_) && mount_of(folder(), mount)) {
    closed_ = 0;
    closed_mount_ = mount;
  }
  judged_ = true;
  return true;
}

// Makes the missing folder `part` in the current folder and enters it: 0700 whatever
// the umask. False with errno EEXIST when something took the name meanwhile.
bool LinkChase::make_folder(const char* part) noexcept {
  if (::mkdirat(folder(), part, kPrivateFolderMode) != 0) return false;
  const int fd = ::openat(folder(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::fchmod(fd, kPrivateFolderMode);
  owned_.reset(fd);
  judged_ = false;
  return true;
}

// Walks path_ from `at`, one name at a time.
bool LinkChase::walk(std::size_t at) noexcept {
  int links = 0;
  for (;;) {
    while (path_[at] == '/') ++at;
    // Nothing in a folder is used before the folder is judged.
    if (!judge_here()) return false;
    if (path_[at] == '\0') {
      // The whole path was a folder, or a path or a link's target ends in a slash: the
      // folder itself.
      name_ = ".";
      return true;
    }
    std::size_t end = at;
    while (path_[end] != '\0' && path_[end] != '/') ++end;
    std::size_t next = end;
    while (path_[next] == '/') ++next;
    const bool last = end_ == ChaseEnd::Name && path_[next] == '\0';
    const bool own = !last && own_ != kNoOwnPart && at >= own_ && !is_dots(path_ + at, end - at);
    // Where the user's own link at one of the program's folders' names leads: the
    // user's folder, left as they set it.
    const bool linked = own && at == linked_;
    path_[end] = '\0';
    const char* part = path_ + at;
    struct stat st {};
    bool there = ::fstatat(folder(), part, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && !last && make_ == Make::Yes && errno == ENOENT) {
      if (make_folder(part)) {
        stepped(part, end - at, own && !linked, own);
        at = next;
        continue;
      }
      if (errno != EEXIST) return false;
      there = ::fstatat(folder(), part, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (there && S_ISLNK(st.st_mode)) {
      // Its folder passed: the link is followed when it is this user's or root's (this
      // user's alone within the program's own folders).
      if (++links > kMaxLinks || !link_may_be_followed(st, here_, closed_ > 0, inside_here_)) {
        if (last) {
          name_ = part;
          refused_at_end_ = true;
        }
        return refuse(FileRefusal::Link, ELOOP);
      }
      if (!splice(part, next, own)) return false;
      followed_ = true;
      // An absolute target is judged from the root, as any other path.
      if (path_[0] == '/' && !enter_root()) return false;
      at = 0;
      continue;
    }
    if (last) {
      name_ = part;  // there or not: the caller opens or makes it
      return true;
    }
    if (!there) return false;
    if (!S_ISDIR(st.st_mode)) return own ? refuse(FileRefusal::NotFolder, ENOTDIR) : fail(ENOTDIR);
    if (!(own ? enter_own(part, !linked) : enter(folder(), part, O_NOFOLLOW))) return false;
    stepped(part, end - at, own && !linked, own);
    at = next;
  }
}

// path_ becomes the target of the link `part` followed by what came after the link in
// the path (from `next`, or nothing). Where the program's own folders begin moves with
// it: at a link that stands at one of their names, to the last name of its target, the
// user's folder that the link leads to.
bool LinkChase::splice(const char* part, std::size_t next, bool own_link) noexcept {
  const ssize_t n = ::readlinkat(folder(), part, link_, sizeof link_);
  if (n < 0) return false;
  if (n == 0) return fail(ENOENT);
  const auto target = static_cast<std::size_t>(n);
  if (target >= sizeof link_) return fail(ENAMETOOLONG);
  const char* rest = path_ + next;
  const std::size_t rest_length = std::strlen(rest);
  if (target + 1 + rest_length + 1 > sizeof path_) return fail(ENAMETOOLONG);
  if (own_link) {
    // The folder it leads to must have a name of its own ("/", "." or ".." are none).
    std::size_t last_end = target;
    while (last_end > 0 && link_[last_end - 1] == '/') --last_end;
    std::size_t last_start = last_end;
    while (last_start > 0 && link_[last_start - 1] != '/') --last_start;
    if (last_end == last_start || is_dots(link_ + last_start, last_end - last_start))
      return refuse(FileRefusal::NotFolder, ENOTDIR);
    own_ = last_start;
    linked_ = last_start;
  } else {
    auto moved = [&](std::size_t offset) {
      return offset != kNoOwnPart && offset >= next ? target + 1 + (offset - next) : kNoOwnPart;
    };
    own_ = moved(own_);
    linked_ = moved(linked_);
  }
  if (rest_length > 0) {
    std::memmove(path_ + target + 1, rest, rest_length + 1);
    path_[target] = '/';
  } else {
    path_[target] = '\0';
  }
  std::memcpy(path_, link_, target);
  return true;
}

}  // namespace tamri::platform
