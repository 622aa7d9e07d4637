// Making and opening the program's folders and files: exclusively, never through a link
// that someone else may have made or changed, never waiting on a FIFO, for their owner
// alone.
#include "platform/private_files.h"

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"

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

// The facts of the user and group databases that the path rule needs: which groups
// have this user, or root, as their only member. Read once (the databases are not read
// from a signal handler, and reading them is not cheap), before the ready flag is set;
// until then, and for a group that is not listed, a folder its group may write counts
// as one that others may write.
constexpr std::size_t kMaxGroupsAlone = 32;

struct GroupsAlone {
  std::size_t count = 0;
  ::gid_t gids[kMaxGroupsAlone] = {};

  bool contains(::gid_t gid) const noexcept {
    for (std::size_t i = 0; i < count; ++i)
      if (gids[i] == gid) return true;
    return false;
  }
};

struct PathRuleFacts {
  ::uid_t user = 0;
  GroupsAlone users;  // the groups whose only member is `user`
  GroupsAlone roots;  // the groups whose only member is root
};

PathRuleFacts g_facts;
std::atomic<bool> g_facts_ready{false};

// Looks `id` up in the user or group database with `call` (getpwuid_r, getgrgid_r) into
// `entry`, whose texts lie in `buffer`, grown while the entry does not fit; null when there
// is no such entry or the lookup failed.
template <class Id, class Entry>
Entry* look_up(int (*call)(Id, Entry*, char*, std::size_t, Entry**), Id id, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(16384);
  for (;;) {
    Entry* found = nullptr;
    const int error = call(id, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 ? found : nullptr;
  }
}

// A passwd entry's name and primary group, by uid.
std::optional<std::pair<std::string, ::gid_t>> user_entry(::uid_t uid) {
  struct passwd entry {};
  std::vector<char> buffer;
  if (!look_up(::getpwuid_r, uid, entry, buffer)) return std::nullopt;
  return std::pair{std::string(entry.pw_name), entry.pw_gid};
}

// The supplementary members the group database lists for `gid`; nullopt when it has no
// such group.
std::optional<std::vector<std::string>> group_members(::gid_t gid) {
  struct group entry {};
  std::vector<char> buffer;
  if (!look_up(::getgrgid_r, gid, entry, buffer)) return std::nullopt;
  std::vector<std::string> members;
  for (char** member = entry.gr_mem; member && *member; ++member) members.emplace_back(*member);
  return members;
}

// The groups whose only member is `uid`, as Debian's OpenSSH counts them: among the
// groups the user belongs to, those that no other account has as its primary group and
// whose list of further members is empty or names this user alone. A group with no
// member at all (those of set-group-id programs) is nobody's alone.
GroupsAlone groups_alone_of(::uid_t uid, const std::vector<std::pair<::uid_t, ::gid_t>>& primaries) {
  GroupsAlone alone;
  auto user = user_entry(uid);
  if (!user) return alone;
  const auto& [name, primary] = *user;
  std::vector<::gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    if (static_cast<std::size_t>(count) <= groups.size()) return alone;
    groups.resize(static_cast<std::size_t>(count));
  }
  for (const ::gid_t gid : groups) {
    if (alone.count == kMaxGroupsAlone || alone.contains(gid)) continue;
    std::size_t members = 0;
    bool shared = false;
    for (const auto& [member, member_group] : primaries) {
      if (member_group != gid) continue;
      ++members;
      shared = shared || member != uid;
    }
    const auto listed = group_members(gid);
    if (!listed) continue;
    if (!listed->empty()) {
      ++members;
      shared = shared || listed->size() > 1 || listed->front() != name;
    }
    if (!shared && members > 0) alone.gids[alone.count++] = gid;
  }
  return alone;
}

// Whether `gid` is a group whose only member is `owner`, as far as the facts tell.
bool group_alone(::gid_t gid, ::uid_t owner) noexcept {
  if (!g_facts_ready.load(std::memory_order_acquire)) return false;
  if (owner == g_facts.user) return g_facts.users.contains(gid);
  if (owner == 0) return g_facts.roots.contains(gid);
  return false;
}

}  // namespace

void prepare_path_rule() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Every account's primary group, in one pass over the user database.
    std::vector<std::pair<::uid_t, ::gid_t>> primaries;
    ::setpwent();
    while (const struct passwd* entry = ::getpwent()) primaries.emplace_back(entry->pw_uid, entry->pw_gid);
    ::endpwent();
    g_facts.user = ::geteuid();
    g_facts.users = groups_alone_of(g_facts.user, primaries);
    g_facts.roots = g_facts.user == 0 ? g_facts.users : groups_alone_of(0, primaries);
    g_facts_ready.store(true, std::memory_order_release);
  });
}

