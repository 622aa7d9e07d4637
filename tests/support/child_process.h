// A program that a test starts (a private bus, a mocked daemon, a sound server, a
// simulator) and that never outlives the test.
//
// It runs in a process group of its own, which the test's end (stop(), the destructor)
// ends whole: SIGTERM, then SIGKILL after a grace. Should the test process die without
// getting there (a crash, std::_Exit in a death test's child, a SIGKILL at CTest's time
// limit), the kernel kills the program as well (PR_SET_PDEATHSIG): nothing the test
// started is left running under init. That kill follows the thread that started the
// program, so start it from a thread that lives as long as it should (the test's main
// thread: a fixture, SetUpTestSuite), never from a short-lived one.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tamri::test {

struct ChildOptions {
  static constexpr int kInherit = -1;
  static constexpr int kNull = -2;
  // "NAME=value" entries set on top of this process's environment.
  std::vector<std::string> env;
  // What the program's standard streams are: a descriptor of this process (it is
  // duplicated), kInherit or kNull.
  int in = kNull;
  int out = kInherit;
  int err = kInherit;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (looked up on PATH when it names no folder). pid() is 0 when it
  // could not be started.
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {}) { start(argv, options); }
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // Whether the program still runs (an ended one is collected).
  bool running() {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }

  // Waits up to `limit` for the program to end by itself; true when it has.
  bool wait_for_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Ends the program and everything in its process group: SIGTERM, SIGKILL after
  // `grace`. Collects the program; a second call does nothing.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
    if (pid_ <= 0) return;
    ::killpg(pid_, SIGTERM);
    if (!wait_for_end(grace)) ::killpg(pid_, SIGKILL);
    // The program is a zombie now (or about to be), so its group id cannot have been
    // taken by another: what it started and left behind goes too.
    ::killpg(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

 private:
  static std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= folders.size();) {
      const auto colon = std::min(folders.find(':', at), folders.size());
      const std::filesystem::path candidate = std::filesystem::path(folders.substr(at, colon - at)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      at = colon + 1;
    }
    return name;
  }

  void start(const std::vector<std::string>& args, const ChildOptions& options) {
    if (args.empty()) return;
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    const std::string program = find_program(args[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      for (const auto& mine : options.env)
        replaced |= entry.substr(0, entry.find('=') + 1) == std::string_view(mine).substr(0, mine.find('=') + 1);
      if (!replaced) env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), options.env.begin(), options.env.end());
    std::vector<char*> argv, envp;
    std::vector<std::string> arg_text(args);
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test ended before the line above
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      auto stream = [&](int fd, int target) {
        if (fd == ChildOptions::kNull) fd = null;
        if (fd >= 0) ::dup2(fd, target);
      };
      stream(options.in, 0);
      stream(options.out, 1);
      stream(options.err, 2);
      // None of the test's other descriptors (pipes of other programs among them).
      ::syscall(SYS_close_range, 3u, ~0u, 0u);
      // Signals the test process blocks or ignores are the program's own business.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (child < 0) return;
    ::setpgid(child, child);  // no window in which a stop() would miss the group
    pid_ = child;
  }

  pid_t pid_ = 0;
};

}  // namespace tamri::test
