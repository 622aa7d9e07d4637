// Moving aside what is refused at the program's own names.
#include "platform/set_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/expected.h"

namespace tamri::platform {
namespace fs = std::filesystem;

namespace {

bool refused(const std::error_code& error) { return refusal_of(error) != FileRefusal::None; }

// A path without a trailing separator, so that its last name is its filename().
fs::path trimmed(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// What the program expects at a name: one of its files, or one of its folders.
enum class Expected : bool { File, Folder };

// Moves what was refused at `name` aside and tells `on_moved`; true when the name may be
// opened again. The user's own link stays where it is, whatever it leads to: the caller's
// refusal stands. Another start of the program may have moved the refused thing a moment
// before, and made its own file or folder there: that one, this user's, stays too (a
// folder of the user's at a file's name is theirs to move).
bool clear_name(const OpenedFolder& folder, std::string_view name, const std::error_code& refusal,
                const OnMovedAside& on_moved, Expected expected) {
  const std::string aside = aside_name(name);
  struct stat st {};
  if (::fstatat(folder.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (users_own_link_at(folder, name)) return false;
  const bool own = st.st_uid == ::geteuid();
  if (own && (S_ISDIR(st.st_mode) || (expected == Expected::File && S_ISREG(st.st_mode)))) return true;
  if (auto moved = move_aside(folder, name, aside); !moved) return moved.error() == std::errc::no_such_file_or_directory;
  if (on_moved) on_moved(MovedAside{folder / name, folder / aside, refusal});
  return true;
}

}  // namespace

std::string aside_name(std::string_view name) { return std::string(name) + ".bad"; }

bool users_own_link_at(const OpenedFolder& folder, std::string_view name) {
  struct stat st {};
  // Root's links are trusted on the way to the program's folders, not in them.
  return ::fstatat(folder.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
         st.st_uid == ::geteuid();
}

expected<void, std::error_code> move_aside(const OpenedFolder& folder, std::string_view name, std::string_view aside) {
  // A rename moves the name itself: a link goes as a link.
  return folder.rename(name, aside);
}

expected<UniqueFd, std::error_code> open_or_create_moving_aside(const OpenedFolder& folder, std::string_view name,
                                                                int flags, const OnMovedAside& on_moved) {
  auto opened = folder.open_or_create(name, flags);
  if (opened || !refused(opened.error())) return opened;
  if (!clear_name(folder, name, opened.error(), on_moved, Expected::File)) return opened;
  return folder.open_or_create(name, flags);
}

expected<void, std::error_code> clear_socket_name(const OpenedFolder& folder, std::string_view name,
                                                  const OnMovedAside& on_moved) {
  const std::string text(name);
  struct stat st {};
  if (::fstatat(folder.fd(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  const bool own = st.st_uid == ::geteuid();
  if (own && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) return folder.remove(name);
  // The user's own link and folder are theirs to move.
  if (own)
    return unexpected(S_ISLNK(st.st_mode) ? refusal_error(FileRefusal::Link)
                                          : std::make_error_code(std::errc::is_a_directory));
  const std::error_code refusal = refusal_error(S_ISLNK(st.st_mode) ? FileRefusal::Link : FileRefusal::NotOwn);
  if (!clear_name(folder, name, refusal, on_moved, Expected::File)) return unexpected(refusal);
  return {};
}

expected<OpenedFolder, std::error_code> open_private_folder_moving_aside(const fs::path& folder, const fs::path& root,
                                                                         Make make, const OnMovedAside& on_moved) {
  auto opened = open_private_folder(folder, root, make);
  const fs::path own = trimmed(folder);
  if (opened || !refused(opened.error()) || own == trimmed(root) || !own.has_filename()) return opened;
  // The refusal may lie at any name from root down: the folders above are mended first.
  const OpenedFolder parent = TAMRI_TRY(open_private_folder_moving_aside(own.parent_path(), root, make, on_moved));
  opened = open_private_folder(folder, root, make);
  if (opened || !refused(opened.error())) return opened;
  // The folder that holds it opens: what is refused is what stands at the folder's name.
  if (!clear_name(parent, own.filename().string(), opened.error(), on_moved, Expected::Folder)) return opened;
  return open_private_folder(folder, root, make);
}

}  // namespace tamri::platform
