// Making and opening the program's folders and files: exclusively, never under a folder
// or through a link that someone else may have made or changed, never waiting on a FIFO,
// for their owner alone.
#include "platform/private_files.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
      case FileRefusal::Folder:
        return "a folder on the way may be changed by other users";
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

// Why a folder fails, as its error says it.
const char* fault_text(FolderFault fault) {
  switch (fault) {
    case FolderFault::NotOwn:
      return "is owned by another user";
    case FolderFault::OthersWrite:
      return "may be written by other users";
    case FolderFault::GroupWrite:
      return "may be written by its group, which is not the user's own";
    case FolderFault::AclWrite:
      return "has an access list that lets another user write to it";
    case FolderFault::AclUnread:
      return "has an access list that could not be read";
    case FolderFault::None:
      break;
  }
  return "may be changed by other users";
}

// The errors of refused folders: each names its folder, so the category keeps their
// texts (a few in a run: the same folder refused again is the same error). Past its
// bound a text is no longer kept, and the error says only why.
constexpr std::size_t kMaxFolderTexts = 1024;
constexpr int kFolderFaultBase = 1 << 20;

class FolderRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "refused folder"; }
  std::string message(int value) const override {
    if (value >= kFolderFaultBase)
      return std::string("a folder on the way ") + fault_text(static_cast<FolderFault>(value - kFolderFaultBase));
    std::lock_guard lock(mutex_);
    const auto index = static_cast<std::size_t>(value - 1);
    return index < texts_.size() ? texts_[index] : std::string("a folder on the way may be changed by other users");
  }

  int value_of(std::string text, FolderFault fault) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < texts_.size(); ++i)
      if (texts_[i] == text) return static_cast<int>(i + 1);
    if (texts_.size() == kMaxFolderTexts) return kFolderFaultBase + static_cast<int>(fault);
    texts_.push_back(std::move(text));
    return static_cast<int>(texts_.size());
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> texts_;
};

const FolderRefusalCategory& folder_refusal_category() {
  static const FolderRefusalCategory category;
  return category;
}

// As many links as the kernel follows for one path.
constexpr int kMaxLinks = 40;

// --- The facts of the user and group databases that the path rule needs: this user's
// private group. Read once (the databases are not read from a signal handler, and reading
// them is not cheap), before the ready flag is set; until then no group counts as private.

struct PathRuleFacts {
  bool has_private_group = false;
  ::gid_t private_group = 0;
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

// The private group of `uid`, as user-private-group systems (Debian's among them) make
// one for each account: the account's primary group, named as the account is, that
// lists no member but the account and that no other account found has as its primary
// group. The name counts because a directory service that does not enumerate its
// accounts hides the others that share a group: a group named as the user is theirs.
std::optional<::gid_t> private_group_of(::uid_t uid) {
  struct passwd user {};
  std::vector<char> user_buffer;
  if (!look_up(::getpwuid_r, uid, user, user_buffer)) return std::nullopt;
  const std::string name(user.pw_name);
  const ::gid_t gid = user.pw_gid;
  struct group group {};
  std::vector<char> group_buffer;
  if (!look_up(::getgrgid_r, gid, group, group_buffer) || name != group.gr_name) return std::nullopt;
  for (char** member = group.gr_mem; member && *member; ++member)
    if (name != *member) return std::nullopt;
  bool shared = false;
  ::setpwent();
  while (const struct passwd* other = ::getpwent()) shared = shared || (other->pw_gid == gid && other->pw_uid != uid);
  ::endpwent();
  if (shared) return std::nullopt;
  return gid;
}

// Whose folders, links and files the path rule trusts: this user's and root's.
bool trusted(::uid_t owner) noexcept { return owner == ::geteuid() || owner == 0; }

bool is_private_group(::gid_t gid) noexcept {
  return g_facts_ready.load(std::memory_order_acquire) && g_facts.has_private_group && g_facts.private_group == gid;
}

// --- What the ACL library found for folders whose access list matters, for the judgements
// made where the library cannot be called (at a signal). A verdict follows from the
// folder's owner, group, mode and list alone (the list's bytes as the kernel keeps them,
// compared, never read for meaning), so it stands for every folder that has exactly
// those. Only added to, each entry whole before the count shows it, so that a reader at
// a signal sees none half written.

constexpr const char* kAccessListName = "system.posix_acl_access";
// The bytes of a list of up to 31 entries; a longer one is judged by the library each time.
constexpr std::size_t kMaxAclBytes = 4 + 8 * 31;
constexpr std::size_t kMaxAclVerdicts = 64;

struct AclVerdict {
  ::mode_t mode = 0;
  ::uid_t uid = 0;
  ::gid_t gid = 0;
  std::size_t size = 0;
  unsigned char bytes[kMaxAclBytes] = {};
  FolderFault fault = FolderFault::None;

