// The program's folders and files hold what the user would not show every account on
// the machine (device names, addresses and serial numbers in the logs, the pairing PIN
// in the settings, crash reports): they are made for their owner alone, whatever the
// umask, and what an earlier version left open to others is narrowed when the program
// opens it again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "core/expected.h"

namespace tamri::platform {

inline constexpr ::mode_t kPrivateFolderMode = 0700;
inline constexpr ::mode_t kPrivateFileMode = 0600;

// Makes `folder` and every missing folder above it, each for its owner alone (0700);
// `folder` itself, when it was there already, is narrowed as by narrow_to_owner.
expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder);

// Takes from a file or folder this user owns whatever it grants the group and others;
// nothing happens when it is absent, owned by someone else or private already.
void narrow_to_owner(const std::filesystem::path& path);
void narrow_to_owner(int fd);

// ::open for a file of the program's own: created 0600, and an existing one that others
// may read is narrowed to its owner. The descriptor, or -1 with errno set.
int open_private_file(const std::filesystem::path& path, int flags);

}  // namespace tamri::platform
