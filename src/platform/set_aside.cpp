// Moving aside what is refused at the program's own names.
#include "platform/set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

#include "core/expected.h"
#include "platform/kept_texts.h"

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

// The errors of moves aside that failed: each names what is in the way, so the category
// keeps their texts. Past its bound a text is no longer kept, and the error says only that
// nothing moved.
constexpr std::size_t kMaxNotMovedTexts = 256;

class NotMovedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "not moved aside"; }
  std::string message(int value) const override {
    return texts_.text_of(value).value_or("refused, and not moved aside");
  }

  int value_of(std::string text) const {
    const int code = texts_.code_of(std::move(text));
    return code != 0 ? code : static_cast<int>(kMaxNotMovedTexts + 1);
  }

 private:
  KeptTexts texts_{kMaxNotMovedTexts};
};

const NotMovedCategory& not_moved_category() {
  static const NotMovedCategory category;
  return category;
}

// What stands at a name, as a text says it: "another user's folder", "root's file", "a FIFO".
std::string what_is(const struct stat& st) {
  const mode_t type = st.st_mode & S_IFMT;
  const char* kind = type == S_IFDIR   ? "folder"
                     : type == S_IFREG ? "file"
                     : type == S_IFLNK ? "link"
                     : type == S_IFIFO ? "FIFO"
                     : type == S_IFSOCK ? "socket"
                                        : "device";
  if (st.st_uid == ::geteuid()) return std::string("a ") + kind;
  return std::string(st.st_uid == 0 ? "root's " : "another user's ") + kind;
}

// Whether a rename failed for what stands at its new name (rename(2)).
bool blocked_by_target(int error) {
  return error == ENOTEMPTY || error == EEXIST || error == EISDIR || error == ENOTDIR || error == EBUSY;
}

// Moves what was refused at `name` aside and tells `on_moved`; succeeds when the name may
// be opened again. The user's own link stays where it is, whatever it leads to: the
// caller's refusal stands. Another start of the program may have moved the refused thing a
// moment before, and made its own file or folder there: that one, this user's, stays too
// (a folder of the user's at a file's name is theirs to move).
expected<void, std::error_code> clear_name(const OpenedFolder& folder, std::string_view name,
                                           const std::error_code& refusal, const OnMovedAside& on_moved,
                                           Expected expected) {
  const std::string aside = aside_name(name);
  struct stat st {};
  if (::fstatat(folder.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(refusal);
  }
  if (users_own_link_at(folder, name)) return unexpected(refusal);
  const bool own = st.st_uid == ::geteuid();
  if (own && (S_ISDIR(st.st_mode) || (expected == Expected::File && S_ISREG(st.st_mode)))) return {};
  return move_aside_and_tell(folder, name, aside, refusal, on_moved);
}

}  // namespace

std::string aside_name(std::string_view name) { return std::string(name) + ".bad"; }

bool users_own_link_at(const OpenedFolder& folder, std::string_view name) {
  struct stat st {};
  // Root's links are trusted on the way to the program's folders, not in them.
  return ::fstatat(folder.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
         st.st_uid == ::geteuid();
}

namespace {

// The error of a move aside that `failure` stopped: it says why, and names what stands in
// the way, for the user to take it away (the program may not: it is not the program's).
std::error_code not_moved(const OpenedFolder& folder, std::string_view aside, const std::error_code& refusal,
                          const std::error_code& failure) {
  std::string text = refusal.message() + ", and not moved aside";
  // In the way: what rename(2) stops at, or what the program may not take in a folder of
  // the user's (move_into_place's refusal).
  const bool in_way = failure.category() == std::generic_category() ? blocked_by_target(failure.value())
                                                                     : refusal_of(failure) != FileRefusal::None;
  struct stat st {};
  if (in_way && ::fstatat(folder.fd(), std::string(aside).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    text += ": " + (folder / aside).string() + " is in the way (" + what_is(st) + ")";
  else
    text += " to " + (folder / aside).string();
  text += ": " + failure.message();
  const auto& category = not_moved_category();
  return std::error_code(category.value_of(std::move(text)), category);
}

}  // namespace

expected<void, std::error_code> move_aside(const OpenedFolder& folder, std::string_view name, std::string_view aside,
                                           const std::error_code& refusal) {
  // A rename moves the name itself: a link goes as a link. In a folder of the user's it
  // goes over nothing, or over what the program may take there: never over what another
  // user keeps at the kept name, were it what an earlier save moved aside.
  auto moved = folder.move_into_place(name, aside);
  if (moved || moved.error() == std::errc::no_such_file_or_directory) return moved;
  return unexpected(not_moved(folder, aside, refusal, moved.error()));
}

expected<void, std::error_code> move_aside_and_tell(const OpenedFolder& folder, std::string_view name,
                                                    std::string_view aside, const std::error_code& refusal,
                                                    const OnMovedAside& on_moved) {
  if (auto moved = move_aside(folder, name, aside, refusal); !moved) {
    if (moved.error() == std::errc::no_such_file_or_directory) return {};
    return moved;
  }
  folder.sync();
  if (on_moved) on_moved(MovedAside{folder / name, folder / aside, refusal});
  return {};
}

expected<UniqueFd, std::error_code> open_or_create_moving_aside(const OpenedFolder& folder, std::string_view name,
                                                                int flags, const OnMovedAside& on_moved) {
  auto opened = folder.open_or_create(name, flags);
  if (opened || !refused(opened.error())) return opened;
  TAMRI_TRY(clear_name(folder, name, opened.error(), on_moved, Expected::File));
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
  return clear_name(folder, name, refusal, on_moved, Expected::File);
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
  TAMRI_TRY(clear_name(parent, own.filename().string(), opened.error(), on_moved, Expected::Folder));
  return open_private_folder(folder, root, make);
}

}  // namespace tamri::platform
