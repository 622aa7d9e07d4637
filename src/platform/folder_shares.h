// The folders on the way to the program's files that the user shares with others for
// writing: through a group that is not the user's own, or through an access list. The
// folder rule (private_files.h) uses them as any other: a share is the user's choice, or
// their administrator's, and a member of the group may change what is there whatever
// this program does. The start says so once for each, as GnuPG warns of unsafe
// permissions on its folder and goes on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamri::platform {

// A folder that others may write, and who: the name of its group and of each user and
// group its access list lets write ("a", "a and b", "a, b and c").
struct SharedFolder {
  std::filesystem::path folder;
  std::string writers;
};

// The facts of a group that tell whether it is an account's own: user-private-group
// systems (Debian's among them) make one for each account, named as the account, with no
// other member.
struct GroupFacts {
  std::string account_name;
  ::gid_t account_group = 0;         // the account's primary group
  std::string group_name;            // that group's name
  std::vector<std::string> members;  // the members the group lists
  bool primary_of_another = false;   // another account found has it as its primary group
};

// Whether the account's primary group is its private one: named as the account, listing
// no member but the account, and no other account's primary group. The name counts
// because a directory service that does not enumerate its accounts hides the others that
// share a group: a group named as the user is theirs.
bool is_private_group(const GroupFacts& facts);

// This user's private group, read from the user and group databases; none when the
// primary group is shared.
std::optional<::gid_t> private_group();

// Who besides the user may write the folder described by `st` and reached at `path` (its
// access list read from there), by name: its group, when that is not `own_group`, and the
// users and groups of its access list's entries but the user, root and `own_group`, each
// as far as the mask lets them; empty when nobody. A folder everyone may write is the path
// rule's to judge, and a sticky one keeps what is the user's: neither is said here.
std::string other_writers(const std::filesystem::path& path, const struct stat& st,
                          std::optional<::gid_t> own_group);

// One of the program's folders and where its own folders begin (open_private_folder).
struct ProgramFolder {
  std::filesystem::path folder;
  std::filesystem::path root;
};

// The shared folders on the way to each of `own_folders` and `user_folders` (judged with
// themselves), and to where the user's own links at the files in `own_folders` lead, each
// once, in the order they are met: the program's own folders, which are narrowed to the
// user anyway, left out (a folder the user's own link at one of their names or at a file's
// leads to is the user's, and counts), and so are the folders below one that no other
// user may enter.
std::vector<SharedFolder> shared_folders(const std::vector<ProgramFolder>& own_folders,
                                         const std::vector<std::filesystem::path>& user_folders);

}  // namespace tamri::platform
