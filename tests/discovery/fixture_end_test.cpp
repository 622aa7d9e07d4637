// A test process that owns the fake bluetoothd and a private sound server and is killed
// outright (as CTest does at a time limit, or a crash would) leaves none of their programs
// running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "audio/pulse_server.h"
#include "bluez_mock.h"
#include "support/eventually.h"
#include "support/scratch.h"

extern char** environ;

namespace tamri::test {
namespace {

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Still running: present and not a zombie waiting to be collected.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

constexpr const char* kReportVariable = "TAMRI_FIXTURE_OWNER_REPORT";

TEST(FixtureEnd, ProgramsEndWithAKilledTestProcess) {
  ScratchDir scratch;  // the fixtures' folders too, which the killed process cannot remove
  const auto report = scratch / "report";
  // The test process that owns the fixtures: this program again, started afresh (GDBus
  // does not survive a fork), running only the test below.
  std::vector<std::string> args{"fixture-owner", "--gtest_filter=FixtureEnd.DISABLED_OwnsFixturesUntilKilled",
                                "--gtest_also_run_disabled_tests"};
  std::string report_setting(kReportVariable);
  report_setting += '=';
  report_setting += report.string();
  std::vector<std::string> env{std::move(report_setting), "TMPDIR=" + scratch.path().string()};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(owner, 0);
  const bool reported = eventually([&] { return std::filesystem::exists(report); }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(10));
  const auto programs = children_of(owner);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  ASSERT_TRUE(reported) << "the fixtures' owner did not report";
  ASSERT_EQ(read_file(report), "ready") << "the fixtures did not come up";
  // The bus, the mocked bluetoothd and the sound server at least.
  EXPECT_GE(programs.size(), 3u);
  for (pid_t pid : programs) {
    EXPECT_TRUE(eventually([&] { return !running(pid); }, std::chrono::seconds(10), std::chrono::milliseconds(10)))
        << "process " << pid << " outlived the test process";
    if (running(pid)) ::kill(pid, SIGKILL);  // not left to the next run
  }
}

// Run only by the test above, in a process of its own: starts the fixtures, which are
// never destroyed, says so, and waits to be killed.
TEST(FixtureEnd, DISABLED_OwnsFixturesUntilKilled) {
  const char* report = std::getenv(kReportVariable);
  if (!report) GTEST_SKIP() << "started by FixtureEnd.ProgramsEndWithAKilledTestProcess";
  auto* bluez = new BluezMock();
  auto* pulse = new PulseServer();
  const std::string partial = std::string(report) + ".partial";
  write_file(partial, bluez->ready() && pulse->ready() ? "ready" : "not ready");
  std::filesystem::rename(partial, report);
  for (;;) ::pause();
}

}  // namespace
}  // namespace tamri::test
