// The program's folders and files in the user's folders, and the one way to make and open
// them. They hold what the user would not show every account on the machine (device
// names, addresses and serial numbers in the logs, the pairing PIN in the settings,
// crash reports), and others may be able to put things where the program looks (a link
// at a file's name, a FIFO, a folder of their own in a shared place). So:
//  - every file the program writes is created exclusively, never through what is at its
//    name already (a link, a FIFO, another user's file);
//  - a link anywhere on the path to one of the program's files or folders, from the root
//    down, is followed only when nobody else can have made it or changed it (the path
//    rule, link_may_be_followed: the user's own links, a dotfile manager's or a folder
//    moved to another disk, are followed); every other link is refused ("is a symbolic
//    link"), and so is one that leads to anything but a file or folder of this user.
//    Reads and writes take the same road, so what a save writes is what the next read
//    finds, and a path a read would refuse is not written through;
//  - every file it opens is opened without waiting (a FIFO never holds the opener), and
//    is used only when it is a regular file of this user;
//  - the program's own folders are made for their owner alone, reached through a link at
//    their names only as above, and used only when this user owns them;
//  - modes are set on the open descriptor, never by path, and what an earlier version
//    left open to others is narrowed when the program opens it again;
//  - what is done in a folder is done through its descriptor, so that a folder swapped
//    for a link once it has been opened leads nowhere else.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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
};

// The error of a refusal: "is a symbolic link", "not a regular file", "owned by another
// user", "larger than its kind of file may be".
std::error_code refusal_error(FileRefusal refusal);
// The refusal an error stands for (None for any other error).
FileRefusal refusal_of(const std::error_code& error);

// --- The path rule: the one judgement of a link on the way to the program's files and
// folders, for every road, read or write.

// Whether the link described by `link` (lstat), lying in the folder described by
// `folder`, may be followed: the link and the folder are this user's or root's, and the
// folder (a) grants neither its group nor others the right to write, or (b) grants it to
// its group only, a group whose one member is the folder's owner (a user-private group:
// OpenSSH's StrictModes with Debian's patch), or (c) is sticky, so that nobody else may
// remove or rename the link there (the kernel's fs.protected_symlinks). Async-signal-safe:
// what (b) needs from the user and group databases is read by prepare_path_rule(); before
// that, every folder its group may write counts as one that others may write.
bool link_may_be_followed(const struct stat& link, const struct stat& folder) noexcept;

// Reads the user and group databases once for the path rule (the groups whose one member
// is this user, or root). Not async-signal-safe: the program calls it at start, before
// its crash handlers are set, and every entry point below that is not async-signal-safe
// calls it too.
void prepare_path_rule();

// --- Async-signal-safe: system calls on fixed buffers only; the crash writers use these.

// Opens the existing file `name` in the folder `dir` (a descriptor, or AT_FDCWD for a
// path) with `flags` (the access mode, O_APPEND) joined by O_NONBLOCK | O_CLOEXEC |
// O_NOCTTY, following a link at its name or on its path only as said above, and keeps it
// only when it is a regular file of this user; one that grants the group or others
// anything is narrowed to its owner. The descriptor, or -1 with errno set and, when
// `refusal` is given, the reason when something was there but refused (then errno is
// ELOOP, ENXIO or EPERM).
int open_own_file_at(int dir, const char* name, int flags, FileRefusal* refusal = nullptr) noexcept;

// Opens the folder at `path` for a file to be made in it, as open_user_folder does. The
// descriptor, or -1 with errno set (ELOOP for a link the path rule refuses).
int open_user_folder_at(const char* path) noexcept;

// Creates the file `name` in `dir` with `flags` (the access mode) and nothing at that name
// before: whatever is there (a file, a link, a FIFO) fails it with EEXIST. Mode 0600
// whatever the umask. The descriptor, or -1 with errno set.
int create_own_file_at(int dir, const char* name, int flags) noexcept;

// Takes from a file or folder this user owns whatever it grants the group and others.
void narrow_to_owner(int fd) noexcept;

// --- The program's files and folders.

// Opens the program's own file at `path` as open_own_file_at does; an error of
// refusal_error() for what it refuses.
expected<UniqueFd, std::error_code> open_own_file(const std::filesystem::path& path, int flags = O_RDONLY);

