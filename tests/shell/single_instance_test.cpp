// Single instance: the first start listens, a later one hands over and ends, and a
// socket left by a dead program does not block the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "shell/single_instance.h"
#include "support/time_scale.h"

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
  const auto read_timeout = test::scaled(std::chrono::milliseconds(500));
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
  quick.reach_timeout = std::chrono::milliseconds(20);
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

TEST_F(SingleInstanceTest, FolderIsPrivateToTheUser) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  ::chmod(dir.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  auto folder = instance_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir / "com.tamri.desktop");
  struct stat st{};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder open to others is not used.
  ::chmod(folder->c_str(), 0755);
  auto refused = instance_folder();
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(!refused || *refused != *folder);
}

}  // namespace
}  // namespace tamri::shell
