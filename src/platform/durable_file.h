// Files that a save replaces whole and that must survive a crash and a hand edit: read
// whole, written and flushed, moved into place with their folder flushed, and an
// existing file that does not read as its store expects kept beside it before it goes.
// The program's own files are reached as private_files.h says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/expected.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"

namespace tamri::platform {

enum class ReadOutcome : std::uint8_t {
  Absent,   // no such file (or no such folder)
  Read,
  Failed,   // it could not be opened or read (a folder, no access, an I/O error)
  Refused,  // it is there but no store file: a link, not a regular file, another user's,
            // or larger than the bound
};

// Whose file a reader opens.
enum class FileOwner : std::uint8_t {
  Program,  // the program's own: through no link at its name but the user's own, only when
            // this user owns it
  User,     // one of the user's that the program only reads (user-dirs.dirs): reached
            // as the program's are, only when this user or root owns it, left as it is
  Anyone,   // one the system provides (the installed resources): links followed,
            // whoever owns it
};

// Opens a file for reading, links followed, only when it is a regular file: a FIFO, a
// socket or a device that took a file's name must neither block the opener nor feed it
// without end. The descriptor, or the error (refused_file_error for such a file). For
// files that are not the program's own (FileOwner::Anyone).
expected<int, std::error_code> open_regular_file(const std::filesystem::path& path);

// The error of a file that is not a regular one ("not a regular file").
std::error_code refused_file_error();
// The error of a file longer than its reader's bound ("larger than its kind of file may be").
std::error_code oversized_file_error();

// The whole file into `bytes`, when it is a regular file of at most `max_bytes` bytes
// (and, for the program's own, reached as private_files.h says, the folders from `root`
// down to the file's, or the file's alone, narrowed as the program's own); never more
// than that is read, however the file grows meanwhile.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& bytes,
                            std::error_code& error, FileOwner owner = FileOwner::Program,
                            const std::filesystem::path& root = {});
// The same for the file `name` of an open folder of the program's.
ReadOutcome read_whole_file(const OpenedFolder& folder, std::string_view name, std::size_t max_bytes,
                            std::string& bytes, std::error_code& error);

// Flushes the folder, so that a rename or a new name in it survives a crash.
void sync_folder(const std::filesystem::path& folder);

// What a read-modify-write of a store found at its name, read through the folder it then
// saves in (read_whole_file): `outcome`, its `error`, the `bytes` read and whether they
// read as the store (`readable`).
struct StoreRead {
  ReadOutcome outcome = ReadOutcome::Absent;
  std::error_code error;
  std::string bytes;
  bool readable = false;
};

// Whether a save may go on from `read`: a file that is not there, one that was read, or
// something at the name that is no store file of this user at all (another user's link,
// file or folder, not a regular file, more than its reader reads), which holds nothing the
// save could carry over. A file there that could not be read (no access, an I/O error) or
// that lies under a folder the folder rule refuses (the user's own link at the name leads
// there) may hold everything the save would carry over: the read's error, and nothing is
// written.
expected<void, std::error_code> save_may_replace(const StoreRead& read);

// Whom keep_before_save tells what it kept at `bad`, once it is there, for their warnings.
struct KeptNotices {
  // The user's own store file that does not read as the store (a hand edit gone wrong):
  // its bytes copied (false), or, too long to be read, the file itself moved (true).
  std::function<void(bool moved)> unreadable;
  // What stood at the name and was no store file of the user's at all (another user's or
  // root's file, link or folder, a FIFO, a folder where the file belongs), or what someone
  // else left where the user's own link at the name leads: a leftover, moved unread, with
  // why it was refused.
  OnMovedAside leftover;
};

// Before a save that save_may_replace allows replaces `name` in `folder`: bytes read that
// do not read as the store are copied, flushed, to `bad` (replacing an earlier copy, never
// through a link at that name); whatever stands at the name that is no store file is moved
// to `bad` as it is, unread (move_aside, set_aside.h), but for the user's own link, which
// stays. Where that link leads, what is not the user's (another user's or root's file,
// link or folder) was left at the program's file by someone else: it is moved aside beside
// itself, unread, as aside_name() names it (an earlier leftover there replaced, never a
// file of the user's), a leftover told as the others are, and the save goes there through
// the link; anything else there (the user's own FIFO, a file too long to read) and a
// refusal on the way stay the error. `told` hears of each once it is done. Fails when the
// save may not go on or what is there cannot be kept (move_aside's error names what is in
// the way): the save must then replace nothing.
expected<void, std::error_code> keep_before_save(const OpenedFolder& folder, std::string_view name,
                                                 const StoreRead& read, std::string_view bad,
                                                 const KeptNotices& told);

// Before a save that carries nothing over and keeps nothing of what it replaces (the
// cached manifest, written whole from what was fetched) replaces `name` in `folder`: a file
// of the user's there is left for the save to replace, unread, and so is what the save's
// own steps cannot replace (the user's own folder: the save answers why); what stands there
// and is no file of the user's at all is moved aside as keep_before_save moves it (to
// `bad`; where the user's own link at the name leads, beside itself), `on_moved` told.
// Fails when that cannot be moved (move_aside's error names what is in the way) or the
// user's own link there leads where the folder rule refuses: the save must then write
// nothing.
expected<void, std::error_code> make_way_for_save(const OpenedFolder& folder, std::string_view name,
                                                  std::string_view bad, const OnMovedAside& on_moved);

// The same for a save that carries nothing over (the preset list, written whole): reads
// `name` (at most `max_bytes`) and keeps it as keep_before_save does, `readable` telling
// whether its bytes read as the store.
expected<void, std::error_code> keep_unreadable_file(const OpenedFolder& folder, std::string_view name,
                                                     std::size_t max_bytes, std::string_view bad,
                                                     const std::function<bool(const std::string&)>& readable,
                                                     const KeptNotices& told);

}  // namespace tamri::platform