// The metadata of the program's own file at `path`, judged as open_own_file judges it (the
// same road, the same refusals: a regular file of this user), without opening it.
expected<struct stat, std::error_code> own_file_status(const std::filesystem::path& path);

// Writes all the bytes (short writes and interruptions continued).
expected<void, std::error_code> write_all(int fd, std::string_view bytes);

enum class Make : bool { No, Yes };

// A name in a folder and what is at it (as lstat tells: a link is a link).
struct FolderEntry {
  std::string name;
  struct stat st;
};

// An open folder; its files are reached through its descriptor. Names are single names
// within it, never paths.
class OpenedFolder {
 public:
  OpenedFolder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in it, for texts.
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

  // The existing file, as open_own_file_at opens it.
  expected<UniqueFd, std::error_code> open_file(std::string_view name, int flags) const;
  // A new file, as create_own_file_at makes it.
  expected<UniqueFd, std::error_code> create_file(std::string_view name, int flags = O_WRONLY) const;
  // A new file in place of whatever was at its name: that is removed first (a link
  // itself, never what it leads to; a folder there fails it). For the temporary and
  // partial files whose names are fixed.
  expected<UniqueFd, std::error_code> recreate_file(std::string_view name, int flags = O_WRONLY) const;
  // The existing file for appending, or a new one when there is none (where a link that
  // may be followed leads).
  expected<UniqueFd, std::error_code> open_or_create(std::string_view name, int flags) const;

  // Writes `bytes` to the file `name`, made anew as recreate_file makes it, and flushes
  // them to the disk.
  expected<void, std::error_code> write_synced(std::string_view name, std::string_view bytes) const;
  // Writes `bytes` to `temp` (write_synced), moves it over `name` and flushes the folder:
  // afterwards `name` is the old file or the whole new one. A failure leaves what was
  // written under `temp`.
  expected<void, std::error_code> replace_file(std::string_view name, std::string_view temp,
                                               std::string_view bytes) const;

  // Moves `from` over `to` within the folder, or into another folder; a link at either
  // name is moved or replaced itself, never followed.
  expected<void, std::error_code> rename(std::string_view from, std::string_view to) const;
  expected<void, std::error_code> rename(std::string_view from, const OpenedFolder& into, std::string_view to) const;
  // What the folder holds ("." and ".." left out), read through its descriptor: a
  // listing by path would follow whatever the path leads to by then.
  expected<std::vector<FolderEntry>, std::error_code> entries() const;

  // Removes the name (a file or a link; not a folder).
  expected<void, std::error_code> remove(std::string_view name) const;
  // Removes the folder `name` and everything in it, never following a link.
  expected<void, std::error_code> remove_tree(std::string_view name) const;

  // Flushes the folder, so that a rename or a new name in it survives a crash.
  void sync() const;

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Opens the program's folder `folder`, its path chased from the root down by the path
// rule as every read of the program's files chases it (a link the rule refuses: "is a
// symbolic link"). The folders from `root` down to `folder` (root is `folder` itself, or
// a folder above it) are the program's own: each is made when missing (with `make`; where
// an admitted link leads, when one is at its name), for its owner alone whatever the
// umask, and used only when this user owns it (refused: "owned by another user"); one
// that grants others anything is narrowed. The folders above `root` are the user's (such
// as ~/.config, which may well be the user's own link): made when missing (0700), else
// taken as they are, whoever owns them.
expected<OpenedFolder, std::error_code> open_private_folder(const std::filesystem::path& folder,
                                                            const std::filesystem::path& root, Make make = Make::Yes);
inline expected<OpenedFolder, std::error_code> open_private_folder(const std::filesystem::path& folder,
                                                                   Make make = Make::Yes) {
  return open_private_folder(folder, folder, make);
}

// Opens a folder of the user's that others may share (the Downloads folder; a sticky
// folder), for the program's files to be made in it: each link on its path judged by the
// path rule, whoever owns the folder itself. Only new files are ever made in it.
expected<OpenedFolder, std::error_code> open_user_folder(const std::filesystem::path& folder);

}  // namespace tamri::platform
