// The simulated dongle as a separate program serving a test-seam HID folder, so that
// any test can play the dongle from outside the program under test.
//   tamri-sim-dongle <folder> [shared|separate] [serial]
// It writes <folder>/<node>.json and listens on <folder>/<node>.sock (one node per
// collection, or one shared node), prints "ready", then takes one JSON command per line
// on standard input and answers one JSON line on standard output:
//   {"cmd":"script","opcode":16,"status":1,"payload":"hex","silent":false,"delay_ms":0,"events":"none"}
//   {"cmd":"status_event","in_progress":false,"pairing":true,"codec":3}  ("pairing" and "codec",
//        the codec byte of the STATUS record, optional)
//   {"cmd":"requests"}  -> {"requests":[{"opcode":1,"request_id":1,"payload":""}]}
//   {"cmd":"state"}     -> {"mode":0,"transport_policy":3,"pairing":false,"mic_mute":false}
//   {"cmd":"update_profile","reboot_ms":150,"new_major":3,"new_minor":8,"new_patch":0,
//    "fault_step":"sync","fault":"silence"}
//        (a fault at one step of the update: "status", "sync", "start", "data_request" (the
//        first), "validation", "reboot" or "commit"; "silence" leaves its request unanswered,
//        "unplug" unplugs)
//   {"cmd":"version","major":3,"minor":7}  (the dongle's version, in its version reply and its
//        information record alike)
//   {"cmd":"update_record"} -> {"image":"hex","data_ok":true,"committed":true,"reboots":1,"last_seen":true}
//   {"cmd":"refusals"}  -> {"refusals":["feature report 3: data byte 0 is 0x02, not 0x01"]}: the
//        reports of the update and control collections the dongle did not take, and why
//   {"cmd":"headset","profile":{...},"route":1}  a simulated headset behind the tunnel (the
//        profile as tamri-sim-headset reads it; route 1 Classic or 2 LE); the dongle's
//        information record then offers the tunnel to hosts that read it afterwards
//   {"cmd":"headset_upgrade","image_file":PATH,...}  scripts that headset's side of a firmware
//        update (the keys tamri-sim-headset's "upgrade" line takes)
//   {"cmd":"headset_upgrade_record"} -> what that update did, as tamri-sim-headset's
//        "upgrade_record" answers it ({"committed_whole":true,"reboots":1,...})
//   {"cmd":"headset_refusals"} -> {"refusals":[...]}: what that headset did not take
//   {"cmd":"headset_link","up":false}  that headset's link to the dongle goes (an open
//        session sees its link down; the dongle offers no target and opens no session to
//        it, and reports its peer disconnected in a STATUS event) until "up" is true again
//        (the peer connected again in another STATUS event)
//   {"cmd":"target","route":2,"upgrade":false}  the tunnel's TARGET page from now on: the
//        route to the headset (1 Classic, 2 LE) and whether it lets the host update it
//   {"cmd":"tunnel"}    -> {"open":1,"close":0,"begin":0,"end":0,"stream_v2":0,"batch":0,
//                           "data_reports":12,"violations":[]}
//   {"cmd":"tunnel_faults","done_result":1,"silent_batch_begins":0,"no_stream_after_next_reboot":true}
//        how the tunnel fails a headset update's stream from now on (each key optional; an
//        absent key clears its fault): the result of every BATCH_DONE, batch BEGINs left
//        unanswered, and STREAM_V2 refused once the headset behind has rebooted again
//   {"cmd":"unplug"}    (closes every connection and removes the files)
//   {"cmd":"quit"}
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dongle-hid/enumerate.h"
#include "runtime/runtime.h"
#include "sim/sim_dongle.h"
#include "sim/sim_headset.h"
#include "sim/sim_profile_json.h"
#include "sim/sim_tunnel.h"

namespace fs = std::filesystem;
using tamri::sim::Bytes;

namespace {

std::string to_hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct SeamNode {
  std::string name;
  std::vector<std::uint16_t> usages;
  Bytes descriptor;
  int listener = -1;
  std::vector<int> connections;
};

class SeamServer {
 public:
  SeamServer(fs::path folder, std::shared_ptr<tamri::sim::SimDongle> dongle, bool shared)
      : folder_(std::move(folder)), dongle_(std::move(dongle)) {
    struct C {
      std::uint16_t usage;
      Bytes descriptor;
    };
    std::vector<C> collections{{tamri::dongle_hid::kUpdateUsage, dongle_->update_collection()}};
    if (auto c = dongle_->control_collection()) collections.push_back({tamri::dongle_hid::kControlUsage, *c});
    if (auto t = dongle_->tunnel_collection()) collections.push_back({tamri::dongle_hid::kTunnelUsage, *t});
    const std::string base = "dongle" + std::to_string(::getpid());
    if (shared) {
      SeamNode node{base, {}, {}, -1, {}};
      for (auto& c : collections) {
        node.usages.push_back(c.usage);
        node.descriptor.insert(node.descriptor.end(), c.descriptor.begin(), c.descriptor.end());
      }
      nodes_.push_back(std::move(node));
    } else {
      for (auto& c : collections) nodes_.push_back(SeamNode{base + "-" + std::to_string(c.usage), {c.usage}, c.descriptor, -1, {}});
    }
  }

