// Who else may write the folders on the way to the program's files: read from the user
// and group databases and the folders' access lists, for the start's warning alone.
#include "platform/folder_shares.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/private_files.h"

namespace tamri::platform {
namespace fs = std::filesystem;

namespace {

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

std::string group_name(::gid_t gid) {
  struct group group {};
  std::vector<char> buffer;
  if (look_up(::getgrgid_r, gid, group, buffer)) return group.gr_name;
  return "group " + std::to_string(gid);
}

std::string user_name(::uid_t uid) {
  struct passwd user {};
  std::vector<char> buffer;
  if (look_up(::getpwuid_r, uid, user, buffer)) return user.pw_name;
  return "user " + std::to_string(uid);
}

// Who the folder's access list lets write: its owning group, and the users and groups of
// its other entries but the user, root and `own_group`, by name (none of them past the
// mask). False when it has none that could be read: the mode's group bits then tell.
bool writers_by_access_list(const char* path, ::gid_t folder_group, std::optional<::gid_t> own_group,
                            bool& group_writes, std::vector<std::string>& listed) {
  acl_t acl = ::acl_get_file(path, ACL_TYPE_ACCESS);
  if (!acl) return false;
  bool mask_writes = true, group_object_writes = false, read = true;
  std::vector<std::string> names;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    const int got = ::acl_get_entry(acl, which, &entry);
    if (got <= 0) {
      read = got == 0;
      break;
    }
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t permissions = nullptr;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permissions) != 0) {
      read = false;
      break;
    }
    const bool writes = ::acl_get_perm(permissions, ACL_WRITE) == 1;
    if (tag == ACL_MASK) {
      mask_writes = writes;
    } else if (tag == ACL_GROUP_OBJ) {
      group_object_writes = writes;
    } else if ((tag == ACL_USER || tag == ACL_GROUP) && writes) {
      void* qualifier = ::acl_get_qualifier(entry);
      if (!qualifier) {
        read = false;
        break;
      }
      if (tag == ACL_USER) {
        const ::uid_t uid = *static_cast<::uid_t*>(qualifier);
        if (uid != ::geteuid() && uid != 0) names.push_back(user_name(uid));
      } else {
        const ::gid_t gid = *static_cast<::gid_t*>(qualifier);
        if (own_group != gid) names.push_back(group_name(gid));
      }
      ::acl_free(qualifier);
    }
  }
  ::acl_free(acl);
  if (!read) return false;
  group_writes = group_object_writes && mask_writes && own_group != folder_group;
  if (mask_writes) listed = std::move(names);
  return true;
}

}  // namespace

bool is_private_group(const GroupFacts& facts) {
  if (facts.group_name != facts.account_name || facts.primary_of_another) return false;
  for (const auto& member : facts.members)
    if (member != facts.account_name) return false;
  return true;
}

std::optional<::gid_t> private_group() {
  const ::uid_t uid = ::geteuid();
  struct passwd user {};
  std::vector<char> user_buffer;
  if (!look_up(::getpwuid_r, uid, user, user_buffer)) return std::nullopt;
  GroupFacts facts;
  facts.account_name = user.pw_name;
  facts.account_group = user.pw_gid;
  struct group group {};
  std::vector<char> group_buffer;
  if (!look_up(::getgrgid_r, facts.account_group, group, group_buffer)) return std::nullopt;
  facts.group_name = group.gr_name;
  for (char** member = group.gr_mem; member && *member; ++member) facts.members.emplace_back(*member);
  ::setpwent();
  while (const struct passwd* other = ::getpwent())
    if (other->pw_gid == facts.account_group && other->pw_uid != uid) facts.primary_of_another = true;
  ::endpwent();
  if (!is_private_group(facts)) return std::nullopt;
  return facts.account_group;
}

std::string other_writers(const fs::path& path, const struct stat& st, std::optional<::gid_t> own_group) {
  if ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & S_IWOTH) != 0) return {};
  bool group_writes = false;
  std::vector<std::string> listed;
  if (!writers_by_access_list(path.c_str(), st.st_gid, own_group, group_writes, listed))
    group_writes = (st.st_mode & S_IWGRP) != 0 && own_group != st.st_gid;
  std::vector<std::string> names;
  if (group_writes) names.push_back(group_name(st.st_gid));
  for (auto& name : listed)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  // "a", "a and b", "a, b and c".
  std::string writers;
  for (std::size_t i = 0; i < names.size(); ++i)
    writers += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return writers;
}

std::vector<SharedFolder> shared_folders(const std::vector<ProgramFolder>& own_folders,
                                         const std::vector<fs::path>& user_folders) {
  const std::optional<::gid_t> own_group = private_group();
  std::vector<SharedFolder> shared;
  std::set<std::pair<::dev_t, ::ino_t>> seen;
  const FolderVisit note = [&](const fs::path& path, const struct stat& st, int fd, FolderStanding standing) {
    // The program's own folders are narrowed to their owner by every road that opens
    // them, and nobody else reaches what lies below a folder no other user may enter.
    if (standing.own || standing.below_closed || !seen.insert({st.st_dev, st.st_ino}).second) return;
    // Its access list read through the descriptor: the path may lead elsewhere by now.
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    if (std::string writers = other_writers(through, st, own_group); !writers.empty())
      shared.push_back(SharedFolder{path, std::move(writers)});
  };
  auto walk = [&](const fs::path& folder, const fs::path& root) { (void)visit_path(folder, root, note); };
  for (const auto& own : own_folders) {
    walk(own.folder, own.root);
    // The user's own links at the files in it (a dotfile manager's) lead into folders of
    // the user's, which are shared as those the user's link at a folder's name leads to.
    auto opened = open_private_folder(own.folder, own.root, Make::No);
    if (!opened) continue;
    auto entries = opened->entries();
    if (!entries) continue;
    for (const auto& entry : *entries)
      if (S_ISLNK(entry.st.st_mode)) (void)opened->visit_link(entry.name, note);
  }
  for (const auto& folder : user_folders) walk(folder, {});
  return shared;
}

}  // namespace tamri::platform
