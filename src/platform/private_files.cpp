// Making and opening the program's folders and files: exclusively, never under a folder
// or through a link that someone else may have made or changed, never waiting on a FIFO,
// for their owner alone.
#include "platform/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "platform/kept_texts.h"
#include "platform/link_chase.h"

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
  std::string message(int value) const override { return refusal_text(static_cast<FileRefusal>(value)); }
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
    case FolderFault::None:
      break;
  }
  return "may be changed by other users";
}

// The errors of refused folders: each names its folder, so the category keeps their
// texts. Past its bound a text is no longer kept, and the error says only why.
constexpr std::size_t kMaxFolderTexts = 1024;
constexpr int kFolderFaultBase = 1 << 20;

class FolderRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "refused folder"; }
  std::string message(int value) const override {
    if (value >= kFolderFaultBase)
      return std::string("a folder on the way ") + fault_text(static_cast<FolderFault>(value - kFolderFaultBase));
    return texts_.text_of(value).value_or("a folder on the way may be changed by other users");
  }

  int value_of(std::string text, FolderFault fault) const {
    const int code = texts_.code_of(std::move(text));
    return code != 0 ? code : kFolderFaultBase + static_cast<int>(fault);
  }

 private:
  KeptTexts texts_{kMaxFolderTexts};
};

const FolderRefusalCategory& folder_refusal_category() {
  static const FolderRefusalCategory category;
  return category;
}

// A path that reaches the folder open as `fd`: "/proc/self/fd/N", or "." for the working
// folder.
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

// The parts of a path, each a single name ("." and empty parts dropped).
std::vector<std::string> names_of(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string text = part.string();
    if (!text.empty() && text != ".") names.push_back(text);
  }
  return names;
}

}  // namespace

bool trusted_owner(const struct stat& st) noexcept { return st.st_uid == ::geteuid() || st.st_uid == 0; }

FolderFault judge_folder(const struct stat& st, bool below_closed) noexcept {
  if (!trusted_owner(st)) return FolderFault::NotOwn;
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0 && !below_closed) return FolderFault::OthersWrite;
  return FolderFault::None;
}

bool closed_to_others(const struct stat& st) noexcept {
  return trusted_owner(st) && (st.st_mode & (S_IXGRP | S_IXOTH)) == 0;
}

bool link_may_be_followed(const struct stat& link, const struct stat& folder, bool below_closed,
                          bool inside) noexcept {
  return (inside ? link.st_uid == ::geteuid() : trusted_owner(link)) &&
         judge_folder(folder, below_closed) == FolderFault::None;
}

std::error_code folder_refusal_error(const fs::path& folder, FolderFault fault) {
  const auto& category = folder_refusal_category();
  return {category.value_of("folder " + folder.string() + " " + fault_text(fault), fault), category};
}

namespace {

// The program's own folders as set_program_folders was given them, each as its names.
struct ProgramFolders {
  std::mutex mutex;
  std::vector<std::vector<std::string>> names;
};

ProgramFolders& program_folders() {
  static auto* folders = new ProgramFolders();  // read by whatever road runs last
  return *folders;
}

bool starts_with_names(const std::vector<std::string>& names, const std::vector<std::string>& start) {
  return start.size() <= names.size() && std::equal(start.begin(), start.end(), names.begin());
}

// `root`'s names, or those of the outermost of the program's folders that holds it.
std::vector<std::string> own_root_names(const fs::path& root) {
  auto names = names_of(root);
  if (!root.is_absolute()) return names;
  auto& folders = program_folders();
  std::lock_guard lock(folders.mutex);
  for (const auto& folder : folders.names)
    if (!folder.empty() && folder.size() < names.size() && starts_with_names(names, folder)) names = folder;
  return names;
}

}  // namespace