  // Its thread is joined, and the dongle no longer calls into it, on every way out.
  ~SeamServer() { stop(); }
  SeamServer(const SeamServer&) = delete;
  SeamServer& operator=(const SeamServer&) = delete;

  bool start() {
    if (!listen_all()) return false;
    dongle_->attach([this](Bytes report) { deliver(report); }, [this] { unplug(); });
    dongle_->set_replug([this] { replug(); });
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  // Back after a reboot: the files and sockets anew.
  void replug() {
    std::lock_guard lock(mutex_);
    if (!unplugged_) return;
    for (auto& node : nodes_) {
      ::close(node.listener);
      node.listener = -1;
    }
    if (!listen_all()) return;
    unplugged_ = false;
    dongle_->attach([this](Bytes report) { deliver(report); }, [this] { unplug(); });
  }

  bool listen_all() {
    for (auto& node : nodes_) {
      const auto sock = (folder_ / (node.name + ".sock")).string();
      ::unlink(sock.c_str());
      node.listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, sock.c_str(), sizeof address.sun_path - 1);
      if (::bind(node.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(node.listener, 8) != 0)
        return false;
      nlohmann::json j = {{"vendor_id", tamri::dongle_hid::kDongleVendorId},
                          {"product_id", tamri::dongle_hid::kDongleProductId},
                          {"interface_number", 0},
                          {"report_descriptor", to_hex(node.descriptor)}};
      if (dongle_->options().serial) j["serial_number"] = *dongle_->options().serial;
      if (dongle_->options().product) j["product_string"] = *dongle_->options().product;
      // Written under a temporary name so a lister never reads half a file.
      const auto json = folder_ / (node.name + ".json");
      std::ofstream(json.string() + ".tmp") << j.dump();
      fs::rename(json.string() + ".tmp", json);
    }
    return true;
  }

  void unplug() {
    std::lock_guard lock(mutex_);
    if (unplugged_) return;
    unplugged_ = true;
    for (auto& node : nodes_) {
      fs::remove(folder_ / (node.name + ".json"));
      fs::remove(folder_ / (node.name + ".sock"));
      for (int fd : node.connections) ::close(fd);
      node.connections.clear();
    }
  }

  // The dongle's scheduler calls this server (raw): once detach returns it no longer does.
  void stop() {
    dongle_->set_replug(nullptr);
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    dongle_->detach();
    unplug();
    for (auto& node : nodes_)
      if (node.listener >= 0) {
        ::close(node.listener);
        node.listener = -1;
      }
  }

 private:
  void deliver(const Bytes& report) {
    if (report.empty()) return;
    const std::uint16_t usage = report[0] == 0x22 ? 4 : report[0] == 0x24 ? 5 : 1;
    std::lock_guard lock(mutex_);
    for (auto& node : nodes_) {
      if (node.usages.size() == 1 && node.usages[0] != usage) continue;
      for (int fd : node.connections) (void)::send(fd, report.data(), report.size(), MSG_NOSIGNAL);
    }
  }

  // Accepts connections and reads host reports, polling every socket.
  void serve() {
    while (!stopping_) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(mutex_);
        if (!unplugged_)
          for (auto& node : nodes_) {
            fds.push_back({node.listener, POLLIN, 0});
            for (int fd : node.connections) fds.push_back({fd, POLLIN, 0});
          }
      }
      if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (auto& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        std::lock_guard lock(mutex_);
        if (unplugged_) break;
        for (auto& node : nodes_) {
          if (p.fd == node.listener) {
            const int fd = ::accept4(node.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
              node.connections.push_back(fd);
              if (std::find(node.usages.begin(), node.usages.end(), tamri::dongle_hid::kUpdateUsage) != node.usages.end())
                for (const auto& stale : dongle_->stale_reports_on_open())
                  (void)::send(fd, stale.data(), stale.size(), MSG_NOSIGNAL);
            }
          }
          auto it = std::find(node.connections.begin(), node.connections.end(), p.fd);
          if (it == node.connections.end()) continue;
          Bytes buffer(512);
          const ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n <= 0) {
            ::close(p.fd);
            node.connections.erase(it);
            continue;
          }
          buffer.resize(static_cast<std::size_t>(n));
          // The dongle only schedules its answers here; its scheduler delivers them.
          dongle_->on_host_report(buffer);
        }
      }
    }
  }

  fs::path folder_;
  std::shared_ptr<tamri::sim::SimDongle> dongle_;
  std::vector<SeamNode> nodes_;
  std::mutex mutex_;
  bool unplugged_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tamri-sim-dongle <folder> [shared|separate] [serial]\n";
    return 2;
  }
  const bool shared = argc < 3 || std::string(argv[2]) != "separate";
  tamri::sim::SimDongleOptions options;
  if (argc >= 4) options.serial = argv[3];
  auto dongle = tamri::sim::SimDongle::create(options);
  SeamServer server(argv[1], dongle, shared);
  if (!server.start()) {
    std::cerr << "cannot serve the folder\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  // The headset behind the tunnel, once a control line asks for one; its GAIA side runs here.
  tamri::runtime::Runtime runtime;
  std::shared_ptr<tamri::sim::SimHeadset> headset;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      std::cout << R"({"error":"bad command"})" << std::endl;
      continue;
    }
    const std::string cmd = j.value("cmd", "");
    nlohmann::json answer = {{"ok", true}};
    // A line with a value of the wrong type or an unknown name is answered, not fatal.
    try {
      if (cmd == "script") {
        tamri::sim::SimReply reply;
        if (j.contains("status")) reply.status = j["status"].get<std::uint8_t>();
        if (j.contains("payload")) reply.payload = from_hex(j["payload"].get<std::string>());
        reply.silent = j.value("silent", false);
        reply.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
        reply.unplug = j.value("unplug", false);
        if (j.value("events", "default") == "none") reply.after = std::vector<tamri::sim::Emit>{};
        dongle->script(j["opcode"].get<std::uint8_t>(), std::move(reply));
      } else if (cmd == "status_event") {
        const bool in_progress = j.value("in_progress", false);
        std::optional<bool> pairing;
        if (j.contains("pairing")) pairing = j["pairing"].get<bool>();
        std::optional<std::uint8_t> codec;
        if (j.contains("codec")) codec = j["codec"].get<std::uint8_t>();
        dongle->emit_status([in_progress, pairing, codec](auto& s) {
          s.command_in_progress = in_progress;
          if (codec) {
            s.codec = *codec;
            s.flags |= 1U << 5;  // the codec byte is valid
          }
          if (!pairing) return;
          // The pairing activity (bit 3) is valid once the dongle reports it (flag bit 14).
          s.flags |= 1U << 14;
          s.activity = static_cast<std::uint16_t>(*pairing ? s.activity | (1U << 3) : s.activity & ~(1U << 3));
        });
      } else if (cmd == "state") {
        const auto status = dongle->status();
        answer = {{"mode", status.mode},
                  {"transport_policy", status.transport_policy},
                  {"pairing", ((status.flags >> 14) & 1U) != 0 && ((status.activity >> 3) & 1U) != 0},
                  {"mic_mute", dongle->mute().enabled}};
      } else if (cmd == "requests") {
        answer = {{"requests", nlohmann::json::array()}};
        for (const auto& r : dongle->requests())
          answer["requests"].push_back({{"opcode", r.opcode}, {"request_id", r.request_id}, {"payload", to_hex(r.payload)}});
      } else if (cmd == "update_profile") {
        tamri::sim::SimUpdateProfile profile;
        if (j.contains("reboot_ms")) profile.reboot_time = std::chrono::milliseconds(j["reboot_ms"].get<int>());
        if (j.contains("new_major")) profile.new_major = j["new_major"].get<std::uint16_t>();
        if (j.contains("new_minor")) profile.new_minor = j["new_minor"].get<std::uint16_t>();
        if (j.contains("new_patch")) profile.new_patch = j["new_patch"].get<std::uint8_t>();
        if (j.contains("fault_step")) {
          static const std::map<std::string, tamri::sim::SimStep> steps{
              {"status", tamri::sim::SimStep::Status},         {"sync", tamri::sim::SimStep::Sync},
              {"start", tamri::sim::SimStep::Start},           {"data_request", tamri::sim::SimStep::DataRequest},
              {"validation", tamri::sim::SimStep::Validation}, {"reboot", tamri::sim::SimStep::Reboot},
              {"commit", tamri::sim::SimStep::Commit}};
          static const std::map<std::string, tamri::sim::SimFault> faults{{"silence", tamri::sim::SimFault::Silence},
                                                                          {"unplug", tamri::sim::SimFault::Unplug}};
          profile.fault_step = steps.at(j["fault_step"].get<std::string>());
          profile.fault = faults.at(j.value("fault", std::string("silence")));
        }
        dongle->set_update_profile(profile);
      } else if (cmd == "version") {
        tamri::sim::SimVersionReply reply;
        reply.major = j.value("major", reply.major);
        reply.minor = j.value("minor", reply.minor);
        dongle->set_version_reply(reply);
      } else if (cmd == "update_record") {
        const auto rec = dongle->update_record();
        answer = {{"image", to_hex(rec.image)}, {"data_ok", rec.data_ok}, {"committed", rec.committed},
                  {"reboots", rec.reboots}, {"last_seen", rec.last_seen}};
      } else if (cmd == "headset") {
        if (headset) {
          answer = {{"error", "a headset is already behind the tunnel"}};
        } else {
          headset = std::make_shared<tamri::sim::SimHeadset>(
              runtime.executor(), tamri::sim::read_headset_profile(j.value("profile", nlohmann::json::object())));
          // The dongle now offers its tunnel (capability bit 10) to a host that opens it
          // after this line.
          auto info = dongle->info();
          info.capabilities |= 1U << 10;
          dongle->set_info(info);
          const auto route = j.value("route", std::uint8_t{1});
          dongle->tunnel().edit([route](tamri::sim::SimTunnelProfile& p) {
            p.route = route;
            p.capabilities |= 0x0002;  // the target can take a headset update
          });
          dongle->tunnel().attach_headset(headset, runtime.executor());
        }
      } else if (cmd == "headset_link") {
        if (!headset) {
          answer = {{"error", "no headset behind the tunnel"}};
        } else {
          const bool up = j.value("up", true);
          headset->set_reachable(up);
          if (up)
            dongle->tunnel().headset_back();
          else
            dongle->tunnel().headset_gone();
          // The dongle tells its host on the control collection, as a dongle does when its
          // headset's link goes or comes: its peer record and a STATUS event with the new
          // connection state (3 connected, 0 disconnected).
          auto peer = dongle->peer();
          peer.connected = up;
          dongle->set_peer(peer);
          dongle->emit_status([up](auto& s) {
            s.connection = up ? 3 : 0;
            s.flags |= 1U << 3;  // the connection byte is valid
          });
        }
      } else if (cmd == "headset_upgrade" || cmd == "headset_upgrade_record" || cmd == "headset_refusals") {
        if (!headset)
          answer = {{"error", "no headset behind the tunnel"}};
        else if (cmd == "headset_upgrade")
          headset->script_upgrade(tamri::sim::read_upgrade_script(j));
        else if (cmd == "headset_refusals")
          answer = {{"refusals", headset->refusals()}};
        else
          answer = tamri::sim::upgrade_record_json(headset->upgrade_record());
      } else if (cmd == "refusals") {
        answer = {{"refusals", dongle->refusals()}};
      } else if (cmd == "target") {
        const auto route = j.value("route", std::uint8_t{1});
        const auto upgrade = j.value("upgrade", true);
        dongle->tunnel().edit([route, upgrade](tamri::sim::SimTunnelProfile& p) {
          p.route = route;
          p.target_upgrade = upgrade;
        });
      } else if (cmd == "tunnel") {
        auto& t = dongle->tunnel();
        answer = {{"open", t.count(0x01)},      {"close", t.count(0x02)},
                  {"begin", t.count(0x04)},     {"end", t.count(0x05)},
                  {"stream_v2", t.count(0x07)}, {"batch", t.count(0x08)},
                  {"data_reports", t.data_reports()}, {"violations", t.violations()}};
      } else if (cmd == "tunnel_faults") {
        auto& t = dongle->tunnel();
        const auto rebooted = t.headset_reboots();
        t.edit([&](tamri::sim::SimTunnelProfile& p) {
          p.done_result = j.value("done_result", std::uint8_t{0});
          p.silent_batch_begins = j.value("silent_batch_begins", std::size_t{0});
          p.stream_refused_from_reboot.reset();
          if (j.value("no_stream_after_next_reboot", false)) p.stream_refused_from_reboot = rebooted + 1;
        });
      } else if (cmd == "unplug") {
        server.unplug();
      } else if (cmd == "quit") {
        std::cout << answer.dump() << std::endl;
        break;
      } else {
        answer = {{"error", "unknown command"}};
      }
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  server.stop();
  runtime.stop();
  return 0;
}
