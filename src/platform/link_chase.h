// The one chase of a path by the folder rule (private_files.h): every road to the
// program's files and folders, the crash writers' at a signal among them, follows its
// paths through it, so that all of them judge every folder and link on the way alike.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "platform/private_files.h"
#include "platform/unique_fd.h"

namespace tamri::platform {

// What a chase resolves: the last name of its path (which the caller opens or makes), or
// the whole path as a folder (each name on it entered).
enum class ChaseEnd : bool { Name, Folder };

// Told of each folder a chase judges (a non-capturing call, as a signal handler's chase
// may carry none).
using ChaseVisit = void (*)(void* context, int fd, const struct stat& st, FolderStanding standing);

// Where the folder open as `fd` is mounted: statx's mount id, which tells a bind mount from
// the folder it shows (both have one device). False when the kernel does not say.
// Async-signal-safe (the system call itself).
bool mount_of(int fd, std::uint64_t& mount) noexcept;

// What a chase starts from: the folder its path is resolved in, where the program's own
// folders begin in that path, and how the road that opened the folder found it.
struct ChaseStart {
  int dir = AT_FDCWD;                 // a descriptor, or AT_FDCWD for a path
  std::size_t own_from = kNoOwnPart;  // own_part_offset of the path
  FolderReach reach;                  // nothing is known of the working folder
};

// Follows a path as the kernel would, but judging by the folder rule every folder it uses
// (before it looks at, makes or follows anything in it; the last one too) and every link
// (its owner: its folder judged already), before the link is read; with Make::Yes, folders
// missing on the way are made (for their owner alone) in folders that pass. The folders
// from the offset `own_from` of the path on are the program's own: each must be a folder
// of this user, and is narrowed to its owner as it is entered; where the user's own link
// stands at one of their names, the folder it leads to must be this user's and is used as
// the user left it, and the program's own folders go on below it. What is left is the
// folder that holds the last name and that name, which was no link when it was looked at
// (the caller opens it without following one, so a link put there since is refused); for
// ChaseEnd::Folder, the folder itself and ".". A link within the program's own folders must
// be this user's (root's links are followed only on the way there), and what the chase
// cannot open at one of their names is refused as another user's when it is not this
// user's, as what it can open is.
//
// Where the chase passes a folder that no other user may enter (closed_to_others), it
// counts how far below that folder it is: ".." climbs back, and a link's absolute target
// starts again from the root, unclosed. Nobody else reaches what lies below, so a folder
// there that others may write is not theirs to change (judge_folder's `below_closed`).
// That holds on the closing folder's mount alone: a folder on another mount (a bind
// mount, on the same file system or not) may be reached by a path of its own, so there
// the closed part ends; the folder is judged by its own bits, and may close what lies
// below itself.
// System calls on fixed buffers only: the crash writers use it at a signal.
class LinkChase {
 public:
  LinkChase() noexcept = default;
  LinkChase(ChaseVisit visit, void* context) noexcept : visit_(visit), visit_context_(context) {}

  // Resolves `name` from `start`: a single name, or a path, each link on which is judged
  // (a link at one of the program's folders on the way is no less one that someone else
  // may have put there). False with errno set; refusal() then tells what was refused at a
  // name (a link, or what is no folder at one of the program's folders' names), fault()
  // whether the folder where it stopped failed. Each run starts afresh, as a new chase
  // would: the folder an earlier run ended in is closed, unless this run starts from it
  // (start.dir is folder()).
  bool run(const ChaseStart& start, const char* name, ChaseEnd end = ChaseEnd::Name, Make make = Make::No) noexcept;

  int folder() const noexcept { return owned_ ? owned_.get() : dir_; }
  const char* name() const noexcept { return name_; }
  // Whether a link was followed on the way.
  bool followed() const noexcept { return followed_; }
  FileRefusal refusal() const noexcept { return refusal_; }
  // Whether what was refused is a link at the path's last name: name() in folder().
  bool refused_at_end() const noexcept { return refused_at_end_; }
  // Why the folder where the chase stopped (folder()) fails the folder rule.
  FolderFault fault() const noexcept { return fault_; }
  // How the chase found folder(), for a road that goes on from it.
  FolderReach reach() const noexcept { return FolderReach{closed_, closed_mount_, inside_here_, own_here_}; }

 private:
  bool fail(int error) noexcept;
  bool refuse(FileRefusal why, int error) noexcept;
  bool enter(int at, const char* folder, int extra_flags) noexcept;
  bool enter_root() noexcept;
  bool enter_own(const char* part, bool narrow) noexcept;
  void stepped(const char* part, std::size_t length, bool own, bool inside) noexcept;
  bool judge_here() noexcept;
  bool make_folder(const char* part) noexcept;
  bool walk(std::size_t at) noexcept;
  bool splice(const char* part, std::size_t next, bool own_link) noexcept;

  char path_[PATH_MAX];
  char link_[PATH_MAX];
  UniqueFd owned_;
  int dir_ = AT_FDCWD;
  ChaseEnd end_ = ChaseEnd::Name;
  Make make_ = Make::No;
  std::size_t own_ = kNoOwnPart;
  std::size_t linked_ = kNoOwnPart;
  int closed_ = kNotClosed;
  std::uint64_t closed_mount_ = 0;
  bool own_here_ = false;
  bool inside_here_ = false;
  ChaseVisit visit_ = nullptr;
  void* visit_context_ = nullptr;
  struct stat here_ {};
  const char* name_ = nullptr;
  bool judged_ = false;
  bool followed_ = false;
  bool refused_at_end_ = false;
  FileRefusal refusal_ = FileRefusal::None;
  FolderFault fault_ = FolderFault::None;
};

}  // namespace tamri::platform
