// Refusing the calling process every new thread, as a system at its per-user process limit
// does (RLIMIT_NPROC): for a test's child process only (a death test's statement), since
// what it changes lasts for the process. Root is never held to that limit, so a child run
// by root first becomes a user of its own, one that has no account and no other process.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tamri::test {

// Whether a process run by root that becomes a user of its own may become root again (to
// stop what it started as root at the end).
enum class SavedRoot : bool { Drop, Keep };

// From now on the system refuses this process a new thread ("Resource temporarily
// unavailable"). `keep`: a folder of the test's that the process goes on using; a process
// that becomes a user of its own gives it, and everything in it, to that user first.
// False when it could not be arranged.
inline bool refuse_new_threads(const std::filesystem::path& keep = {}, SavedRoot saved = SavedRoot::Drop) {
  if (::geteuid() == 0) {
    // Far above any account's id, and different for every process.
    const auto own = static_cast<uid_t>(3'000'000'000u - static_cast<unsigned>(::getpid()));
    if (!keep.empty()) {
      std::error_code error;
      if (::lchown(keep.c_str(), own, own) != 0) return false;
      for (auto it = std::filesystem::recursive_directory_iterator(keep, error);
           !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (::lchown(it->path().c_str(), own, own) != 0) return false;
      if (error) return false;
    }
    const auto kept = saved == SavedRoot::Keep ? 0 : own;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(own, own, kept) != 0 || ::setresuid(own, own, kept) != 0)
      return false;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = 0;
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// Lifts refuse_new_threads (up to the limit the process had before).
inline bool allow_new_threads() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

}  // namespace tamri::test
