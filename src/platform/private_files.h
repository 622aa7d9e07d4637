// The program's folders and files in the user's folders, and the one way to make and open
// them. They hold what the user would not show every account on the machine (device
// names, addresses and serial numbers in the logs, the pairing PIN in the settings,
// crash reports), and others may be able to put things where the program looks (a link
// at a file's name, a FIFO, a folder of their own in a shared place). So:
//  - every file the program writes is created exclusively, never through what is at its
//    name already (a link, a FIFO, another user's file);
//  - every folder on the way to one of the program's files or folders, from the root
//    down, is judged by one rule, the folder rule, by its owner and mode bits alone
//    (judge_folder: this user's or root's, and not one that everyone may write unless it
//    is sticky or lies below a folder that no other user may enter, on that folder's
//    mount), whether it is
//    reached by its name or through a link; nothing of the program's is made, read or
//    written under one that fails ("folder ... may be written by other users", naming
//    it). What the user shares by a group or an access list passes: sharing is the
//    user's choice, and the start says so (folder_shares.h);
//  - a link on the way is followed only when it is this user's or root's (in the
//    program's own folders, this user's alone) and lies in a folder that passes
//    (link_may_be_followed: the user's own links, a dotfile manager's
//    or a folder moved to another disk, are followed, at a folder's name and at a file's,
//    by saves too); every other link is refused ("is a symbolic link"). Where a followed
//    link leads is judged as any other path: each folder on the way by the rule (from
//    the root for an absolute target, and a target whose ".." climbs above a folder that
//    no other user may enter is no longer below it), and what is at its end must be a
//    regular file of this user's, or, at one of the program's folders' names, a folder
//    of this user's. Reads and writes take the same road, so what a save writes is what
//    the next read finds, and a path a read would refuse is not written through;
//  - every file it opens is opened without waiting (a FIFO never holds the opener), and
//    is used only when it is a regular file of this user;
//  - the program's own folders (its folder under each base and everything below, at its
//    own names) are made for their owner alone, used only when this user owns them, and
//    narrowed to their owner by every road that opens them, reads included, so that a
//    read never refuses what the next save would write; a folder the user's own link at
//    one of those names leads to is the user's, used as the rule judges it and left as
//    the user set it;
//  - modes are set on the open descriptor, never by path;
//  - what is done in a folder is done through its descriptor, so that a folder swapped
//    for a link once it has been opened leads nowhere else.
// Every judgement is a few system calls on fixed buffers: the crash writers make them at
// a signal as every other road does.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/expected.h"
#include "platform/unique_fd.h"

