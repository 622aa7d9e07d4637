// The headset firmware update commands' test bench: the simulated headset behind a real
// session, a local HTTPS catalogue signed with the build's throw-away key, a fake dongle
// tunnel, and the simulated dongle on the fake HID bus for the road through a dongle.
#pragma once

#include "commands/upgrade.h"

#include "commands/dongle_upgrade_tunnel.h"

#include <gtest/gtest.h>

#include <functional>

#include "connection_fixture.h"
#include "dongle/dongle_fixture.h"
#include "dongle/tunnel_fixture.h"
#include "sim/sim_dongle.h"
#include "firmware/upgrade_file.h"
#include "gaia_runtime/dfu.h"
#include "platform/environment.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/rsa_signer.h"
#include "support/scratch.h"

namespace tamri::commands::test {

using nlohmann::json;
using nlohmann::ordered_json;
using session::test::RecordedEvent;

inline const std::filesystem::path kKeys = TAMRI_TEST_FIRMWARE_KEYS;

// A valid upgrade file: header (variant "QMX702\0\0"), one PARTDATA section, the footer.
inline std::vector<std::uint8_t> upgrade_file(std::size_t data_size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> f{'A', 'P', 'P', 'U', 'H', 'D', 'R', '0', 0, 0, 0, 8, 'Q', 'M', 'X', '7', '0', '2', 0, 0};
  auto section = [&](std::string_view id, std::size_t n) {
    f.insert(f.end(), id.begin(), id.end());
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(n >> shift));
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(i * 31 + seed));
  };
  section("PARTDATA", data_size);
  section("APPUPFTR", 0);
  return f;
}

inline std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class FakeTunnel final : public UpgradeTunnel {
 public:
  std::optional<UpgradeTarget> target;
  HeadsetUpgradeLease lease;
  int ended = 0;
  awaitable<std::optional<UpgradeTarget>> refresh_dongle_target(dongle_protocol::DongleId) override {
    co_return target;
  }
  awaitable<HeadsetUpgradeLease> begin_headset_upgrade_lease(dongle_protocol::DongleId) override {
    auto out = lease;
    if (out.kind == HeadsetUpgradeLease::Kind::Granted)
      out.end = [this]() -> awaitable<void> {
        ++ended;
        co_return;
      };
    co_return out;
  }
};

class UpgradeTest : public ConnectionTest {
 protected:
  // Through the dongle the update uses the real tunnel registry; otherwise the fake tunnel.
  // The update's limits far above the simulated headset's and dongle's answer times; a
  // test that expects one to run out shortens it with use_options().
  explicit UpgradeTest(bool through_dongle = false) {
    UpgradeOptions o;
    o.no_progress_timeout = scaled(20s);
    o.abort_timeout = scaled(5s);
    o.write_timeout = scaled(5s);
    o.reconnect_timeout = scaled(10s);
    o.reply_wait = scaled(5s);
    // A stream's waits end well inside the no-progress deadline, as the system's do (25 s
    // against 60 s).
    o.stream_timeout = scaled(5s);
    firmware::CatalogueSettings c;
    c.base_url = server.url("/tamri-firmwares/");
    c.public_key = tamri::test::read_file_bytes(kKeys / "headset.pub.der");
    o.catalogue = c;
    auto env = std::make_shared<platform::MapEnvironment>();
    env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
    o.http.environment = env;
    o.http.connect_timeout = scaled(10s);  // the program's own: no test here waits it out
    if (through_dongle)
      o.tunnel = std::make_shared<DongleUpgradeTunnel>(registry);
    else
      o.tunnel = tunnel;
    upgrades = std::make_shared<UpgradeCommands>(o);
    register_upgrade_commands(dispatcher, upgrades);
  }

  // The next updates' options: the fixture's with `edit` applied. Only between commands
  // (an update's preparation reads them; the update itself has its own copy).
  void use_options(const std::function<void(UpgradeOptions&)>& edit) {
    auto options = upgrades->options();
    edit(options);
    *upgrades = UpgradeCommands(std::move(options));
  }

