// Single instance: the first start listens, a later one hands over and ends, and a
// socket left by a dead program does not block the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "shell/single_instance.h"
#include "support/scratch.h"
#include "support/time_scale.h"
#include "support/unprivileged.h"

namespace tamri::shell {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tamri-si-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(SingleInstanceTest, SecondStartHandsArgumentsAndFolderToTheFirst) {
  std::unique_ptr<SingleInstance> first;
  auto role = SingleInstance::claim(dir, {}, &first);
  ASSERT_TRUE(role);
  ASSERT_EQ(*role, SingleInstance::Role::Primary);

  std::unique_ptr<SingleInstance> second;
  auto again = SingleInstance::claim(dir, {{"--flag", "file name"}, "/home/u"}, &second);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, SingleInstance::Role::HandedOver);
  EXPECT_FALSE(second);

  std::vector<HandOver> seen;
  first->service([&](HandOver h) { seen.push_back(std::move(h)); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cwd, "/home/u");
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--flag", "file name"}));
}

TEST_F(SingleInstanceTest, ASilentPeerNeverHoldsUpTheRunningInstance) {
  // The silent peer's time must outlast the look at it and the next start's hand-over,
  // however slow a busy machine makes them.
  const auto read_timeout = test::scaled(std::chrono::milliseconds(1000));
  std::unique_ptr<SingleInstance> first;
  ASSERT_EQ(SingleInstance::claim(dir, {}, &first, {read_timeout, 64 * 1024}).value(), SingleInstance::Role::Primary);
  // A client connects and then neither writes nor closes.
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "instance.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::vector<HandOver> seen;
  auto record = [&](HandOver h) { seen.push_back(std::move(h)); };
  const auto start = std::chrono::steady_clock::now();
  first->service(record);
  EXPECT_LT(std::chrono::steady_clock::now() - start, read_timeout) << "waited for the silent peer";
  EXPECT_TRUE(first->peers_waiting());
  EXPECT_TRUE(seen.empty());

  // Meanwhile another start hands over in full.
  std::unique_ptr<SingleInstance> second;
  ASSERT_EQ(SingleInstance::claim(dir, {{"x"}, "/w"}, &second).value(), SingleInstance::Role::HandedOver);
  first->service(record);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args, std::vector<std::string>{"x"});

  // Once its time is up the silent one is let go.
  const auto give_up = start + read_timeout + test::scaled(std::chrono::seconds(5));
  while (first->peers_waiting() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first->service(record);
  }
  EXPECT_FALSE(first->peers_waiting());
  EXPECT_EQ(seen.size(), 2u);
  ::close(silent);
}

TEST_F(SingleInstanceTest, AStaleSocketIsTakenOver) {
  // A program that died leaves its socket file behind; its lock went with it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<SingleInstance> first;
    auto role = SingleInstance::claim(dir, {}, &first);
    ::_exit(role && *role == SingleInstance::Role::Primary ? 0 : 1);  // no clean-up
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(std::filesystem::exists(dir / "instance.sock"));
  std::unique_ptr<SingleInstance> next;
  EXPECT_EQ(SingleInstance::claim(dir, {}, &next).value(), SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, AHolderThatNeverListensEndsTheStartAllTheSame) {
  // The lock is held, but no socket answers: the start does not run a second instance.
  std::unique_ptr<SingleInstance> first;
  ASSERT_EQ(SingleInstance::claim(dir, {}, &first).value(), SingleInstance::Role::Primary);
  ASSERT_EQ(::unlink((dir / "instance.sock").c_str()), 0);
  std::unique_ptr<SingleInstance> second;
  SingleInstanceOptions quick;
  quick.reach_timeout = test::scaled(std::chrono::milliseconds(20));
  EXPECT_EQ(SingleInstance::claim(dir, {}, &second, quick).value(), SingleInstance::Role::Unanswered);
  EXPECT_FALSE(second);
}

TEST_F(SingleInstanceTest, AfterReleaseTheNextStartRunsItself) {
  std::unique_ptr<SingleInstance> first;
  ASSERT_EQ(SingleInstance::claim(dir, {}, &first).value(), SingleInstance::Role::Primary);
  first->release();
  std::unique_ptr<SingleInstance> next;
  EXPECT_EQ(SingleInstance::claim(dir, {}, &next).value(), SingleInstance::Role::Primary);
}

// An instance on its way out (its loop ended, its window and tasks still going) takes no
// hand-over it would never serve: a start then waits for the lock, and runs once the
// instance has gone, rather than handing over to it and showing nothing.
TEST_F(SingleInstanceTest, AStartWhileTheInstanceEndsWaitsForItAndRunsItself) {
  std::unique_ptr<SingleInstance> first;
  ASSERT_EQ(SingleInstance::claim(dir, {}, &first).value(), SingleInstance::Role::Primary);
  first->stop_listening();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "instance.sock")));
  std::jthread ending([&] {
    std::this_thread::sleep_for(test::scaled(std::chrono::milliseconds(50)));
    first.reset();
  });
  std::unique_ptr<SingleInstance> next;
  SingleInstanceOptions patient;
  patient.reach_timeout = test::scaled(std::chrono::milliseconds(5000));
  EXPECT_EQ(SingleInstance::claim(dir, {}, &next, patient).value(), SingleInstance::Role::Primary);
  ending.join();
  EXPECT_TRUE(next);
}

