// A private PulseAudio server for tests: its own runtime folder, anonymous access on a
// socket there, null sinks loaded on demand, and PULSE_SERVER pointing at it while the
// fixture lives. The server ends with the fixture, or with the test process however it
// ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/scratch.h"
#include "support/time_scale.h"

namespace tamri::test {

class PulseServer {
 public:
  PulseServer() {
    socket_ = (dir_ / "native").string();
    const std::string protocol = "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";
    ChildOptions own_folder;
    own_folder.env = {"XDG_RUNTIME_DIR=" + dir_.path().string(), "HOME=" + dir_.path().string()};
    own_folder.err = ChildOptions::kNull;
    server_ = ChildProcess({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                            "--disable-shm=yes", "-L", protocol},
                           own_folder);
    ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    const auto give_up = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (!ready_ && server_.running() && std::chrono::steady_clock::now() < give_up) {
      ready_ = run("pactl info >/dev/null 2>&1");
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PulseServer() {
    ::unsetenv("PULSE_SERVER");
    server_.stop();
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ready() const { return ready_; }
  // The server's own folder, where its socket is.
  const std::filesystem::path& folder() const { return dir_.path(); }
  // The server's process, to stop (SIGSTOP) as a server that hangs.
  pid_t pid() const { return server_.pid(); }

  // Loads a null sink; its module index, or -1.
  int add_null_sink(const std::string& name) {
    const std::string out = output("pactl load-module module-null-sink sink_name=" + name);
    return out.empty() ? -1 : std::atoi(out.c_str());
  }
  bool unload(int module) { return run("pactl unload-module " + std::to_string(module)); }
  bool set_default(const std::string& sink) { return run("pactl set-default-sink " + sink); }
  // `pactl` output of a command.
  std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
      std::array<char, 256> buffer{};
      while (std::fgets(buffer.data(), buffer.size(), pipe)) text += buffer.data();
      ::pclose(pipe);
    }
    return text;
  }

 private:
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

  ScratchDir dir_;
  std::string socket_;
  ChildProcess server_;
  bool ready_ = false;
};

}  // namespace tamri::test