namespace tamri::platform {

inline constexpr ::mode_t kPrivateFolderMode = 0700;
inline constexpr ::mode_t kPrivateFileMode = 0600;

// Why something at a name the program uses was not used.
enum class FileRefusal : std::uint8_t {
  None,
  Link,        // a symbolic link
  NotRegular,  // a FIFO, a socket, a device (or, for a folder, anything but a folder)
  NotOwn,      // it belongs to another user
  TooLarge,    // longer than its reader's bound (the store readers, durable_file.h)
  Folder,      // a folder on the way fails the folder rule (folder_refusal_error names it)
  NotFolder,   // at the name of one of the program's folders: anything but a folder
};

// The error of a refusal: "is a symbolic link", "not a regular file", "owned by another
// user", "larger than its kind of file may be", "not a folder".
std::error_code refusal_error(FileRefusal refusal);
// The same text, for a signal handler (Folder's names no folder). Async-signal-safe.
const char* refusal_text(FileRefusal refusal) noexcept;
// The refusal an error stands for (None for any other error).
FileRefusal refusal_of(const std::error_code& error);

// --- The folder rule: the one judgement of every folder and link on the way to the
// program's files and folders, for every road, read or write, the crash writers' at a
// signal included. A folder may hold the program's files, or a link to them, when nobody
// but this user, root and whom the user let in can add, remove or rename what is in it;
// as Git refuses a repository that another user owns, and the kernel follows a link in a
// sticky folder only when it is the follower's or the folder owner's. What lies below a
// folder that no other user may enter, on its mount, nobody else can reach, so nobody
// else can change; what is mounted there may have a path of its own.

// Why a folder fails the folder rule.
enum class FolderFault : std::uint8_t {
  None,
  NotOwn,       // it belongs to neither this user nor root
  OthersWrite,  // everyone may write it, it is not sticky, and others can reach it
};

// Whether the owner of `st` is this user or root: whose folders and links the rule trusts.
// Async-signal-safe.
bool trusted_owner(const struct stat& st) noexcept;

// Whether the folder described by `st` lets no other user enter it: this user's or root's,
// with no search bit for its group or for others (by the mode alone, so an access list's
// mask counts as the group's bits). Async-signal-safe.
bool closed_to_others(const struct stat& st) noexcept;

// Judges the folder described by `st`: it must be this user's or root's, and not one that
// everyone may write unless it is sticky (then only an entry's owner, the folder's and
// root may remove or rename what is in it) or lies below a folder that no other user may
// enter on that folder's mount (`below_closed`, as the road that reached it found it).
// Async-signal-safe.
FolderFault judge_folder(const struct stat& st, bool below_closed = false) noexcept;

// Whether the link described by `link` (lstat), lying in the folder described by
// `folder`, may be followed: the link is this user's or root's (this user's alone
// `inside` the program's own folders, where nothing of root's belongs) and the folder
// passes judge_folder. Where it leads is judged by the road that follows it as any other
// path: every folder on the way by judge_folder, and what is at its end must be a file or
// folder of this user. Async-signal-safe.
bool link_may_be_followed(const struct stat& link, const struct stat& folder, bool below_closed = false,
                          bool inside = false) noexcept;

// The error of a folder that fails the folder rule: "folder <path> <why>"; refusal_of()
// tells FileRefusal::Folder.
std::error_code folder_refusal_error(const std::filesystem::path& folder, FolderFault fault);

// The text of `error`, met on the way to `path`, for an answer that must say what could
// not be used: a refused folder's text names that folder already; any other is said with
// the path ("<path>: <why>").
std::string error_at(const std::filesystem::path& path, const std::error_code& error);

// Judges every folder that exists on the path to `folder` (its own included), making
// nothing: the refusal of the first that fails, or of a link on the way that is not to
// be followed. For the start's warning.
expected<void, std::error_code> judge_path(const std::filesystem::path& folder);

// How a folder stood when a road reached it.
struct FolderStanding {
  bool own = false;           // one of the program's own folders (narrowed to its owner)
  bool below_closed = false;  // below a folder that no other user may enter
};

// Each folder on the path to `folder` (its own included) as the roads reach it, through
// the links they follow, the folders from `root` down (none when empty) as the program's
// own: its path, its metadata, a descriptor of it (O_PATH) and how it stands. True when
// the whole path was reached.
using FolderVisit =
    std::function<void(const std::filesystem::path& path, const struct stat& st, int fd, FolderStanding standing)>;
bool visit_path(const std::filesystem::path& folder, const std::filesystem::path& root, const FolderVisit& visit);

// The program's own folders, at its own names (its folder under each base), as the start
// found them: where one of them holds another (the local data in the settings folder,
// when both bases are one folder), the outer one is where the program's own folders
// begin for every road to the inner one. None until set.
void set_program_folders(const std::vector<std::filesystem::path>& folders);

// Where the program's own folders begin in `path`: the offset of the last name of `root`
// (a folder of the path's, given as the path gives it; or of the program's folder that
// holds it, set_program_folders), or kNoOwnPart when `root` is none of its folders. The
// roads below that take it treat the folders from there down as the program's own.
inline constexpr std::size_t kNoOwnPart = static_cast<std::size_t>(-1);
std::size_t own_part_offset(const std::filesystem::path& path, const std::filesystem::path& root);

// How far below a folder that no other user may enter a folder lies, as a road found it;
// kNotClosed when it does not (or it is not known).
inline constexpr int kNotClosed = -1;

// How a road found a folder, for the roads that go on from it: how far below a folder that
// no other user may enter it lies, and the mount that folder lies on (statx's mount id).
// What nobody else can reach is closed by that folder only on its own mount: a folder
// mounted below it may be reached by another path (a bind mount of a folder others may
// write), and is judged by its own bits.
// `inside`: it lies within the program's own folders (its folder under a base and below,
// at its own names, where the user's own link there leads too), where a link must be this
// user's: root's links are trusted on the way there, not in them. `own`: it is one of the
// program's own folders, entered at its own name (not where the user's link at that name
// led).
struct FolderReach {
  int closed = kNotClosed;
  std::uint64_t closed_mount = 0;
  bool inside = false;
  bool own = false;
};

// --- Async-signal-safe: system calls on fixed buffers only; the crash writers use these.

// Opens the existing file `name` in the folder `dir` (a descriptor, or AT_FDCWD for a
// path) with `flags` (the access mode, O_APPEND) joined by O_NONBLOCK | O_CLOEXEC |
// O_NOCTTY, following a link at its name or on its path only as said above, and keeps it
// only when it is a regular file of this user; one that grants the group or others
// anything is narrowed to its owner. The folders of `name` from the offset `own_from` on
// (own_part_offset) are the program's own, narrowed as they are opened. The descriptor,
// or -1 with errno set and, when `refusal` is given, the reason when something was there
// but refused (then errno is ELOOP, ENXIO or EPERM; EACCES for a folder on the way that
// fails the folder rule).
int open_own_file_at(int dir, const char* name, int flags, FileRefusal* refusal = nullptr,
                     std::size_t own_from = kNoOwnPart) noexcept;

// Opens the folder at `path` for a file to be made in it, as open_user_folder does. The
// descriptor, or -1 with errno set (ELOOP for a link the folder rule refuses, EACCES for a
// folder that fails it).
int open_user_folder_at(const char* path) noexcept;

// Creates the file `name` in `dir` with `flags` (the access mode) and nothing at that name
// before: whatever is there (a file, a link, a FIFO) fails it with EEXIST. Mode 0600
// whatever the umask. The descriptor, or -1 with errno set.
int create_own_file_at(int dir, const char* name, int flags) noexcept;

// Takes from a file or folder this user owns whatever it grants the group and others.
void narrow_to_owner(int fd) noexcept;

// --- The program's files and folders.

// Opens the program's own file at `path` as open_own_file_at does; the folders from
// `root` down to the file's are the program's own (root empty: the file's folder alone).
// An error of refusal_error() for what it refuses, folder_refusal_error() for a folder on
// the way.
expected<UniqueFd, std::error_code> open_own_file(const std::filesystem::path& path, int flags = O_RDONLY,
                                                  const std::filesystem::path& root = {});

// The metadata of the program's own file at `path`, judged as open_own_file judges it (the
// same road, the same refusals: a regular file of this user), without opening it.
expected<struct stat, std::error_code> own_file_status(const std::filesystem::path& path,
                                                       const std::filesystem::path& root = {});

// Opens a file of the user's that the program reads but does not keep (user-dirs.dirs)
// for reading: reached by the folder rule as the program's files are, and used only when
// it is a regular file of this user or root; it is left as it is.
expected<UniqueFd, std::error_code> open_user_file(const std::filesystem::path& path);

// Writes all the bytes (short writes and interruptions continued).
expected<void, std::error_code> write_all(int fd, std::string_view bytes);

enum class Make : bool { No, Yes };

// A name in a folder and what is at it (as lstat tells: a link is a link).
struct FolderEntry {
  std::string name;
  struct stat st;
};

// Where a save of a name in an open folder lands (OpenedFolder::save_target).
struct SaveTarget;
// What a chase starts from (link_chase.h).
struct ChaseStart;

// An open folder; its files are reached through its descriptor. Names are single names
// within it, never paths.
//
// It is one of the program's own folders (own()), at its own name, or a folder of the
// user's: the one their own link at such a name leads to (a share of their family's
// group, their music folder), Downloads. In the user's folders others may keep files of
// their own, and the user theirs, under any name: there the program removes, replaces
// and counts as its own only what it may have made, the user's own regular files
// (may_take), never what a name alone matches.
class OpenedFolder {
 public:
  // `reach`: how the road that opened it found it.
  OpenedFolder(UniqueFd fd, std::filesystem::path path, FolderReach reach = {})
      : fd_(std::move(fd)), path_(std::move(path)), reach_(reach) {}

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  const FolderReach& reach() const { return reach_; }
  bool own() const { return reach_.own; }
  // Whether the program may remove or replace what `st` (lstat) describes in this folder,
  // or count it among its files: in its own folder anything but a folder (whatever else
  // stands there was left while an earlier version left the folders open), in the
  // user's only a regular file of this user.
  bool may_take(const struct stat& st) const;
  // The path of `name` in it, for texts.
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

