// Runs test code as a user who owns none of the test's files and may not override
// their permissions. A test run by an ordinary user runs it as that user; run as root
// (who may write anywhere), it runs on a thread of its own whose file-system user and
// group are "nobody": setfsuid changes the calling thread only, and a file-system user
// other than root drops root's rights over file permissions for it.
#pragma once

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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

}  // namespace tamri::test