// The path rule. Written once, for every road to the program's files and folders, read
// or write: a link is followed only where nobody but this user (or root) can have put it
// there or can replace it. Folders are judged as the systems users already trust judge
// them: OpenSSH's StrictModes (with Debian's patch for user-private groups) for whose
// folder may hold a user's own files, and the kernel's fs.protected_symlinks for links
// in sticky folders. So the user's own links (a dotfile manager's, a folder moved to
// another disk) are followed wherever a user-private-group system or /tmp puts them, and
// a link that another user made, or could swap, is followed by no road.
bool link_may_be_followed(const struct stat& link, const struct stat& folder) noexcept {
  const ::uid_t me = ::geteuid();
  const auto trusted = [me](::uid_t owner) { return owner == me || owner == 0; };
  if (!trusted(link.st_uid) || !trusted(folder.st_uid)) return false;
  // In a sticky folder only an entry's owner (and the folder's) may remove or rename it:
  // a link of this user's or root's there stays theirs, as the kernel follows a link in
  // a sticky world-writable folder only for the link's owner.
  if ((folder.st_mode & S_ISVTX) != 0) return true;
  if ((folder.st_mode & S_IWOTH) != 0) return false;
  if ((folder.st_mode & S_IWGRP) == 0) return true;
  // Writable by its group: safe only when the group's one member is the folder's owner
  // (a user-private group, as Debian makes one for each user).
  return group_alone(folder.st_gid, folder.st_uid);
}