  // The existing file, as open_own_file_at opens it.
  expected<UniqueFd, std::error_code> open_file(std::string_view name, int flags) const;
  // A new file, as create_own_file_at makes it.
  expected<UniqueFd, std::error_code> create_file(std::string_view name, int flags = O_WRONLY) const;
  // A new file in place of whatever was at its name: that is removed first (discard: a
  // link itself, never what it leads to; a folder there fails it, and so, in a folder of
  // the user's, does what the program may not take). For the temporary and partial files
  // whose names are fixed.
  expected<UniqueFd, std::error_code> recreate_file(std::string_view name, int flags = O_WRONLY) const;
  // The existing file for appending, or a new one when there is none (where a link that
  // may be followed leads).
  expected<UniqueFd, std::error_code> open_or_create(std::string_view name, int flags) const;

  // Writes `bytes` to the file `name`, made anew as recreate_file makes it, and flushes
  // them to the disk.
  expected<void, std::error_code> write_synced(std::string_view name, std::string_view bytes) const;
  // Where `name`, a link that the folder rule follows, leads: the folder it ends in and
  // the name there, whatever stands at it (another user's link included, which the rule
  // refuses to follow), so that what someone else left there can be moved aside.
  expected<SaveTarget, std::error_code> link_end(std::string_view name) const;
  // Tells `visit` of each folder on the way to where `name` leads (a link the folder rule
  // follows; none beyond this folder for anything else), as visit_path tells of the
  // folders on a path. True when its end was reached.
  bool visit_link(std::string_view name, const FolderVisit& visit) const;
  // Where a save of `name` lands: this folder and `name`, or, where `name` is a link that
  // the folder rule follows (the user's own, as a file-linking dotfile manager makes them),
  // the folder it leads to and the name there, so that the save writes the file the
  // link leads to and the link stays. What is at that place must be a regular file of
  // this user, or nothing (the link is refused otherwise, as reads refuse it).
  expected<SaveTarget, std::error_code> save_target(std::string_view name) const;
  // Writes `bytes` to `temp` (write_synced), moves it over `name` (move_into_place) and
  // flushes the folder: afterwards `name` is the old file or the whole new one. A failed
  // write leaves what was written under `temp`, and so does a failed move. Where
  // `name` is a link that the folder rule follows, the same is done beside the file it
  // leads to (save_target), under that file's name followed by what `temp` adds to `name`
  // (".tmp" when it is no such addition).
  expected<void, std::error_code> replace_file(std::string_view name, std::string_view temp,
                                               std::string_view bytes) const;

