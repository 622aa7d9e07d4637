// Runs test code as a user who owns none of the test's files and may not override
// their permissions (and, in a process of its own, as a user who is not root at all). A
// test run by an ordinary user runs it as that user; run as root (who may write
// anywhere), it runs on a thread of its own whose file-system user and group are
// "nobody": setfsuid changes the calling thread only, and a file-system user other than
// root drops root's rights over file permissions for it.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace tamri::test {

inline constexpr unsigned kNobody = 65534;

template <class F>
std::invoke_result_t<F&> as_unprivileged(F fn) {
  if (::geteuid() != 0) return fn();
  std::optional<std::invoke_result_t<F&>> result;
  std::thread thread([&] {
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
    // Each call answers the identity before it: asking to change to an impossible one
    // (-1) reads the current one.
    if (::setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(kNobody))
      ADD_FAILURE() << "the thread could not take the file-system identity of nobody";
    result.emplace(fn());
  });
  thread.join();
  return std::move(*result);
}

// Opens a test's folder to every user, as root's own folders are to such a user.
inline void open_to_all(const std::filesystem::path& folder) {
  std::filesystem::permissions(folder, std::filesystem::perms::all);
}

// Runs `body` in a child process whose every user and group id is nobody's, with no
// supplementary group, for code that judges what it meets by the process's own user
// (geteuid), which a file-system identity leaves as root; `as_root`, when given, runs in
// the child before root is dropped (a mount of the child's own). Root only. Answers what
// `as_root` or `body` returned (what it found wrong; empty when nothing), or why the child
// did not run them to their end.
inline std::string run_unprivileged(const std::function<std::string()>& body,
                                    const std::function<std::string()>& as_root = {}) {
  int ends[2];
  if (::pipe(ends) != 0) return std::string("pipe: ") + std::strerror(errno);
  const ::pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(ends[0]);
    std::string found = as_root ? as_root() : std::string();
    if (!found.empty()) {
      // Root's part went wrong: the body has nothing to try.
    } else if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
               ::setresuid(kNobody, kNobody, kNobody) != 0) {
      found = std::string("dropping root: ") + std::strerror(errno);
    } else {
      try {
        found = body();
      } catch (const std::exception& e) {
        found = std::string("threw: ") + e.what();
      }
    }
    for (std::size_t at = 0; at < found.size();) {
      const ::ssize_t n = ::write(ends[1], found.data() + at, found.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string found;
  char buffer[4096];
  for (::ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    found.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) found += "the child ended with status " + std::to_string(status);
  return found;
}

// The start of what private_mounts() answers when the system lets this process have no
// mounts of its own (a container without the right to mount): a test then has nothing to
// try.
inline constexpr std::string_view kNoPrivateMounts = "no mounts of its own: ";

// Gives the calling process mounts of its own: a private mount namespace from which no
// mount propagates back, so that what a test mounts there is gone with the process. Root
// only, in a child (run_unprivileged's `as_root`). Answers what went wrong, or nothing.
inline std::string private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string(kNoPrivateMounts) + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string(kNoPrivateMounts) + std::strerror(errno);
  return {};
}

}  // namespace tamri::test