void set_program_folders(const std::vector<fs::path>& folders) {
  std::vector<std::vector<std::string>> names;
  for (const auto& folder : folders)
    if (folder.is_absolute()) names.push_back(names_of(folder.lexically_normal()));
  auto& kept = program_folders();
  std::lock_guard lock(kept.mutex);
  kept.names = std::move(names);
}

std::string error_at(const fs::path& path, const std::error_code& error) {
  if (error.category() == folder_refusal_category()) return error.message();
  return path.string() + ": " + error.message();
}

std::size_t own_part_offset(const fs::path& path, const fs::path& root) {
  const auto names = names_of(path);
  const auto root_names = own_root_names(root);
  if (root_names.empty() || root_names.size() > names.size() || path.is_absolute() != root.is_absolute())
    return kNoOwnPart;
  for (std::size_t i = 0; i < root_names.size(); ++i)
    if (names[i] != root_names[i]) return kNoOwnPart;
  // The program's own folders are single names: none of them leads back up.
  for (std::size_t i = root_names.size() - 1; i < names.size(); ++i)
    if (names[i] == "..") return kNoOwnPart;
  // The offset of root's last name in the text, its names counted as names_of counts them.
  const std::string& text = path.native();
  const std::size_t wanted = root_names.size() - 1;
  std::size_t at = 0, index = 0;
  for (;;) {
    while (at < text.size() && text[at] == '/') ++at;
    if (at >= text.size()) return kNoOwnPart;
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, ".") != 0) {
      if (index == wanted) return at;
      ++index;
    }
    at = end;
  }
}