  bool same(const struct stat& st, const unsigned char* list, std::size_t list_size) const noexcept {
    return mode == st.st_mode && uid == st.st_uid && gid == st.st_gid &&
           size == list_size && std::memcmp(bytes, list, list_size) == 0;
  }
};

AclVerdict g_acl_verdicts[kMaxAclVerdicts];
std::atomic<std::size_t> g_acl_verdict_count{0};
std::mutex g_acl_verdict_mutex;

bool recall_acl_verdict(const struct stat& st, const unsigned char* list, std::size_t size, FolderFault& fault) noexcept {
  const std::size_t count = g_acl_verdict_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (!g_acl_verdicts[i].same(st, list, size)) continue;
    fault = g_acl_verdicts[i].fault;
    return true;
  }
  return false;
}

void remember_acl_verdict(const struct stat& st, const unsigned char* list, std::size_t size, FolderFault fault) {
  std::lock_guard lock(g_acl_verdict_mutex);
  const std::size_t count = g_acl_verdict_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i)
    if (g_acl_verdicts[i].same(st, list, size)) return;
  if (count == kMaxAclVerdicts) return;
  AclVerdict& verdict = g_acl_verdicts[count];
  verdict.mode = st.st_mode;
  verdict.uid = st.st_uid;
  verdict.gid = st.st_gid;
  verdict.size = size;
  std::memcpy(verdict.bytes, list, size);
  verdict.fault = fault;
  g_acl_verdict_count.store(count + 1, std::memory_order_release);
}

// A path that reaches the folder open as `fd` for the calls that take one (an O_PATH
// descriptor serves no extended-attribute call of its own): "/proc/self/fd/N", or "."
// for the working folder.
void descriptor_path(int fd, char (&out)[32]) noexcept {
  if (fd == AT_FDCWD) {
    std::memcpy(out, ".", 2);
    return;
  }
  constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(out, kPrefix, sizeof kPrefix - 1);
  char digits[12];
  std::size_t n = 0;
  auto value = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::size_t at = sizeof kPrefix - 1;
  while (n > 0) out[at++] = digits[--n];
  out[at] = '\0';
}

// The folder's access list as the ACL library reads it: whether an entry lets a user or
// group write that is not this user, root or the private group. The mask bounds every
// such entry: one that takes write from all of them leaves none.
FolderFault acl_fault_by_library(const char* path) noexcept {
  acl_t acl = ::acl_get_file(path, ACL_TYPE_ACCESS);
  if (!acl) return errno == ENOTSUP ? FolderFault::None : FolderFault::AclUnread;
  bool unread = false, mask_writes = true, other_writes = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    const int got = ::acl_get_entry(acl, which, &entry);
    if (got <= 0) {
      unread = got < 0;
      break;
    }
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t permissions = nullptr;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permissions) != 0) {
      unread = true;
      break;
    }
    const int writes = ::acl_get_perm(permissions, ACL_WRITE);
    if (writes < 0) {
      unread = true;
      break;
    }
    if (tag == ACL_MASK) {
      mask_writes = writes == 1;
    } else if ((tag == ACL_USER || tag == ACL_GROUP) && writes == 1) {
      void* qualifier = ::acl_get_qualifier(entry);
      if (!qualifier) {
        unread = true;
        break;
      }
      const bool own = tag == ACL_USER ? trusted(*static_cast<::uid_t*>(qualifier))
                                       : is_private_group(*static_cast<::gid_t*>(qualifier));
      ::acl_free(qualifier);
      other_writes = other_writes || !own;
    }
  }
  ::acl_free(acl);
  if (unread) return FolderFault::AclUnread;
  return other_writes && mask_writes ? FolderFault::AclWrite : FolderFault::None;
}