// What root left at the lock's and the socket's names while the folder was open to
// others, and the user may not open (a file, a folder, each for root alone), is moved
// aside too, and the lock and the socket made in their places: run as a user who is not
// root.
TEST_F(SingleInstanceTest, WhatTheUserMayNotOpenAtTheLocksAndTheSocketsNamesIsMovedAside) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "only root can leave what the user may not open";
  const fs::path lock = dir / "instance.lock", socket = dir / "instance.sock";
  ASSERT_EQ(::chown(dir.c_str(), test::kNobody, test::kNobody), 0);
  std::FILE* f = std::fopen(lock.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  ::chmod(lock.c_str(), 0600);
  ASSERT_TRUE(fs::create_directory(socket));
  ::chmod(socket.c_str(), 0700);
  const std::string wrong = test::run_unprivileged([&] {
    std::vector<platform::MovedAside> moved;
    SingleInstanceOptions options;
    options.on_moved_aside = [&](const platform::MovedAside& m) { moved.push_back(m); };
    std::unique_ptr<SingleInstance> first;
    auto role = SingleInstance::claim(dir, {}, &first, options);
    if (!role) return "the claim: " + role.error();
    std::string found;
    if (*role != SingleInstance::Role::Primary) found += "not the first\n";
    if (moved.size() != 2) found += "moved aside: " + std::to_string(moved.size()) + "\n";
    auto type = [](const fs::path& path) { return fs::symlink_status(path).type(); };
    if (type(lock) != fs::file_type::regular || type(dir / "instance.lock.bad") != fs::file_type::regular)
      found += "the lock and root's file\n";
    if (type(socket) != fs::file_type::socket || type(dir / "instance.sock.bad") != fs::file_type::directory)
      found += "the socket and root's folder\n";
    return found;
  });
  EXPECT_EQ(wrong, "");
}

// Something at the lock's name that the program may not use (another user's link, left
// while the folder was open to others; a FIFO) is moved aside, and the lock made in its
// place: else every start would run without the single instance. (The user's own link
// stays: set_aside_test.)
TEST_F(SingleInstanceTest, WhatIsRefusedAtTheLocksNameIsMovedAside) {
  namespace fs = std::filesystem;
  const fs::path lock = dir / "instance.lock", aside = dir / "instance.lock.bad", theirs = dir / "theirs";
  std::FILE* f = std::fopen(theirs.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("theirs", f);
  std::fclose(f);
  struct Leftover {
    const char* what;
    std::function<void()> make;
    fs::file_type type;
  };
  std::vector<Leftover> leftovers = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, fs::file_type::fifo},
  };
  if (::geteuid() == 0)
    leftovers.push_back({"another user's link",
                         [&] {
                           fs::create_symlink(theirs, lock);
                           ASSERT_EQ(::lchown(lock.c_str(), 65534, 65534), 0);
                         },
                         fs::file_type::symlink});
  for (const auto& leftover : leftovers) {
    SCOPED_TRACE(leftover.what);
    fs::remove(lock);
    fs::remove(aside);
    leftover.make();
    std::vector<platform::MovedAside> moved;
    SingleInstanceOptions options;
    options.on_moved_aside = [&](const platform::MovedAside& m) { moved.push_back(m); };
    std::unique_ptr<SingleInstance> first, second;
    ASSERT_EQ(SingleInstance::claim(dir, {}, &first, options).value(), SingleInstance::Role::Primary);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].from, lock);
    EXPECT_EQ(moved[0].to, aside);
    EXPECT_EQ(fs::symlink_status(lock).type(), fs::file_type::regular);
    EXPECT_EQ(fs::symlink_status(aside).type(), leftover.type);
    // The lock is one: the next start hands over.
    EXPECT_EQ(SingleInstance::claim(dir, {{"x"}, "/"}, &second, options).value(), SingleInstance::Role::HandedOver);
    EXPECT_EQ(moved.size(), 1u);
  }
  std::FILE* in = std::fopen(theirs.c_str(), "r");
  ASSERT_TRUE(in);
  char text[16] = {};
  std::fgets(text, sizeof text, in);
  std::fclose(in);
  EXPECT_STREQ(text, "theirs");
}

