// What stands at one of the program's own names, in one of its own folders, and is no
// file or folder the program may use (another user's link, file or folder, a FIFO, a
// socket, a file where a folder belongs): moved aside as it is, so that the program has
// its name back. The user's own link is never moved: it stays as the user made it, and
// where it leads somewhere the folder rule refuses, the refusal is the caller's answer. Those
// folders are the user's alone now, so whatever is refused in them was left there while
// an earlier version left them open to others (or put there by the user): left in place
// it would keep the program from its file for good (no log for the whole run, no single
// instance), and deleted the user could not see what it was.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/expected.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"

namespace tamri::platform {

// The name what stood at `name` is kept under: `name` + ".bad".
std::string aside_name(std::string_view name);

// Whether what is at `name` in `folder` (one of the program's own folders) is the user's
// own link: never moved aside, whatever it leads to. Root's is a leftover there as another
// user's is.
bool users_own_link_at(const OpenedFolder& folder, std::string_view name);

// Moves what is at `name` in `folder`, refused there for `refusal`, to `aside`, as it is:
// nothing of it is read, and a link is moved, never what it leads to. In one of the
// program's own folders an earlier one at `aside` is replaced; in a folder of the user's
// (where the user's link leads) only what the program may take there is (the user's own
// file: OpenedFolder::may_take), and anything else at `aside` is in the way. When it
// cannot be moved, the error says so after the refusal and names what is in the way at
// `aside`: "<refusal>, and not moved aside: <aside> is in the way (<what>): <why>", or,
// with nothing in the way, "<refusal>, and not moved aside to <aside>: <why>". When
// nothing is at `name` any more, the error is ENOENT's.
expected<void, std::error_code> move_aside(const OpenedFolder& folder, std::string_view name, std::string_view aside,
                                           const std::error_code& refusal);

// What was moved aside: where it stood, where it went and why it was refused.
struct MovedAside {
  std::filesystem::path from;
  std::filesystem::path to;
  std::error_code refusal;
};
using OnMovedAside = std::function<void(const MovedAside&)>;

// The one way every opener and save makes way at its name: move_aside, the folder flushed
// so that the move outlives a crash, and `on_moved` told once it is done. What has gone
// from `name` meanwhile (another start of the program moved it, or its owner took it
// away) is out of the way as well: done, with nothing to tell. Otherwise move_aside's
// error, which names what is in the way.
expected<void, std::error_code> move_aside_and_tell(const OpenedFolder& folder, std::string_view name,
                                                    std::string_view aside, const std::error_code& refusal,
                                                    const OnMovedAside& on_moved);

// OpenedFolder::open_or_create, where what is refused at the name (refusal_of: another
// user's file, folder, FIFO or socket among them, whether the user may open it or not)
// is moved to aside_name(name), `on_moved` told, and the file opened once more. Where it is
// the user's own link, the refusal is the error; where it cannot be moved, move_aside's.
expected<UniqueFd, std::error_code> open_or_create_moving_aside(const OpenedFolder& folder, std::string_view name,
                                                                int flags, const OnMovedAside& on_moved);

// Makes way at `name` in `folder` for a socket the program binds there: what an earlier
// start of the user's left (a socket, a file) is removed; what is another user's (or
// root's) is moved to aside_name(name) as open_or_create_moving_aside moves it, `on_moved`
// told (move_aside's error when it cannot be). The user's own link and folder stay: the
// error says why.
expected<void, std::error_code> clear_socket_name(const OpenedFolder& folder, std::string_view name,
                                                  const OnMovedAside& on_moved);

// open_private_folder, where what is refused at a name below `root` (within the
// program's own folders; never at root or above it, in the user's) is moved aside in
// the folder that holds it, `on_moved` told, and the folder opened once more: anything
// there but a folder of the user's or the user's own link (move_aside's error when it
// cannot be moved).
expected<OpenedFolder, std::error_code> open_private_folder_moving_aside(const std::filesystem::path& folder,
                                                                         const std::filesystem::path& root, Make make,
                                                                         const OnMovedAside& on_moved);

}  // namespace tamri::platform
