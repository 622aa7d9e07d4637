// The simulated headset as a program of its own, so that a test in any language can play
// the headset for the real application: it listens on a Unix stream socket (a new
// connection replaces the old one), answers from a profile given as JSON, and takes
// one JSON control line at a time on standard input:
//   {"cmd":"override","word":2561,"reply_payload":[1,5]}     also "error_status", "no_reply",
//                                                            "delay_ms", "drop_link", "times"
//   {"cmd":"drop"}                                          drops the current link
//   {"cmd":"notify","word":16768,"payload":[1]}            sends a notification
//   {"cmd":"log"}                                           prints the received frames as JSON
//   {"cmd":"refusals"}                                      prints {"refusals":[...]}: what the headset
//                                                           did not take from the host, and why
//   {"cmd":"upgrade","image_file":PATH,"request_size":N,...}   scripts the firmware update's side:
//        "validation_polls", "validation_delay_ms", "reboot_ms", "no_return", "not_ready",
//        "warnings":[codes], "ignore_abort", "faults":[{"step","kind","code","times"}]
//   {"cmd":"upgrade_record"}                                prints what the update did as JSON
//   {"cmd":"quit"}
// Each line is answered with one line on standard output ("ok", the log, or an error).
// Usage: tamri-sim-headset --socket PATH [--profile FILE]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "sim/sim_headset.h"
#include "sim/sim_profile_json.h"

namespace {

using nlohmann::json;
using tamri::sim::Bytes;

Bytes bytes_of(const json& value) {
  Bytes out;
  if (value.is_array())
    for (const auto& b : value) out.push_back(b.get<std::uint8_t>());
  return out;
}

tamri::sim::Override read_override(const json& j) {
  tamri::sim::Override o;
  if (j.contains("reply_payload")) o.reply_payload = bytes_of(j["reply_payload"]);
  if (j.contains("error_status")) o.error_status = j["error_status"].get<std::uint8_t>();
  if (j.contains("no_reply")) o.no_reply = j["no_reply"].get<bool>();
  if (j.contains("drop_link")) o.drop_link = j["drop_link"].get<bool>();
  if (j.contains("delay_ms")) o.delay = std::chrono::milliseconds(j["delay_ms"].get<int>());
  if (j.contains("times")) o.times = j["times"].get<int>();
  return o;
}

json frame_log(const tamri::sim::SimHeadset& sim) {
  json out = json::array();
  for (const auto& p : sim.received())
    out.push_back({{"vendor", p.vendor}, {"command", p.command}, {"payload", p.payload}});
  return out;
}

int listen_on(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::copy(path.begin(), path.end(), addr.sun_path);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  json profile = json::object();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--socket") {
      socket_path = argv[i + 1];
    } else if (key == "--profile") {
      std::ifstream in(argv[i + 1]);
      profile = json::parse(in, nullptr, false);
      if (profile.is_discarded()) {
        std::fprintf(stderr, "the profile is not JSON\n");
        return 2;
      }
    }
  }
  if (socket_path.empty()) {
    std::fprintf(stderr, "usage: tamri-sim-headset --socket PATH [--profile FILE]\n");
    return 2;
  }
  int first_listener = listen_on(socket_path);
  if (first_listener < 0) {
    std::perror("listen");
    return 1;
  }
  tamri::runtime::Runtime runtime;
  auto sim = std::make_shared<tamri::sim::SimHeadset>(runtime.executor(), tamri::sim::read_headset_profile(profile));
  // A thread of its own hands each new connection to the headset. While the headset is
  // off or rebooting there is no listener at all, so connects are refused as they would
  // be by a headset that is not there. The thread never owns the headset (which outlives
  // it) and is stopped and joined on every way out of here.
  std::jthread acceptor([listener = first_listener, headset = sim.get(), socket_path](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      if (headset->refusing_connects()) {
        if (listener >= 0) {
          ::close(listener);
          ::unlink(socket_path.c_str());
          listener = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (listener < 0 && (listener = listen_on(socket_path)) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) headset->attach_accepted_socket(fd);
    }
    if (listener >= 0) ::close(listener);
  });
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    const json control = json::parse(line, nullptr, false);
    if (!control.is_object() || !control.contains("cmd")) {
      std::cout << json{{"error", "not a control line"}}.dump() << std::endl;
      continue;
    }
    const std::string cmd = control["cmd"].get<std::string>();
    try {
      if (cmd == "override") {
        sim->override_command(control["word"].get<std::uint16_t>(), read_override(control));
      } else if (cmd == "drop") {
        sim->drop_link();
      } else if (cmd == "notify") {
        sim->notify(tamri::sim::gaia(control["word"].get<std::uint16_t>(), bytes_of(control.value("payload", json()))));
      } else if (cmd == "log") {
        std::cout << frame_log(*sim).dump() << std::endl;
        continue;
      } else if (cmd == "refusals") {
        std::cout << json{{"refusals", sim->refusals()}}.dump() << std::endl;
        continue;
      } else if (cmd == "upgrade") {
        sim->script_upgrade(tamri::sim::read_upgrade_script(control));
      } else if (cmd == "upgrade_record") {
        std::cout << tamri::sim::upgrade_record_json(sim->upgrade_record()).dump() << std::endl;
        continue;
      } else if (cmd == "quit") {
        break;
      } else {
        std::cout << json{{"error", "unknown command " + cmd}}.dump() << std::endl;
        continue;
      }
      std::cout << "ok" << std::endl;
    } catch (const json::exception& e) {
      std::cout << json{{"error", e.what()}}.dump() << std::endl;
    }
  }
  acceptor.request_stop();
  acceptor.join();
  ::unlink(socket_path.c_str());
  runtime.stop();
  return 0;
}