  void connect(std::string id = "AA:BB:CC:DD:EE:FF", std::string name = "Office QMX70.2") {
    headset_answers();
    auto answer = call("connect", json{{"device_id", id}, {"device_name", name}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
  }

  // Serves a manifest with one branch "stable" and its signed image.
  void serve_branch(const std::vector<std::uint8_t>& image, std::string path = "qmx702/fw-3.9.0.bin") {
    const std::string manifest =
        R"({"branches":[{"id":"beta","name":"Beta","description_en":"b","description_fi":"b","description_de":"b","latest_version":"3.4.0","firmware_path":"qmx702/beta.bin"},)"
        R"({"id":"stable","name":"Stable","description_en":"e","description_fi":"f","description_de":"d","latest_version":"3.9.0","firmware_path":")" +
        path + R"("}]})";
    tamri::test::Route m;
    m.body = manifest;
    server.set("/tamri-firmwares/qmx702/qmx702_firmware-manifest-debug-test.json", m);
    tamri::test::Route img;
    img.body = text_of(image);
    server.set("/tamri-firmwares/" + path, img);
    tamri::test::Route sig;
    sig.body = text_of(tamri::test::rsa_sign(image, kKeys / "headset.key"));
    server.set("/tamri-firmwares/" + path + ".sig", sig);
  }

  Answer stage(const std::vector<std::uint8_t>& bytes) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    api::Reply reply([promise](api::ReplyStatus status, std::string text) {
      promise->set_value(Answer{status == api::ReplyStatus::Ok, ordered_json::parse(text)});
    });
    EXPECT_TRUE(dispatcher.dispatch(api::Call{"stage_firmware_file", api::RawBody(bytes), std::move(reply)}));
    return future.get();
  }

  std::vector<RecordedEvent> upgrade_events() const {
    std::vector<RecordedEvent> out;
    for (const auto& e : sink->events())
      if (e.name.rfind("upgrade://", 0) == 0) out.push_back(e);
    return out;
  }

  // Waits until an update's end reaches the page: its "upgrade://state" or "upgrade://error",
  // the first among the events from the `from`-th on.
  std::optional<RecordedEvent> wait_end(std::chrono::milliseconds limit = 10s, std::size_t from = 0) {
    return wait_event([](const RecordedEvent& e) { return e.name == "upgrade://state" || e.name == "upgrade://error"; },
                      limit, from);
  }
  std::optional<RecordedEvent> wait_event(const std::function<bool(const RecordedEvent&)>& wanted,
                                          std::chrono::milliseconds limit = 10s, std::size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + scaled(limit);
    while (std::chrono::steady_clock::now() < until) {
      const auto events = upgrade_events();
      for (std::size_t i = from; i < events.size(); ++i)
        if (wanted(events[i])) return events[i];
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  bool active() { return call("upgrade_active").value.get<bool>(); }
  // start_upgrade once the session is ready again (it re-handshakes after a lease ends).
  Answer start_when_ready(std::string branch) {
    const auto give_up = std::chrono::steady_clock::now() + scaled(10s);
    for (;;) {
      auto answer = call("start_upgrade", json{{"branch_id", branch}});
      if (answer.value.is_object() && answer.value["code"] == "session_not_ready" &&
          std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      return answer;
    }
  }
  // upgrade_active settles false (the task's end is seen a moment after its last event).
  bool settles_inactive() {
    return tamri::test::eventually([&] { return !active(); }, 10s, 5ms);
  }

  tamri::test::ScratchDir dir;
  tamri::test::TestHttpsServer server{dir.path()};
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  std::shared_ptr<dongle::tunnel::TunnelRegistry> registry = std::make_shared<dongle::tunnel::TunnelRegistry>();
  std::shared_ptr<UpgradeCommands> upgrades;
};

namespace dp = dongle_protocol;
inline const dongle_protocol::DongleId kBehind{{0xAA, 0xBB, 0xCC, 0x11, 0x22, 0x33}};

// The update through the simulated dongle on the fake HID bus: the session's headset sits
// behind the dongle's tunnel, and connect opens it through the real dongle connector.
class DongleUpgradeTest : public UpgradeTest {
 protected:
  DongleUpgradeTest() : UpgradeTest(true) {
    bus->plug(sim_dongle, dongle_test::NodeForm::Separate);
    backend = dongle_test::backend_on(bus);
    sim_dongle->tunnel().attach_headset(sim, rt.executor());
    sim_dongle->tunnel().edit([](sim::SimTunnelProfile& p) {
      p.capabilities |= 0x0002;  // the target can take an update
      p.route = 2;
    });
    auto opener = [this](const dongle_protocol::DongleId& id)
        -> expected<std::unique_ptr<dongle::RoutedLink>, dongle::RouteOpenError> {
      auto link = backend->open_hid_path(id, dongle_hid::LinkKind::Tunnel);
      if (!link) return unexpected(dongle::RouteOpenError{true, {}});
      return std::make_unique<dongle::RoutedLink>(std::move(*link), routes, id);
    };
    auto peer =
        [](dongle_protocol::DongleId) -> awaitable<expected<dongle_protocol::DongleId, transport::TransportError>> {
      co_return kBehind;
    };
    // Made at the first connect, so that a test can change the tunnel's options before.
    dongles->connector->otherwise = [this, opener, peer]() -> awaitable<LinkResult> {
      if (!connector)
        connector = std::make_shared<dongle::tunnel::DongleConnector>(opener, peer, registry, tunnel_options);
      co_return co_await connector->open("dongle:BA:98:76:54:32:10", false);
    };
  }
  ~DongleUpgradeTest() override { rt.stop(); }

  void connect_through_dongle() {
    auto answer = call("connect", json{{"device_id", "dongle:BA:98:76:54:32:10"}, {"device_name", "Office QMX70.2"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
  }
  sim::SimTunnel& tunnel_sim() { return sim_dongle->tunnel(); }
  // The page's last session status says ready.
  bool session_ready() const {
    std::string state;
    for (const auto& e : sink->events())
      if (e.name == "session://status") state = e.payload["state"].get<std::string>();
    return state == "ready";
  }

  std::shared_ptr<sim::SimHidBus> bus = sim::SimHidBus::create();
  std::shared_ptr<sim::SimDongle> sim_dongle = sim::SimDongle::create();
  std::shared_ptr<dongle::HidBackend> backend;
  std::shared_ptr<dongle::RouteCounts> routes = std::make_shared<dongle::RouteCounts>();
  dongle::tunnel::TunnelOptions tunnel_options = dongle_test::scaled_tunnel_options();
  std::shared_ptr<dongle::tunnel::DongleConnector> connector;
};

}  // namespace tamri::commands::test