// Two starts at the same moment, many times over: each a forked process that waits on
// one pipe with the other, so that closing it releases both together. Exactly one may
// become the running instance each time; it stays up until both have answered.
TEST_F(SingleInstanceTest, SimultaneousStartsGiveExactlyOnePrimary) {
  constexpr int kRounds = 300;
  int both_primary = 0, neither = 0, failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto folder = dir / std::to_string(round);
    std::filesystem::create_directory(folder);
    int go[2], done[2], roles[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(roles), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        ::close(done[1]);
        ::close(roles[0]);
        char byte;
        (void)::read(go[0], &byte, 1);  // returns when the parent closes its end
        std::unique_ptr<SingleInstance> instance;
        auto role = SingleInstance::claim(folder, {{"x"}, "/"}, &instance);
        const char answer = !role ? 'e' : *role == SingleInstance::Role::Primary ? 'p' : 'h';
        (void)::write(roles[1], &answer, 1);
        (void)::read(done[0], &byte, 1);  // the primary holds on until both answered
        instance.reset();
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(done[0]);
    ::close(roles[1]);
    ::close(go[1]);  // both go
    char answers[2] = {0, 0};
    for (char& a : answers) ASSERT_EQ(::read(roles[0], &a, 1), 1);
    ::close(done[1]);
    ::close(roles[0]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    const int primaries = (answers[0] == 'p') + (answers[1] == 'p');
    both_primary += primaries == 2;
    neither += primaries == 0;
    failed += answers[0] == 'e' || answers[1] == 'e';
  }
  EXPECT_EQ(both_primary, 0) << "rounds with two running instances";
  EXPECT_EQ(neither, 0) << "rounds without a running instance";
  EXPECT_EQ(failed, 0) << "rounds with a failed claim";
}

// The socket of a program that still runs is never removed by another start, and one
// that ends removes only its own socket.
TEST_F(SingleInstanceTest, ReleaseRemovesOnlyItsOwnSocket) {
  std::unique_ptr<SingleInstance> first;
  ASSERT_EQ(SingleInstance::claim(dir, {}, &first).value(), SingleInstance::Role::Primary);
  // Something else put a socket of its own at the path meanwhile.
  ASSERT_EQ(::unlink((dir / "instance.sock").c_str()), 0);
  int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "instance.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  first->release();
  EXPECT_TRUE(std::filesystem::exists(dir / "instance.sock"));
  ::close(other);
}

// The variables instance_folder() reads, set for one test and restored after it.
class FolderVariables {
 public:
  FolderVariables() {
    for (const char* name : kNames)
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
  }
  ~FolderVariables() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void set(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }
  void unset(const char* name) { ::unsetenv(name); }

 private:
  static constexpr const char* kNames[] = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(SingleInstanceTest, FolderIsPrivateToTheUser) {
  FolderVariables variables;
  ::chmod(dir.c_str(), 0700);
  variables.set("XDG_RUNTIME_DIR", dir);
  variables.set("XDG_CACHE_HOME", dir / "cache");
  auto folder = instance_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir / "com.tamri.desktop");
  EXPECT_EQ(test::mode_of(*folder), 0700u);

  // A folder of this user's that is open to others is closed before it is used.
  ::chmod(folder->c_str(), 0755);
  EXPECT_EQ(instance_folder().value(), *folder);
  EXPECT_EQ(test::mode_of(*folder), 0700u);
}

// Without a runtime folder of the session (unset, or one that others may enter), the lock
// and the socket go to the user's own cache folder, the same at every start: never to a
// shared folder such as /tmp, where another user could take the name first. A link in
// the folder's place is used only when it is the user's own.
TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheUsersCacheFolderServes) {
  FolderVariables variables;
  variables.set("XDG_CACHE_HOME", dir / "cache");
  std::filesystem::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  for (const char* runtime : {"", "open"}) {
    if (*runtime)
      variables.set("XDG_RUNTIME_DIR", dir / runtime);
    else
      variables.unset("XDG_RUNTIME_DIR");
    auto folder = instance_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, dir / "cache/com.tamri.desktop") << runtime;
    EXPECT_EQ(test::mode_of(*folder), 0700u);
  }
  // It works as a single instance's folder from one start to the next.
  std::unique_ptr<SingleInstance> first, second;
  ASSERT_EQ(SingleInstance::claim(instance_folder().value(), {}, &first).value(), SingleInstance::Role::Primary);
  ASSERT_EQ(SingleInstance::claim(instance_folder().value(), {{"x"}, "/"}, &second).value(),
            SingleInstance::Role::HandedOver);
  first.reset();

  // Without XDG_CACHE_HOME, the cache folder in the home folder.
  variables.unset("XDG_CACHE_HOME");
  variables.set("HOME", dir / "home");
  EXPECT_EQ(instance_folder().value(), dir / "home/.cache/com.tamri.desktop");

  // A link in the folder's place that someone else may have made (it lies in a folder
  // that others may write and reach) leads nowhere; the user's own is followed, and the
  // folder it leads to is the user's, left as they set it.
  for (const auto& reachable : {dir, dir / "home"}) ::chmod(reachable.c_str(), 0755);
  std::filesystem::remove_all(dir / "home/.cache/com.tamri.desktop");
  std::filesystem::create_symlink(dir / "open", dir / "home/.cache/com.tamri.desktop");
  ::chmod((dir / "home/.cache").c_str(), 0777);
  EXPECT_FALSE(instance_folder());
  EXPECT_EQ(test::mode_of(dir / "open"), 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "open"));
  ::chmod((dir / "home/.cache").c_str(), 0755);
  EXPECT_EQ(instance_folder().value(), dir / "home/.cache/com.tamri.desktop");
  EXPECT_EQ(test::mode_of(dir / "open"), 0755u);
}

}  // namespace
}  // namespace tamri::shell