  // Moves `from` over `to` within the folder, or into another folder; a link at either
  // name is moved or replaced itself, never followed.
  expected<void, std::error_code> rename(std::string_view from, std::string_view to) const;
  // Gives the finished file `from` the name `to`, as rename does, but in a folder of the
  // user's only over nothing or over what the program may take there; what else stands at
  // `to` stays, and the error says why ("owned by another user", "is a symbolic link",
  // "not a regular file").
  expected<void, std::error_code> move_into_place(std::string_view from, std::string_view to) const;
  expected<void, std::error_code> rename(std::string_view from, const OpenedFolder& into, std::string_view to) const;
  // What the folder holds ("." and ".." left out), read through its descriptor: a
  // listing by path would follow whatever the path leads to by then.
  expected<std::vector<FolderEntry>, std::error_code> entries() const;

  // Removes the name (a file or a link; not a folder).
  expected<void, std::error_code> remove(std::string_view name) const;
  // Removes the name when the program may take what is there (may_take), as remove does;
  // what else stands there stays, and the error says why, as move_into_place says it.
  expected<void, std::error_code> discard(std::string_view name) const;
  // Removes the folder `name` and everything in it, never following a link.
  expected<void, std::error_code> remove_tree(std::string_view name) const;

  // Flushes the folder, so that a rename or a new name in it survives a crash.
  void sync() const;

 private:
  // A chase of a name in it, judging as the road that reached it.
  ChaseStart chase_start() const;

  UniqueFd fd_;
  std::filesystem::path path_;
  // The roads from it go on judging as the one that reached it.
  FolderReach reach_;
};

struct SaveTarget {
  OpenedFolder folder;
  std::string name;
  // Whether a link was followed to it.
  bool through_link = false;
};

// Opens the program's folder `folder`, its path chased from the root down by the folder
// rule as every read of the program's files chases it (a link the rule refuses: "is a
// symbolic link"). The folders from `root` down to `folder` (root is `folder` itself, or
// a folder above it; or the program's folder that holds root, set_program_folders) are
// the program's own: each is made when missing (with `make`; where an admitted link
// leads, when one is at its name), for its owner alone whatever the umask, used only when
// it is a folder (refused: "not a folder") of this user (refused: "folder ... is owned by
// another user"), and narrowed when it grants others anything; where the user's own link
// stands at one of their names, the folder it leads to must be this user's and keeps the
// mode the user gave it. The folders above `root` are the user's (such as ~/.config,
// which may well be the user's own link): each judged by the folder rule, and one that is
// missing made (0700) only in a folder that passes.
expected<OpenedFolder, std::error_code> open_private_folder(const std::filesystem::path& folder,
                                                            const std::filesystem::path& root, Make make = Make::Yes);
inline expected<OpenedFolder, std::error_code> open_private_folder(const std::filesystem::path& folder,
                                                                   Make make = Make::Yes) {
  return open_private_folder(folder, folder, make);
}

// Opens a folder of the user's (the Downloads folder; a sticky folder), for the program's
// files to be made in it: every folder on its path, itself included, and each link on
// the way judged by the folder rule. Only new files are ever made in it.
expected<OpenedFolder, std::error_code> open_user_folder(const std::filesystem::path& folder);

}  // namespace tamri::platform