namespace {

// What a chase resolves: the last name of its path (which the caller opens or makes), or
// the whole path as a folder (each name on it entered).
enum class ChaseEnd : bool { Name, Folder };

// Follows the links on a path as the kernel would, but only those that the path rule
// (link_may_be_followed) admits, each judged where it lies before it is read; with
// Make::Yes, folders missing on the way are made (for their owner alone) where an admitted
// link leads. What is left is the folder that holds the last name and that name, which
// was no link when it was looked at (the caller opens it without following one, so a
// link put there since is refused); for ChaseEnd::Folder, the folder itself and ".".
// System calls on fixed buffers only: the crash writers use it.
class LinkChase {
 public:
  // Resolves `name` in `dir` (a descriptor, or AT_FDCWD): a single name, or a path, each
  // link on which is judged (a link at one of the program's folders on the way is no
  // less one that someone else may have put there). False with errno set; refused() then
  // tells whether a link was refused.
  bool run(int dir, const char* name, ChaseEnd end = ChaseEnd::Name, Make make = Make::No) noexcept {
    dir_ = dir;
    end_ = end;
    make_ = make;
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

  // The link described by `link`, in the current folder, judged by the path rule.
  bool may_follow(const struct stat& link) const noexcept {
    struct stat st {};
    return ::fstatat(folder(), "", &st, AT_EMPTY_PATH) == 0 && link_may_be_followed(link, st);
  }

  // Makes the missing folder `part` in the current folder and enters it: 0700 whatever
  // the umask. False with errno EEXIST when something took the name meanwhile.
  bool make_folder(const char* part) noexcept {
    if (::mkdirat(folder(), part, kPrivateFolderMode) != 0) return false;
    const int fd = ::openat(folder(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ::fchmod(fd, kPrivateFolderMode);
    owned_.reset(fd);
    return true;
  }

  // Walks path_ from `at`, one name at a time.
  bool walk(std::size_t at) noexcept {
    int links = 0;
    for (;;) {
      while (path_[at] == '/') ++at;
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
      path_[end] = '\0';
      const char* part = path_ + at;
      struct stat st {};
      bool there = ::fstatat(folder(), part, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!there && !last && make_ == Make::Yes && errno == ENOENT) {
        if (make_folder(part)) {
          at = next;
          continue;
        }
        if (errno != EEXIST) return false;
        there = ::fstatat(folder(), part, &st, AT_SYMLINK_NOFOLLOW) == 0;
      }
      if (there && S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks || !may_follow(st)) {
          refused_ = true;
          return fail(ELOOP);
        }
        if (!splice(part, path_ + next)) return false;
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
  ChaseEnd end_ = ChaseEnd::Name;
  Make make_ = Make::No;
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

// Opens (making it when asked) the program's own folder `name` in `dir`: reached through
// a link only when the path rule admits it, and made where that leads when it is missing;
// it must be this user's, and is narrowed to its owner (made ones get exactly 0700).
expected<UniqueFd, std::error_code> open_own_folder_at(int dir, const std::string& name, Make make) {
  LinkChase chase;
  if (!chase.run(dir, name.c_str()))
    return unexpected(chase.refused() ? refusal_error(FileRefusal::Link) : current_io_error());
  const int at = chase.folder();
  const char* last = chase.name();
  // What a followed link leads to that is not for the program is refused as the link.
  const FileRefusal unfit = chase.followed() ? FileRefusal::Link : FileRefusal::NotOwn;
  bool made = false;
  if (make == Make::Yes) {
    if (::mkdirat(at, last, kPrivateFolderMode) == 0)
      made = true;
    else if (errno != EEXIST)
      return unexpected(current_io_error());
  }
  UniqueFd fd(::openat(at, last, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    const int error = errno;
    if ((error == ENOTDIR || error == ELOOP) && is_link_at(at, last))
      return unexpected(refusal_error(FileRefusal::Link));
    if (error == ENOTDIR && chase.followed()) return unexpected(refusal_error(FileRefusal::Link));
    return unexpected(std::error_code(error, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(current_io_error());
  if (st.st_uid != ::geteuid()) return unexpected(refusal_error(unfit));
  if (made)
    ::fchmod(fd.get(), kPrivateFolderMode);  // the umask may have taken the owner's own rights
  else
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

// Opens the folder at `path` (a descriptor, or -1 with errno set), each link on the way
// judged by the path rule; with Make::Yes, what is missing on the way is made. Whoever
// owns the folder itself: the caller judges it.
int open_chased_folder(const char* path, Make make) noexcept {
  LinkChase chase;
  if (!chase.run(AT_FDCWD, path, ChaseEnd::Folder, make)) {
    if (chase.refused()) errno = ELOOP;
    return -1;
  }
  return ::openat(chase.folder(), chase.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The error of a failed open_chased_folder: a refused link is "is a symbolic link".
std::error_code chased_folder_error() {
  return errno == ELOOP ? refusal_error(FileRefusal::Link) : current_io_error();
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
  prepare_path_rule();
  FileRefusal refusal = FileRefusal::None;
  UniqueFd fd(open_own_file_at(AT_FDCWD, path.c_str(), flags, &refusal));
  if (!fd) return unexpected(failure(refusal));
  return fd;
}

expected<struct stat, std::error_code> own_file_status(const fs::path& path) {
  prepare_path_rule();
  LinkChase chase;
  if (!chase.run(AT_FDCWD, path.c_str()))
    return unexpected(chase.refused() ? refusal_error(FileRefusal::Link) : current_io_error());
  // What a followed link leads to that is not the program's file is refused as the link.
  const bool followed = chase.followed();
  struct stat st {};
  if (::fstatat(chase.folder(), chase.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(current_io_error());
  // A link put at the name since the chase looked is not followed.
  if (followed || S_ISLNK(st.st_mode)) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return unexpected(refusal_error(FileRefusal::Link));
    return st;
  }
  if (S_ISDIR(st.st_mode)) return unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return unexpected(refusal_error(FileRefusal::NotRegular));
  if (st.st_uid != ::geteuid()) return unexpected(refusal_error(FileRefusal::NotOwn));
  return st;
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
  prepare_path_rule();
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
  prepare_path_rule();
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
  UniqueFd fd = TAMRI_TRY(recreate_file(name));
  TAMRI_TRY(write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return unexpected(current_io_error());
  if (::close(fd.release()) != 0) return unexpected(current_io_error());
  return {};
}

expected<void, std::error_code> OpenedFolder::replace_file(std::string_view name, std::string_view temp,
                                                           std::string_view bytes) const {
  // Flushed before the rename: after a power cut the target is the old file or the
  // whole new one, never a file of the right size holding zeros.
  TAMRI_TRY(write_synced(temp, bytes));
  TAMRI_TRY(rename(temp, name));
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

// The names in the open folder `dir` ("." and ".." left out).
expected<std::vector<std::string>, std::error_code> names_in(int dir) {
  // A listing of its own: the folder's descriptor keeps its offset and stays open.
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return unexpected(current_io_error());
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    const std::error_code error = current_io_error();
    ::close(listing_fd);
    return unexpected(error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const std::error_code error = errno != 0 ? current_io_error() : std::error_code();
  ::closedir(listing);
  if (error) return unexpected(error);
  return names;
}

// Empties the open folder `dir`, entering no link; `depth` bounds the descent.
bool empty_folder(int dir, int depth) {
  if (depth > kMaxTreeDepth) return false;
  auto listed = names_in(dir);
  if (!listed) return false;
  const std::vector<std::string>& names = *listed;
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

expected<std::vector<FolderEntry>, std::error_code> OpenedFolder::entries() const {
  auto names = TAMRI_TRY(names_in(fd_.get()));
  std::vector<FolderEntry> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    FolderEntry entry{std::move(name), {}};
    // Gone since it was listed: left out.
    if (::fstatat(fd_.get(), entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) == 0)
      entries.push_back(std::move(entry));
  }
  return entries;
}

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

  prepare_path_rule();
  // The folders above `root` are the user's, reached by the same chase as every read of
  // the program's files: a link there that a read would refuse is not written through.
  fs::path above = root.parent_path();
  if (above.empty()) above = ".";
  UniqueFd fd(open_chased_folder(above.c_str(), make));
  if (!fd) return unexpected(chased_folder_error());
  for (std::size_t i = root_names.size() - 1; i < names.size(); ++i) {
    fd = TAMRI_TRY(open_own_folder_at(fd.get(), names[i], make));
  }
  return OpenedFolder(std::move(fd), folder);
}

expected<OpenedFolder, std::error_code> open_user_folder(const fs::path& folder) {
  prepare_path_rule();
  UniqueFd fd(open_user_folder_at(folder.c_str()));
  if (!fd) return unexpected(chased_folder_error());
  return OpenedFolder(std::move(fd), folder);
}

int open_user_folder_at(const char* path) noexcept { return open_chased_folder(path, Make::No); }

}  // namespace tamri::platform