// How a judgement reads a folder's access list: by the ACL library (not async-signal-safe:
// it allocates), or only by what the library found before (at a signal).
enum class AclRead : bool { Remembered, Library };

// The path rule's judgement of a folder by its owner and mode bits. Async-signal-safe.
FolderFault mode_fault(const struct stat& st) noexcept {
  if (!trusted(st.st_uid)) return FolderFault::NotOwn;
  if ((st.st_mode & S_ISVTX) != 0) return FolderFault::None;
  if ((st.st_mode & S_IWOTH) != 0) return FolderFault::OthersWrite;
  if ((st.st_mode & S_IWGRP) != 0 && !is_private_group(st.st_gid)) return FolderFault::GroupWrite;
  return FolderFault::None;
}

// The whole judgement of the folder open as `fd`. Its access list matters only where the
// mode bits pass a folder whose group bits grant write: the mask, which bounds every
// entry of a list, shows there.
FolderFault folder_fault(int fd, const struct stat& st, AclRead read) noexcept {
  const FolderFault by_mode = mode_fault(st);
  if (by_mode != FolderFault::None || (st.st_mode & S_ISVTX) != 0 || (st.st_mode & S_IWGRP) == 0) return by_mode;
  char path[32];
  descriptor_path(fd, path);
  unsigned char list[kMaxAclBytes];
  const ssize_t size = ::getxattr(path, kAccessListName, list, sizeof list);
  // No list beyond the mode bits, or none possible on its file system.
  if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) return FolderFault::None;
  FolderFault fault = FolderFault::AclUnread;
  if (size >= 0 && recall_acl_verdict(st, list, static_cast<std::size_t>(size), fault)) return fault;
  if (read == AclRead::Remembered) return FolderFault::AclUnread;
  fault = acl_fault_by_library(path);
  // Remembered when the list is still the one it was before the library read it.
  unsigned char again[kMaxAclBytes];
  if (size >= 0 && ::getxattr(path, kAccessListName, again, sizeof again) == size &&
      std::memcmp(list, again, static_cast<std::size_t>(size)) == 0)
    remember_acl_verdict(st, list, static_cast<std::size_t>(size), fault);
  return fault;
}

// The path of the folder open as `fd`, for an error's text.
fs::path folder_path(int fd) {
  std::error_code error;
  if (fd == AT_FDCWD) return fs::current_path(error);
  char link[32];
  descriptor_path(fd, link);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return fs::path("?");
  return fs::path(std::string(target, static_cast<std::size_t>(n)));
}

}  // namespace

void prepare_path_rule() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const auto gid = private_group_of(::geteuid())) {
      g_facts.has_private_group = true;
      g_facts.private_group = *gid;
    }
    g_facts_ready.store(true, std::memory_order_release);
  });
}

FolderFault judge_folder(int fd, const struct stat& st) {
  prepare_path_rule();
  return folder_fault(fd, st, AclRead::Library);
}

std::error_code folder_refusal_error(const fs::path& folder, FolderFault fault) {
  const auto& category = folder_refusal_category();
  return {category.value_of("folder " + folder.string() + " " + fault_text(fault), fault), category};
}

bool link_may_be_followed(const struct stat& link, const struct stat& folder) noexcept {
  return trusted(link.st_uid) && mode_fault(folder) == FolderFault::None;
}

namespace {

// What a chase resolves: the last name of its path (which the caller opens or makes), or
// the whole path as a folder (each name on it entered).
enum class ChaseEnd : bool { Name, Folder };

// Follows a path as the kernel would, but judging by the path rule every folder it uses
// (before it looks at, makes or follows anything in it; the last one too) and every link
// (its owner: its folder judged already), before the link is read; with Make::Yes, folders
// missing on the way are made (for their owner alone) in folders that pass. What is left
// is the folder that holds the last name and that name, which was no link when it was
// looked at (the caller opens it without following one, so a link put there since is
// refused); for ChaseEnd::Folder, the folder itself and ".". System calls on fixed
// buffers only, and with AclRead::Remembered no ACL library: the crash writers use it.
class LinkChase {
 public:
  explicit LinkChase(AclRead acl) noexcept : acl_(acl) {}