namespace {

// A chase of a path (from the working folder when it is relative), the program's own
// folders beginning at `own_from` in it.
ChaseStart path_start(std::size_t own_from = kNoOwnPart) { return ChaseStart{AT_FDCWD, own_from, FolderReach{}}; }

// The error of the last failed call, or of the refusal that it was.
std::error_code failure(FileRefusal refusal) {
  return refusal != FileRefusal::None ? refusal_error(refusal) : current_io_error();
}

// The error of a failed chase: the folder it stopped in when that failed the folder rule,
// what was refused at a name, else the failed call's.
std::error_code chase_error(const LinkChase& chase) {
  if (chase.fault() != FolderFault::None) return folder_refusal_error(folder_path(chase.folder()), chase.fault());
  return failure(chase.refusal());
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::error_code bad_name_error() { return std::make_error_code(std::errc::invalid_argument); }

// Whose file a road opens: the program's own (this user's, narrowed to its owner), or a
// file of the user's that the program only reads (this user's or root's, left as it is).
enum class FileUse : bool { Program, User };

// Whether what `st` describes belongs to whom the road `use` takes files from.
bool owned_by(const struct stat& st, FileUse use) noexcept {
  return use == FileUse::Program ? st.st_uid == ::geteuid() : trusted_owner(st);
}

// Why the file at the end of a chase, described by `st`, is not for the road: None for a
// regular file of its owner (`use`). What a followed link leads to that is anything else
// is refused as the link. (A folder at the name itself is the caller's "is a directory".)
FileRefusal file_refusal(const struct stat& st, bool followed, FileUse use) noexcept {
  if (S_ISREG(st.st_mode) && owned_by(st, use)) return FileRefusal::None;
  if (followed) return FileRefusal::Link;
  return S_ISREG(st.st_mode) ? FileRefusal::NotOwn : FileRefusal::NotRegular;
}

// Opens the existing file `name` from `start` as open_own_file_at says, by `chase`.
int open_chased_file(LinkChase& chase, const ChaseStart& start, const char* name, int flags, FileRefusal* refusal,
                     FileUse use) noexcept {
  if (refusal) *refusal = FileRefusal::None;
  auto refuse = [&](FileRefusal why, int error) {
    if (refusal) *refusal = why;
    errno = error;
    return -1;
  };
  auto refuse_as = [&](FileRefusal why) {
    return refuse(why, why == FileRefusal::Link ? ELOOP : why == FileRefusal::NotOwn ? EPERM : ENXIO);
  };
  if (!chase.run(start, name)) {
    if (chase.fault() != FolderFault::None) return refuse(FileRefusal::Folder, EACCES);
    return chase.refusal() != FileRefusal::None ? refuse(chase.refusal(), errno) : -1;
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
    if (errno == EACCES || errno == EISDIR) {
      // What the user may not open (or a folder) at the name is refused as what it is when
      // it is not theirs (another user's, root's): left where an earlier version let
      // others in, it is no file of the program's. The user's own stays the error it is.
      const int error = errno;
      struct stat st {};
      if (::fstatat(chase.folder(), chase.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !owned_by(st, use))
        return refuse_as(followed                                         ? FileRefusal::Link
                         : S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? FileRefusal::NotOwn
                                                                      : FileRefusal::NotRegular);
      errno = error;
    }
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
      // The user's own folder is theirs to move; another user's is refused as theirs.
      if (!owned_by(st, use)) return refuse_as(FileRefusal::NotOwn);
      errno = EISDIR;
      return -1;
    }
    return refuse_as(why);
  }
  if (use == FileUse::Program && (st.st_mode & kOthersBits) != 0) ::fchmod(fd, st.st_mode & 07700);
  return fd;
}

// The same as an error value; the error of a refused folder names it.
expected<UniqueFd, std::error_code> open_judged_file(const ChaseStart& start, const char* name, int flags,
                                                     FileUse use) {
  LinkChase chase;
  FileRefusal refusal = FileRefusal::None;
  UniqueFd fd(open_chased_file(chase, start, name, flags, &refusal, use));
  if (fd) return fd;
  if (refusal == FileRefusal::Folder) return unexpected(chase_error(chase));
  return unexpected(failure(refusal));
}

// Where the program's own folders begin in the path of its file `path`: at `root`, or at
// the file's own folder when no root is given.
std::size_t own_part_of_file(const fs::path& path, const fs::path& root) {
  return own_part_offset(path, root.empty() ? path.parent_path() : root);
}

// Opens the folder at `path` as a chase judges it, from `own_from` on as the program's own.
expected<OpenedFolder, std::error_code> open_chased_folder(const fs::path& path, Make make, std::size_t own_from) {
  LinkChase chase;
  if (!chase.run(path_start(own_from), path.c_str(), ChaseEnd::Folder, make))
    return unexpected(chase_error(chase));
  UniqueFd fd(::openat(chase.folder(), chase.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(current_io_error());
  return OpenedFolder(std::move(fd), path, chase.reach());
}

// What visit_path hands a folder visitor through a chase.
struct VisitContext {
  const FolderVisit* visit;
};

void visit_folder(void* context, int fd, const struct stat& st, FolderStanding standing) {
  const auto* visit = static_cast<VisitContext*>(context)->visit;
  (*visit)(folder_path(fd), st, fd, standing);
}

}  // namespace

const char* refusal_text(FileRefusal refusal) noexcept {
  switch (refusal) {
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
    case FileRefusal::NotFolder:
      return "not a folder";
    case FileRefusal::None:
      break;
  }
  return "unfit file";
}

std::error_code refusal_error(FileRefusal refusal) { return {static_cast<int>(refusal), refusal_category()}; }

FileRefusal refusal_of(const std::error_code& error) {
  if (error.category() == folder_refusal_category()) return FileRefusal::Folder;
  return error.category() == refusal_category() ? static_cast<FileRefusal>(error.value()) : FileRefusal::None;
}

expected<void, std::error_code> judge_path(const fs::path& folder) {
  LinkChase chase;
  if (chase.run(path_start(), folder.c_str(), ChaseEnd::Folder)) return {};
  if (chase.fault() != FolderFault::None || chase.refusal() != FileRefusal::None)
    return unexpected(chase_error(chase));
  // Missing, or not to be searched: what the saves make or meet there is judged then.
  return {};
}

bool visit_path(const fs::path& folder, const fs::path& root, const FolderVisit& visit) {
  VisitContext context{&visit};
  LinkChase chase(visit_folder, &context);
  const std::size_t own = root.empty() ? kNoOwnPart : own_part_offset(folder, root);
  return chase.run(path_start(own), folder.c_str(), ChaseEnd::Folder);
}

void narrow_to_owner(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & kOthersBits) == 0) return;
  ::fchmod(fd, st.st_mode & 07700);
}

int open_own_file_at(int dir, const char* name, int flags, FileRefusal* refusal, std::size_t own_from) noexcept {
  LinkChase chase;
  return open_chased_file(chase, ChaseStart{dir, own_from, FolderReach{}}, name, flags, refusal, FileUse::Program);
}

int open_user_folder_at(const char* path) noexcept {
  LinkChase chase;
  if (!chase.run(path_start(), path, ChaseEnd::Folder)) {
    if (chase.refusal() != FileRefusal::None) errno = ELOOP;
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

expected<UniqueFd, std::error_code> open_own_file(const fs::path& path, int flags, const fs::path& root) {
  return open_judged_file(path_start(own_part_of_file(path, root)), path.c_str(), flags, FileUse::Program);
}

expected<UniqueFd, std::error_code> open_user_file(const fs::path& path) {
  return open_judged_file(path_start(), path.c_str(), O_RDONLY, FileUse::User);
}

expected<struct stat, std::error_code> own_file_status(const fs::path& path, const fs::path& root) {
  LinkChase chase;
  if (!chase.run(path_start(own_part_of_file(path, root)), path.c_str()))
    return unexpected(chase_error(chase));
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

ChaseStart OpenedFolder::chase_start() const { return ChaseStart{fd_.get(), kNoOwnPart, reach_}; }

expected<UniqueFd, std::error_code> OpenedFolder::open_file(std::string_view name, int flags) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  return open_judged_file(chase_start(), std::string(name).c_str(), flags, FileUse::Program);
}

expected<UniqueFd, std::error_code> OpenedFolder::create_file(std::string_view name, int flags) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  UniqueFd fd(create_own_file_at(fd_.get(), std::string(name).c_str(), flags));
  if (!fd) return unexpected(current_io_error());
  return fd;
}

expected<UniqueFd, std::error_code> OpenedFolder::recreate_file(std::string_view name, int flags) const {
  if (auto removed = discard(name); !removed && removed.error() != std::errc::no_such_file_or_directory)
    return unexpected(removed.error());
  return create_file(name, flags);
}

expected<UniqueFd, std::error_code> OpenedFolder::open_or_create(std::string_view name, int flags) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  // A link that may be followed and leads to no file yet: the file is made where it leads.
  LinkChase chase;
  if (!chase.run(chase_start(), std::string(name).c_str())) return unexpected(chase_error(chase));
  // A file made or removed by someone else between the two steps: a few more rounds.
  for (int round = 0; round < 4; ++round) {
    LinkChase there;
    FileRefusal refusal = FileRefusal::None;
    UniqueFd opened(open_chased_file(there, ChaseStart{chase.folder(), kNoOwnPart, chase.reach()}, chase.name(),
                                     flags, &refusal, FileUse::Program));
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

namespace {

// Where a chase that followed a link ended: the folder it stopped in, opened for what is
// done there (the chase holds it for paths alone), and the name.
expected<SaveTarget, std::error_code> chase_end(const LinkChase& chase) {
  UniqueFd there(::openat(chase.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!there) return unexpected(current_io_error());
  fs::path where = folder_path(there.get());
  return SaveTarget{OpenedFolder(std::move(there), std::move(where), chase.reach()), std::string(chase.name()), true};
}

}  // namespace

expected<SaveTarget, std::error_code> OpenedFolder::link_end(std::string_view name) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  LinkChase chase;
  const bool ended = chase.run(chase_start(), std::string(name).c_str());
  if (!ended && !(chase.refused_at_end() && chase.followed())) return unexpected(chase_error(chase));
  if (!chase.followed()) return unexpected(bad_name_error());
  return chase_end(chase);
}

bool OpenedFolder::visit_link(std::string_view name, const FolderVisit& visit) const {
  if (!is_single_name(name)) return false;
  VisitContext context{&visit};
  LinkChase chase(visit_folder, &context);
  return chase.run(chase_start(), std::string(name).c_str());
}

expected<SaveTarget, std::error_code> OpenedFolder::save_target(std::string_view name) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  LinkChase chase;
  if (!chase.run(chase_start(), std::string(name).c_str())) return unexpected(chase_error(chase));
  if (!chase.followed()) {
    UniqueFd same(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!same) return unexpected(current_io_error());
    return SaveTarget{OpenedFolder(std::move(same), path_, reach_), std::string(name), false};
  }
  // Where the link leads: a file of this user's, or nothing yet. Anything else there is
  // refused as the link is by the reads.
  struct stat st {};
  if (::fstatat(chase.folder(), chase.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return unexpected(refusal_error(FileRefusal::Link));
  } else if (errno != ENOENT) {
    return unexpected(current_io_error());
  }
  return chase_end(chase);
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
  // Where the user's link leads, what another user put at the name since it was judged
  // stays, and the save answers why. The temporary file stays too, as the stores' saves
  // promise: the next save makes it anew.
  TAMRI_TRY(target.folder.move_into_place(temp_name, target.name));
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

bool OpenedFolder::may_take(const struct stat& st) const {
  if (reach_.own) return !S_ISDIR(st.st_mode);
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

namespace {

// Why the program does not take what `st` describes in a folder of the user's.
std::error_code not_taken_error(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (S_ISLNK(st.st_mode)) return refusal_error(FileRefusal::Link);
  return refusal_error(S_ISREG(st.st_mode) ? FileRefusal::NotOwn : FileRefusal::NotRegular);
}

}  // namespace

// In a folder of the user's, what is at the name is looked at, then removed or replaced
// by its name. Between the two only those who may write the folder can put something
// else there, and they could remove that themselves (in a sticky folder they cannot touch
// the user's file at all): the program does nothing for them that they could not do.
expected<void, std::error_code> OpenedFolder::discard(std::string_view name) const {
  if (!is_single_name(name)) return unexpected(bad_name_error());
  if (!reach_.own) {
    struct stat st {};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return unexpected(current_io_error());
    if (!may_take(st)) return unexpected(not_taken_error(st));
  }
  return remove(name);
}

expected<void, std::error_code> OpenedFolder::move_into_place(std::string_view from, std::string_view to) const {
  if (reach_.own) return rename(from, to);
  if (!is_single_name(from) || !is_single_name(to)) return unexpected(bad_name_error());
  const std::string from_name(from), to_name(to);
  // Over nothing, nothing is looked at.
  if (::renameat2(fd_.get(), from_name.c_str(), fd_.get(), to_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  // A file system without the flag answers EINVAL: looked at, as when something is there.
  if (errno != EEXIST && errno != EINVAL) return unexpected(current_io_error());
  struct stat st {};
  if (::fstatat(fd_.get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!may_take(st)) return unexpected(not_taken_error(st));
  } else if (errno != ENOENT) {
    return unexpected(current_io_error());
  }
  return rename(from, to);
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
  const std::size_t own = own_part_offset(folder, root);
  if (own == kNoOwnPart) return unexpected(bad_name_error());
  return open_chased_folder(folder, make, own);
}

expected<OpenedFolder, std::error_code> open_user_folder(const fs::path& folder) {
  return open_chased_folder(folder, Make::No, kNoOwnPart);
}

}  // namespace tamri::platform