  // Resolves `name` in `dir` (a descriptor, or AT_FDCWD): a single name, or a path, each
  // link on which is judged (a link at one of the program's folders on the way is no
  // less one that someone else may have put there). False with errno set; refused() then
  // tells whether a link was refused, fault() whether the folder where it stopped failed.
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
  // Why the folder where the chase stopped (folder()) fails the path rule.
  FolderFault fault() const noexcept { return fault_; }

 private:
  bool fail(int error) noexcept {
    errno = error;
    return false;
  }

  bool enter(int at, const char* folder, int extra_flags) noexcept {
    const int fd = ::openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC | extra_flags);
    if (fd < 0) return false;
    owned_.reset(fd);
    judged_ = false;
    return true;
  }

  // Judges the current folder by the path rule (once for each folder entered).
  bool judge_here() noexcept {
    if (judged_) return true;
    struct stat st {};
    if (::fstatat(folder(), "", &st, AT_EMPTY_PATH) != 0) return false;
    fault_ = folder_fault(folder(), st, acl_);
    if (fault_ != FolderFault::None) return fail(EACCES);
    judged_ = true;
    return true;
  }

  // Makes the missing folder `part` in the current folder and enters it: 0700 whatever
  // the umask. False with errno EEXIST when something took the name meanwhile.
  bool make_folder(const char* part) noexcept {
    if (::mkdirat(folder(), part, kPrivateFolderMode) != 0) return false;
    const int fd = ::openat(folder(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ::fchmod(fd, kPrivateFolderMode);
    owned_.reset(fd);
    judged_ = false;
    return true;
  }

  // Walks path_ from `at`, one name at a time.
  bool walk(std::size_t at) noexcept {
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
        // Its folder passed: the link is followed when it is this user's or root's.
        if (++links > kMaxLinks || !trusted(st.st_uid)) {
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
  AclRead acl_;
  const char* name_ = nullptr;
  bool judged_ = false;
  bool followed_ = false;
  bool refused_ = false;
  FolderFault fault_ = FolderFault::None;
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

// The error of a failed chase: the folder it stopped in when that failed the path rule,
// a refused link, else the failed call's.
std::error_code chase_error(const LinkChase& chase) {
  if (chase.fault() != FolderFault::None) return folder_refusal_error(folder_path(chase.folder()), chase.fault());
  return chase.refused() ? refusal_error(FileRefusal::Link) : current_io_error();
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::error_code bad_name_error() { return std::make_error_code(std::errc::invalid_argument); }

// Whose file a road opens: the program's own (this user's, narrowed to its owner), or a
// file of the user's that the program only reads (this user's or root's, left as it is).
enum class FileUse : bool { Program, User };

// Why the file at the end of a chase, described by `st`, is not for the road: None for a
// regular file of its owner (`use`). What a followed link leads to that is anything else
// is refused as the link. (A folder at the name itself is the caller's "is a directory".)
FileRefusal file_refusal(const struct stat& st, bool followed, FileUse use) noexcept {
  const bool owned = use == FileUse::Program ? st.st_uid == ::geteuid() : trusted(st.st_uid);
  if (S_ISREG(st.st_mode) && owned) return FileRefusal::None;
  if (followed) return FileRefusal::Link;
  return S_ISREG(st.st_mode) ? FileRefusal::NotOwn : FileRefusal::NotRegular;
}

// Opens the existing file `name` in `dir` as open_own_file_at says, by `chase`.
int open_chased_file(LinkChase& chase, int dir, const char* name, int flags, FileRefusal* refusal,
                     FileUse use) noexcept {
  if (refusal) *refusal = FileRefusal::None;
  auto refuse = [&](FileRefusal why, int error) {
    if (refusal) *refusal = why;
    errno = error;
    return -1;
  };
  if (!chase.run(dir, name)) {
    if (chase.fault() != FolderFault::None) return refuse(FileRefusal::Folder, EACCES);
    return chase.refused() ? refuse(FileRefusal::Link, ELOOP) : -1;
  }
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
  if (const FileRefusal why = file_refusal(st, followed, use); why != FileRefusal::None) {
    ::close(fd);
    if (!followed && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    return refuse(why, why == FileRefusal::Link ? ELOOP : why == FileRefusal::NotOwn ? EPERM : ENXIO);
  }
  if (use == FileUse::Program && (st.st_mode & kOthersBits) != 0) ::fchmod(fd, st.st_mode & 07700);
  return fd;
}

// The same for the roads that are not async-signal-safe: the ACL library judges the
// folders, and the error of a refused folder names it.
expected<UniqueFd, std::error_code> open_judged_file(int dir, const char* name, int flags, FileUse use) {
  prepare_path_rule();
  LinkChase chase(AclRead::Library);
  FileRefusal refusal = FileRefusal::None;
  UniqueFd fd(open_chased_file(chase, dir, name, flags, &refusal, use));
  if (fd) return fd;
  if (refusal == FileRefusal::Folder) return unexpected(chase_error(chase));
  return unexpected(failure(refusal));
}

// Opens (making it when asked) the program's own folder `name` in `dir`: reached through
// a link only when the path rule admits it, and made where that leads when it is missing;
// it must be this user's, and is narrowed to its owner (made ones get exactly 0700).
expected<UniqueFd, std::error_code> open_own_folder_at(int dir, const std::string& name, Make make) {
  LinkChase chase(AclRead::Library);
  if (!chase.run(dir, name.c_str())) return unexpected(chase_error(chase));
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
  // Narrowed, it passes; one that could not be narrowed (a file system that keeps its
  // modes) is not used.
  if (::fstat(fd.get(), &st) != 0) return unexpected(current_io_error());
  if (const FolderFault fault = folder_fault(fd.get(), st, AclRead::Library); fault != FolderFault::None)
    return unexpected(folder_refusal_error(folder_path(fd.get()), fault));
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

// Opens the folder at `path`, every folder on the way and itself judged by the path rule;
// with Make::Yes, what is missing on the way is made.
expected<UniqueFd, std::error_code> open_judged_folder(const char* path, Make make) {
  LinkChase chase(AclRead::Library);
  if (!chase.run(AT_FDCWD, path, ChaseEnd::Folder, make)) return unexpected(chase_error(chase));
  UniqueFd fd(::openat(chase.folder(), chase.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(current_io_error());
  return fd;
}

}  // namespace

std::error_code refusal_error(FileRefusal refusal) { return {static_cast<int>(refusal), refusal_category()}; }

FileRefusal refusal_of(const std::error_code& error) {
  if (error.category() == folder_refusal_category()) return FileRefusal::Folder;
  return error.category() == refusal_category() ? static_cast<FileRefusal>(error.value()) : FileRefusal::None;
}

expected<void, std::error_code> judge_path(const fs::path& folder) {
  prepare_path_rule();
  LinkChase chase(AclRead::Library);
  if (chase.run(AT_FDCWD, folder.c_str(), ChaseEnd::Folder, Make::No)) return {};
  if (chase.fault() != FolderFault::None || chase.refused()) return unexpected(chase_error(chase));
  // Missing, or not to be searched: what the saves make or meet there is judged then.
  return {};
}

void narrow_to_owner(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & kOthersBits) == 0) return;
  ::fchmod(fd, st.st_mode & 07700);
}

int open_own_file_at(int dir, const char* name, int flags, FileRefusal* refusal) noexcept {
  LinkChase chase(AclRead::Remembered);
  return open_chased_file(chase, dir, name, flags, refusal, FileUse::Program);
}

int open_user_folder_at(const char* path) noexcept {
  LinkChase chase(AclRead::Remembered);
  if (!chase.run(AT_FDCWD, path, ChaseEnd::Folder, Make::No)) {
    if (chase.refused()) errno = ELOOP;
    return -1;
  }
  return ::openat(chase.folder(), chase.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  return open_judged_file(AT_FDCWD, path.c_str(), flags, FileUse::Program);
}

expected<UniqueFd, std::error_code> open_user_file(const fs::path& path) {
  return open_judged_file(AT_FDCWD, path.c_str(), O_RDONLY, FileUse::User);
}

expected<struct stat, std::error_code> own_file_status(const fs::path& path) {
  prepare_path_rule();
  LinkChase chase(AclRead::Library);
  if (!chase.run(AT_FDCWD, path.c_str()) || chase.fault() != FolderFault::None) return unexpected(chase_error(chase));
  struct stat st {};
  if (::fstatat(chase.folder(), chase.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(current_io_error());
  // A link put at the name since the chase looked is not followed: refused as the link.
  const bool followed = chase.followed() || S_ISLNK(st.st_mode);
  if (!followed && S_ISDIR(st.st_mode)) return unexpected(std::make_error_code(std::errc::is_a_directory));
  if (const FileRefusal why = file_refusal(st, followed, FileUse::Program); why != FileRefusal::None)
    return unexpected(refusal_error(why));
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
  return open_judged_file(fd_.get(), std::string(name).c_str(), flags, FileUse::Program);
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
  LinkChase chase(AclRead::Library);
  if (!chase.run(fd_.get(), std::string(name).c_str())) return unexpected(chase_error(chase));
  // A file made or removed by someone else between the two steps: a few more rounds.
  for (int round = 0; round < 4; ++round) {
    LinkChase there(AclRead::Library);
    FileRefusal refusal = FileRefusal::None;
    UniqueFd opened(open_chased_file(there, chase.folder(), chase.name(), flags, &refusal, FileUse::Program));
    if (opened) return opened;
    if (refusal == FileRefusal::Folder) return unexpected(chase_error(there));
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

expected<SaveTarget, std::error_code> OpenedFolder::save_target(std::string_view name) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  prepare_path_rule();
  LinkChase chase(AclRead::Library);
  if (!chase.run(fd_.get(), std::string(name).c_str())) return unexpected(chase_error(chase));
  if (!chase.followed()) {
    UniqueFd same(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!same) return unexpected(current_io_error());
    return SaveTarget{OpenedFolder(std::move(same), path_), std::string(name), false};
  }
  // Where the link leads: a file of this user's, or nothing yet. Anything else there is
  // refused as the link is by the reads.
  struct stat st {};
  if (::fstatat(chase.folder(), chase.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return unexpected(refusal_error(FileRefusal::Link));
  } else if (errno != ENOENT) {
    return unexpected(current_io_error());
  }
  // The folder it lies in, opened for the save (the chase holds it for paths alone).
  UniqueFd there(::openat(chase.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!there) return unexpected(current_io_error());
  fs::path where = folder_path(there.get());
  return SaveTarget{OpenedFolder(std::move(there), std::move(where)), std::string(chase.name()), true};
}

expected<void, std::error_code> OpenedFolder::replace_file(std::string_view name, std::string_view temp,
                                                           std::string_view bytes) const {
  const SaveTarget target = TAMRI_TRY(save_target(name));
  std::string temp_name(temp);
  if (target.through_link) {
    // Beside the file the link leads to, named after it as `temp` is after `name`.
    const bool added = temp.size() > name.size() && temp.substr(0, name.size()) == name;
    temp_name = target.name + std::string(added ? temp.substr(name.size()) : std::string_view(".tmp"));
  }
  // Flushed before the rename: after a power cut the target is the old file or the
  // whole new one, never a file of the right size holding zeros.
  TAMRI_TRY(target.folder.write_synced(temp_name, bytes));
  TAMRI_TRY(target.folder.rename(temp_name, target.name));
  target.folder.sync();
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
  // The folders above `root` are the user's, reached and judged by the same chase as
  // every read of the program's files: a folder or link there that a read would refuse
  // is not written through, and nothing is made in it.
  fs::path above = root.parent_path();
  if (above.empty()) above = ".";
  UniqueFd fd = TAMRI_TRY(open_judged_folder(above.c_str(), make));
  for (std::size_t i = root_names.size() - 1; i < names.size(); ++i) {
    fd = TAMRI_TRY(open_own_folder_at(fd.get(), names[i], make));
  }
  return OpenedFolder(std::move(fd), folder);
}

expected<OpenedFolder, std::error_code> open_user_folder(const fs::path& folder) {
  prepare_path_rule();
  UniqueFd fd = TAMRI_TRY(open_judged_folder(folder.c_str(), Make::No));
  return OpenedFolder(std::move(fd), folder);
}

}  // namespace tamri::platform
