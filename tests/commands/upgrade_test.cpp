// The headset firmware update commands through the command table, against the simulated
// headset behind a real session and a local HTTPS catalogue signed with the build's
// throw-away key: refusals, the staged-file and branch roads, aborts and disconnects
// during the preparation, the link preparation's refusals, the event forwarding and the
// answers.
#include "commands/upgrade.h"

#include "commands/dongle_upgrade_tunnel.h"

#include <gtest/gtest.h>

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
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using session::test::RecordedEvent;

const std::filesystem::path kKeys = TAMRI_TEST_FIRMWARE_KEYS;

// A valid upgrade file: header (variant "QMX702\0\0"), one PARTDATA section, the footer.
std::vector<std::uint8_t> upgrade_file(std::size_t data_size, std::uint8_t seed = 1) {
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

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class FakeTunnel final : public UpgradeTunnel {
 public:
  std::optional<TargetView> target;
  HeadsetUpgradeLease lease;
  int ended = 0;
  awaitable<std::optional<TargetView>> refresh_dongle_target(dongle::DongleId) override { co_return target; }
  awaitable<HeadsetUpgradeLease> begin_headset_upgrade_lease(dongle::DongleId) override {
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
  explicit UpgradeTest(bool through_dongle = false) {
    UpgradeOptions o;
    o.no_progress_timeout = scaled(1500ms);
    o.abort_timeout = scaled(200ms);
    o.write_timeout = scaled(300ms);
    o.reconnect_timeout = scaled(1500ms);
    o.reply_wait = scaled(300ms);
    // A stream's waits end well inside the no-progress deadline, as the system's do (25 s
    // against 60 s).
    o.stream_timeout = scaled(1s);
    if (through_dongle) o.no_progress_timeout = scaled(4s);
    firmware::CatalogueSettings c;
    c.base_url = server.url("/tamri-firmwares/");
    c.public_key = tamri::test::read_file_bytes(kKeys / "headset.pub.der");
    o.catalogue = c;
    auto env = std::make_shared<platform::MapEnvironment>();
    env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
    o.http.environment = env;
    o.http.connect_timeout = scaled(2s);
    if (through_dongle)
      o.tunnel = std::make_shared<DongleUpgradeTunnel>(registry);
    else
      o.tunnel = tunnel;
    upgrades = std::make_shared<UpgradeCommands>(o);
    register_upgrade_commands(dispatcher, upgrades);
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

TEST_F(UpgradeTest, AStagedFileUpdatesTheHeadsetThroughItsReboot) {
  connect();
  const auto file = upgrade_file(3000);
  auto staged = stage(file);
  ASSERT_TRUE(staged.ok) << staged.value.dump();
  auto parsed = firmware::parse_upgrade_file(file);
  EXPECT_EQ(staged.value, (ordered_json{{"size", file.size()}, {"sha256", parsed->sha256}, {"variant", parsed->variant}}));
  sim::UpgradeScript s;
  s.image = file;
  s.request_size = 1200;
  s.reboot_down = 60ms;
  sim->script_upgrade(s);
  auto started = call("start_upgrade", json{{"branch_id", "file"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(started.value, nullptr);
  EXPECT_TRUE(active());
  auto end = wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "upgrade://state") << end->payload.dump();
  EXPECT_EQ(end->payload, (ordered_json{{"state", "completed"}}));
  EXPECT_TRUE(sim->upgrade_record().committed_whole);
  EXPECT_TRUE(settles_inactive());
  EXPECT_EQ(log->count("installing a firmware file without a Tamri signature"), 1);
  // Each percent reaches the page once, in rising order, the keys in ascending order.
  std::vector<std::uint32_t> percents;
  for (const auto& e : upgrade_events())
    if (e.name == "upgrade://progress") {
      std::vector<std::string> keys;
      for (const auto& [k, v] : e.payload.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"bytes_sent", "percent", "total"}));
      percents.push_back(e.payload["percent"].get<std::uint32_t>());
    }
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100u);
  EXPECT_TRUE(std::adjacent_find(percents.begin(), percents.end()) == percents.end());
  // The staged file stays for a later update.
  EXPECT_TRUE(stage(upgrade_file(10)).ok);
}

TEST_F(UpgradeTest, ABranchIsCheckedDownloadedVerifiedAndInstalled) {
  connect();
  const auto image = upgrade_file(2000, 7);
  serve_branch(image);
  auto check = call("check_firmware");
  ASSERT_TRUE(check.ok) << check.value.dump();
  EXPECT_EQ(check.value["update_available"], true);
  EXPECT_EQ(check.value["current_version"], "3.4.0");
  ASSERT_EQ(check.value["branches"].size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : check.value["branches"][1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "description_fi", "description_de",
                                            "latest_version", "firmware_path"}));
  sim::UpgradeScript s;
  s.image = image;
  s.request_size = 700;
  sim->script_upgrade(s);
  ASSERT_EQ(call("start_upgrade", json{{"branch_id", "stable"}}).value, nullptr);
  auto end = wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "upgrade://state") << end->payload.dump();
  EXPECT_TRUE(sim->upgrade_record().committed_whole);
}

TEST_F(UpgradeTest, CheckFirmwareRefusals) {
  EXPECT_EQ(call("check_firmware").value, error("no_device_connected"));
  // A name that names no model: refused before any request goes out.
  connect("AA:BB:CC:DD:EE:FF", "Office Speaker");
  const auto requests = server.requests().size();
  EXPECT_EQ(call("check_firmware").value, error("unsupported_model", "Office Speaker"));
  EXPECT_EQ(server.requests().size(), requests);
  call("disconnect");
  // No manifest on the server: the fetch error's text, without the start's "manifest: ".
  connect();
  EXPECT_EQ(call("check_firmware").value, error("firmware_check_failed", "http status 404 Not Found"));
  const auto manifest = "/tamri-firmwares/qmx702/qmx702_firmware-manifest-debug-test.json";
  tamri::test::Route broken;
  broken.body = R"({"branches":[{"id":"stable"}]})";
  server.set(manifest, broken);
  EXPECT_EQ(call("check_firmware").value,
            error("firmware_check_failed", "failed to parse JSON: missing field `name`"));
  EXPECT_EQ(log->count("command failed"), 4);
  EXPECT_FALSE(active());
}

// The headset's session is lost (it went away and did not come back), but the headset is
// still the connected one: the check answers with the version recorded at connect.
TEST_F(UpgradeTest, CheckFirmwareAnswersFromTheConnectRecordOnceTheSessionIsGone) {
  connect();
  serve_branch(upgrade_file(10));
  bluetooth->otherwise = fail_with(transport::TransportError::device_unreachable("switched off"));
  sim->drop_link();
  auto lost = [&] {
    for (const auto& e : sink->events())
      if (e.name == "session://status" && e.payload["state"] == "lost") return true;
    return false;
  };
  ASSERT_TRUE(tamri::test::eventually(lost, 10s, 5ms));
  auto check = call("check_firmware");
  ASSERT_TRUE(check.ok) << check.value.dump();
  EXPECT_EQ(check.value["current_version"], "3.4.0");
  EXPECT_EQ(check.value["update_available"], true);
  EXPECT_EQ(check.value["branches"].size(), 2u);
}

TEST_F(UpgradeTest, StagingRefusesWhatIsNoRawUpgradeFileAndWhileAnUpdateRuns) {
  auto json_body = call("stage_firmware_file", json{{"bytes", "APPUHDR0"}});
  EXPECT_EQ(json_body.value, error("firmware_file_invalid", "not a raw body"));
  const std::string no_header = "no APPUHDR header: not a Qualcomm DFU upgrade file";
  EXPECT_EQ(stage({}).value, error("firmware_file_invalid", no_header));
  auto header_only = upgrade_file(0);
  header_only.resize(20);
  EXPECT_EQ(stage(header_only).value, error("firmware_file_invalid", "the file does not end with the APPUPFTR footer"));
  auto cut = upgrade_file(50);
  cut.resize(cut.size() - 13);
  EXPECT_EQ(stage(cut).value, error("firmware_file_invalid", "section at byte 20 runs past the end of the file"));
  EXPECT_EQ((*state->try_lock())->staged_firmware, nullptr);

  const auto first = upgrade_file(30, 1);
  ASSERT_TRUE(stage(first).ok);
  // An update task that has not finished: a new file is refused, an invalid one is still
  // reported as invalid, and the staged file stays.
  auto channel = runtime::channel<gaia_runtime::DriverMessage>(UpgradeTask::kInputCapacity);
  auto gate = std::make_shared<runtime::Notify>();
  auto task = runtime::spawn(rt.executor(), [](std::shared_ptr<runtime::Notify> g) -> awaitable<void> { co_await g->wait(); }(gate));
  runtime::Notify abort_notify;
  (*state->try_lock())->upgrade_task.emplace(UpgradeTask{channel.first, abort_notify, std::move(task)});
  EXPECT_EQ(stage(upgrade_file(40, 2)).value, error("upgrade_already_running"));
  EXPECT_EQ(stage({}).value, error("firmware_file_invalid", no_header));
  EXPECT_EQ(*(*state->try_lock())->staged_firmware, first);
  // Once its task has finished, staging is accepted again.
  gate->notify_one();
  EXPECT_TRUE(settles_inactive());
  const auto second = upgrade_file(40, 2);
  auto accepted = stage(second);
  ASSERT_TRUE(accepted.ok) << accepted.value.dump();
  EXPECT_EQ(accepted.value["size"], second.size());
  EXPECT_EQ(*(*state->try_lock())->staged_firmware, second);
}

TEST_F(UpgradeTest, RefusalsInTheirOrderLeaveNothingActive) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string branch;
    ordered_json expected;
  };
  std::vector<Case> cases = {
      {"dongle update first", [&] { dongles->upgrade_running = true; }, "stable",
       error("upgrade_already_running", "dongle update")},
      {"no headset", [&] { dongles->upgrade_running = false; }, "stable", error("no_device_connected")},
      {"nothing staged", [&] { connect(); }, "file", error("unknown_branch", "file")},
      {"preparing", [&] { (*state->try_lock())->preparing = true; }, "stable", error("upgrade_already_running")},
      {"no manifest", [&] { (*state->try_lock())->preparing = false; }, "stable",
       error("firmware_download_failed", "manifest: http status 404 Not Found")},
      {"unknown branch", [&] { serve_branch(upgrade_file(10)); }, "STABLE", error("unknown_branch", "STABLE")},
      {"path outside the model", [&] { serve_branch(upgrade_file(10), "qmx40/fw.bin"); }, "stable",
       error("firmware_download_failed", "firmware path qmx40/fw.bin is not under the qmx702 model prefix")},
      {"signature", [&] {
         serve_branch(upgrade_file(10));
         tamri::test::Route bad;
         bad.body = std::string(512, 'x');
         server.set("/tamri-firmwares/qmx702/fw-3.9.0.bin.sig", bad);
       },
       "stable", error("firmware_download_failed", "signature verification failed")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto answer = call("start_upgrade", json{{"branch_id", c.branch}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.expected);
    if (c.name != "preparing") {
      EXPECT_FALSE(active());
    }
  }
  // An unknown model.
  call("disconnect");
  connect("AA:BB:CC:DD:EE:FF", "Office Speaker");
  EXPECT_EQ(call("start_upgrade", json{{"branch_id", "stable"}}).value, error("unsupported_model", "Office Speaker"));
  EXPECT_FALSE(active());
}

TEST_F(UpgradeTest, AbortDuringTheDownloadCancelsBeforeTheTransfer) {
  connect();
  const auto image = upgrade_file(500);
  serve_branch(image);
  tamri::test::Route slow;
  slow.body = text_of(image);
  slow.stall_after = 10;
  server.set("/tamri-firmwares/qmx702/fw-3.9.0.bin", slow);
  sim->clear_log();
  auto pending = call_async("start_upgrade", json{{"branch_id", "stable"}});
  EXPECT_TRUE(tamri::test::eventually([&] { return server.hits("/tamri-firmwares/qmx702/fw-3.9.0.bin") > 0; }));
  EXPECT_TRUE(active());
  EXPECT_EQ(call("abort").value, nullptr);
  EXPECT_EQ(call("abort").value, nullptr);  // a second abort is answered alike
  server.release_stalls();
  ASSERT_EQ(pending.wait_for(scaled(10s)), std::future_status::ready);
  EXPECT_EQ(pending.get().value, nullptr);
  auto events = upgrade_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "upgrade://error");
  EXPECT_EQ(events[0].payload.dump(), R"({"detail":"cancelled before transfer","reason":"user_aborted"})");
  for (auto word : sim->received_words()) EXPECT_TRUE(word != 0x0C00 && word != 0x0C02 && word != 0x000D) << word;
  EXPECT_FALSE(active());
}

TEST_F(UpgradeTest, DisconnectDuringThePreparationOnlyLogs) {
  connect();
  serve_branch(upgrade_file(500));
  tamri::test::Route slow;
  slow.body = text_of(upgrade_file(500));
  slow.stall_after = 10;
  server.set("/tamri-firmwares/qmx702/fw-3.9.0.bin", slow);
  auto pending = call_async("start_upgrade", json{{"branch_id", "stable"}});
  EXPECT_TRUE(tamri::test::eventually([&] { return server.hits("/tamri-firmwares/qmx702/fw-3.9.0.bin") > 0; }));
  EXPECT_EQ(call("disconnect").value, nullptr);
  server.release_stalls();
  ASSERT_EQ(pending.wait_for(scaled(10s)), std::future_status::ready);
  EXPECT_EQ(pending.get().value, nullptr);
  EXPECT_TRUE(upgrade_events().empty());
  EXPECT_EQ(log->count("firmware upgrade preparation abandoned: device disconnected"), 1);
  EXPECT_FALSE(active());
}

TEST_F(UpgradeTest, APreparationThatEndsWhileTheLockIsHeldStillClears) {
  connect();
  tamri::test::Route slow;
  slow.body = "not json";
  slow.stall_after = 0;
  server.set("/tamri-firmwares/qmx702/qmx702_firmware-manifest-debug-test.json", slow);
  auto pending = call_async("start_upgrade", json{{"branch_id", "stable"}});
  EXPECT_TRUE(tamri::test::eventually([&] { return !server.requests().empty(); }));
  {
    auto held = state->try_lock();
    ASSERT_TRUE(held);
    server.release_stalls();
    ASSERT_EQ(pending.wait_for(scaled(10s)), std::future_status::ready);
    EXPECT_FALSE(pending.get().ok);
    EXPECT_TRUE((*held)->preparing);  // the guard could not take the lock
  }
  EXPECT_TRUE(settles_inactive());
}

TEST_F(UpgradeTest, TheSessionsTransportAnswersDecideTheLinkPreparation) {
  connect();
  ASSERT_TRUE(stage(upgrade_file(100)).ok);
  sim->override_command(0x000D, sim::error_reply(1, 1));
  auto rejected = call("start_upgrade", json{{"branch_id", "file"}});
  EXPECT_EQ(rejected.value["code"], "negotiation_failed");
  EXPECT_FALSE(rejected.value["detail"].get<std::string>().empty());
  EXPECT_FALSE(active());

  sim->override_command(0x000C, sim::reply_payload({3, 0, 0, 1}, 1));
  auto short_reply = call("start_upgrade", json{{"branch_id", "file"}});
  EXPECT_EQ(short_reply.value["code"], "negotiation_failed");
  EXPECT_EQ(short_reply.value["detail"].get<std::string>().rfind("protocol error: max rx: ", 0), 0u)
      << short_reply.value.dump();
  EXPECT_FALSE(active());
  // No lease was taken: the session still serves requests.
  EXPECT_TRUE(call("start_upgrade", json{{"branch_id", "nope"}}).value["code"] == "firmware_download_failed");
}

TEST_F(UpgradeTest, TheDongleLeasesOutcomes) {
  dongles->connector->otherwise = [s = sim]() -> awaitable<LinkResult> { co_return s->attach_memory_link(); };
  auto answer = call("connect", json{{"device_id", "dongle:AA:BB:CC:DD:EE:FF"}, {"device_name", "Office QMX70.2"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_TRUE(stage(upgrade_file(100)).ok);
  using Kind = HeadsetUpgradeLease::Kind;
  struct Case {
    Kind kind;
    std::uint8_t status;
    ordered_json expected;
  };
  for (const auto& c : {Case{Kind::Refused, 0x19, error("dongle_lease_call", "BEGIN refused (0x19)")},
                        Case{Kind::Refused, 0x21, error("upgrade_already_running", "BEGIN refused (0x21)")},
                        Case{Kind::Refused, 0x07, error("dongle_lease_failed", "BEGIN refused (0x07)")},
                        Case{Kind::Failed, 0, error("dongle_lease_failed", "disconnected: dongle tunnel closed")}}) {
    tunnel->lease = HeadsetUpgradeLease{};
    tunnel->lease.kind = c.kind;
    tunnel->lease.status = c.status;
    EXPECT_EQ(start_when_ready("file").value, c.expected);
    EXPECT_FALSE(active());
  }
  EXPECT_EQ(log->count("dongle refused the headset-upgrade lease"), 4);

  TargetView le;
  le.capabilities = 0x0002 | 0x10;  // LE without bit 0x20
  le.link_kind = 2;
  le.linked = 1;
  le.ready = 1;
  tunnel->target = le;
  EXPECT_EQ(start_when_ready("file").value, error("dongle_upgrade_unsupported"));
  le.capabilities |= 0x20;
  tunnel->target = le;
  tunnel->lease.kind = Kind::Granted;
  tunnel->lease.lease_id = 9;
  sim::UpgradeScript s;
  s.image = upgrade_file(100);
  sim->script_upgrade(s);
  EXPECT_EQ(start_when_ready("file").value, nullptr);
  auto end = wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "upgrade://state") << end->payload.dump();
  EXPECT_TRUE(settles_inactive());
  EXPECT_EQ(tunnel->ended, 1);
}

TEST_F(UpgradeTest, TheForwarderEmitsEachChangeAndRecordsTheQuestion) {
  auto pending = std::make_shared<PendingConfirm>();
  auto forwarder = std::make_shared<UpgradeEventForwarder>(sink, pending);
  namespace ev = gaia_runtime::upgrade_event;
  std::vector<gaia_runtime::UpgradeEvent> sequence;
  for (std::uint32_t p : {0u, 0u, 1u, 1u, 1u, 2u, 6u, 5u}) sequence.push_back(ev::Progress{p * 10, 1000, p});
  sequence.push_back(ev::Confirm{protocol::ConfirmKind::WarningFileDifferent});
  sequence.push_back(ev::Failed{"user_aborted", std::nullopt});
  sequence.push_back(ev::Failed{"link_lost", std::string("gone")});
  sequence.push_back(ev::Completed{});
  run([](std::shared_ptr<UpgradeEventForwarder> f, std::vector<gaia_runtime::UpgradeEvent> events) -> awaitable<void> {
    for (auto& e : events) {
      auto delivering = f->deliver(std::move(e));  // named: g++ 12 mishandles temporaries inside co_await
      co_await std::move(delivering);
    }
  }(forwarder, sequence));
  std::vector<std::string> seen;
  for (const auto& e : sink->events()) seen.push_back(e.name + " " + e.payload.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(upgrade://progress {"bytes_sent":0,"percent":0,"total":1000})",
                      R"(upgrade://progress {"bytes_sent":10,"percent":1,"total":1000})",
                      R"(upgrade://progress {"bytes_sent":20,"percent":2,"total":1000})",
                      R"(upgrade://progress {"bytes_sent":60,"percent":6,"total":1000})",
                      R"(upgrade://progress {"bytes_sent":50,"percent":5,"total":1000})",
                      R"(upgrade://confirm {"kind":"warning_file_different"})",
                      R"(upgrade://error {"detail":null,"reason":"user_aborted"})",
                      R"(upgrade://error {"detail":"gone","reason":"link_lost"})",
                      R"(upgrade://state {"state":"completed"})",
                  }));
  auto held = pending->try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(**held, ConfirmKind::WarningFileDifferent);
  EXPECT_EQ(log->count("firmware upgrade cancelled by the user"), 1);
  EXPECT_EQ(log->count("firmware upgrade failed"), 1);
}

// A question ends with its update: an update that asked about the battery and failed
// unanswered leaves nothing for the next update's abort to answer, so that abort stops
// the headset instead of letting it commit.
TEST_F(UpgradeTest, AnAbortAfterAnEarlierUpdatesUnansweredQuestionReachesTheHeadset) {
  connect();
  const auto file = upgrade_file(3000);
  ASSERT_TRUE(stage(file).ok);
  sim::UpgradeScript first;
  first.image = file;
  first.request_size = 1200;
  first.reboot_down = 60ms;
  first.warnings = {0x0021};
  first.faults = {{"warning_ack", sim::UpgradeFault::Kind::DeviceError, 0x0030}};
  sim->script_upgrade(first);
  ASSERT_EQ(start_when_ready("file").value, nullptr);
  auto failed = wait_end();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload, (ordered_json{{"detail", "0x0030"}, {"reason", "device_error"}}));
  ASSERT_TRUE(settles_inactive());
  EXPECT_FALSE(**(*state->try_lock())->pending_confirm->try_lock());

  // The next update gets as far as the commit request, which the headset holds back.
  sim::UpgradeScript second = first;
  second.warnings.clear();
  second.faults = {{"reboot", sim::UpgradeFault::Kind::Silence}};
  sim->script_upgrade(second);
  const auto from = upgrade_events().size();
  ASSERT_EQ(start_when_ready("file").value, nullptr);
  ASSERT_TRUE(wait_event(
      [](const RecordedEvent& e) { return e.name == "upgrade://phase" && e.payload["stage"] == "committing"; }, 10s, from));
  EXPECT_EQ(call("abort").value, nullptr);
  auto end = wait_end(10s, from);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->payload, (ordered_json{{"detail", nullptr}, {"reason", "user_aborted"}}));
  EXPECT_FALSE(sim->upgrade_record().committed);
}

TEST_F(UpgradeTest, ConfirmAbortAndUpgradeActiveByState) {
  EXPECT_EQ(call("confirm", json{{"kind", "Commit"}, {"proceed", true}}).value, error("unknown_confirm_kind", "Commit"));
  EXPECT_EQ(call("confirm", json{{"kind", "commit"}, {"proceed", true}}).value, error("no_upgrade_running"));
  EXPECT_EQ(call("abort").value, error("no_upgrade_running"));
  EXPECT_FALSE(active());

  (*state->try_lock())->preparing = true;
  EXPECT_EQ(call("confirm", json{{"kind", "commit"}, {"proceed", true}}).value, error("no_upgrade_running"));
  EXPECT_EQ(call("abort").value, nullptr);
  EXPECT_TRUE((*state->try_lock())->abort_requested);
  EXPECT_TRUE(active());
  (*state->try_lock())->preparing = false;

  // A task waiting for the battery question: abort answers it with a refusal.
  auto channel = runtime::channel<gaia_runtime::DriverMessage>(UpgradeTask::kInputCapacity);
  auto rx = std::make_shared<runtime::Receiver<gaia_runtime::DriverMessage>>(std::move(channel.second));
  auto gate = std::make_shared<runtime::Notify>();
  auto task = runtime::spawn(rt.executor(), [](std::shared_ptr<runtime::Notify> g) -> awaitable<void> { co_await g->wait(); }(gate));
  runtime::Notify abort_notify;
  {
    auto fields = *state->try_lock();
    fields->upgrade_task.emplace(UpgradeTask{channel.first, abort_notify, std::move(task)});
    *(*fields->pending_confirm->try_lock()) = ConfirmKind::BatteryLow;
  }
  EXPECT_TRUE(active());
  EXPECT_EQ(call("abort").value, nullptr);
  auto got = rx->try_recv();
  ASSERT_TRUE(got);
  auto* answer = std::get_if<gaia_runtime::driver_message::Confirm>(&*got);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, protocol::ConfirmKind::BatteryLow);
  EXPECT_FALSE(answer->proceed);
  EXPECT_FALSE(**(*state->try_lock())->pending_confirm->try_lock());
  // No question pending: the abort notifier fires.
  EXPECT_EQ(call("abort").value, nullptr);
  EXPECT_TRUE(run(abort_notify.wait_for(scaled(10ms))));
  EXPECT_EQ(call("confirm", json{{"kind", "in_progress"}, {"proceed", true}}).value, nullptr);
  // The task finished and its receiver is gone: inactive, and answers fail.
  gate->notify_one();
  rx.reset();
  EXPECT_TRUE(settles_inactive());
  EXPECT_EQ(call("confirm", json{{"kind", "commit"}, {"proceed", true}}).value,
            error("no_upgrade_running", "the upgrade task has ended"));
}

}  // namespace
}  // namespace tamri::commands::test

namespace tamri::commands::test {
namespace {

namespace dp = dongle_protocol;
const dongle::DongleId kBehind{{0xAA, 0xBB, 0xCC, 0x11, 0x22, 0x33}};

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
    auto opener = [this](const dongle::DongleId& id)
        -> expected<std::unique_ptr<dongle::RoutedLink>, dongle::RouteOpenError> {
      auto link = backend->open_hid_path(id, dongle_hid::LinkKind::Tunnel);
      if (!link) return unexpected(dongle::RouteOpenError{true, {}});
      return std::make_unique<dongle::RoutedLink>(std::move(*link), routes, id);
    };
    auto peer = [](dongle::DongleId) -> awaitable<expected<dongle::DongleId, transport::TransportError>> {
      co_return kBehind;
    };
    // Made at the first connect, so that a test can change the tunnel's options before.
    dongles->connector->otherwise = [this, opener, peer]() -> awaitable<LinkResult> {
      if (!connector)
        connector = std::make_shared<dongle::tunnel::DongleConnector>(opener, peer, registry, tunnel_options);
      auto opening = connector->open("dongle:BA:98:76:54:32:10", false);
      co_return co_await std::move(opening);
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

TEST_F(DongleUpgradeTest, AnImageCrossesStreamModeThroughTheRebootToCompleted) {
  connect_through_dongle();
  const auto file = upgrade_file(6000, 3);
  ASSERT_TRUE(stage(file).ok);
  sim::UpgradeScript s;
  s.image = file;
  s.request_size = 2500;
  sim->script_upgrade(s);
  EXPECT_EQ(call("start_upgrade", json{{"branch_id", "file"}}).value, nullptr);
  auto end = wait_end(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "upgrade://state") << end->payload.dump();
  EXPECT_EQ(end->payload, (ordered_json{{"state", "completed"}}));
  EXPECT_TRUE(sim->upgrade_record().committed_whole);
  EXPECT_EQ(sim->refusals(), std::vector<std::string>{}) << "every request and update packet fit its layout";
  EXPECT_GE(sim->upgrade_record().reboots, 1);
  EXPECT_TRUE(settles_inactive());
  // The lease was taken with BEGIN; the headset's reboot took it with the LE link, so the
  // reconnect took it again and opted the new session into stream mode again. The image
  // went in batches, and the lease ended.
  EXPECT_EQ(tunnel_sim().count(dp::ctrl_op::begin), 2u);
  EXPECT_EQ(log->count("dongle: headset-upgrade lease active"), 1);
  EXPECT_EQ(log->count("dongle: headset-upgrade lease taken again on a new link"), 1);
  EXPECT_EQ(tunnel_sim().count(dp::ctrl_op::stream_v2), 2u);
  EXPECT_GE(tunnel_sim().count(dp::ctrl_op::batch), 1u);
  EXPECT_TRUE(tunnel_sim().wait_count(dp::ctrl_op::end, 1, 5000ms));
  EXPECT_TRUE(tunnel_sim().violations().empty());
}

TEST_F(DongleUpgradeTest, AClassicLinkWithoutStreamModeSendsChunksWithinTheFrameLimit) {
  tunnel_sim().edit([](sim::SimTunnelProfile& p) {
    p.route = 1;
    p.max_frame = 200;  // 200 - 13 = 187 image bytes per packet, below the headset's 251
  });
  connect_through_dongle();
  const auto file = upgrade_file(1500, 5);
  ASSERT_TRUE(stage(file).ok);
  sim::UpgradeScript s;
  s.image = file;
  sim->script_upgrade(s);
  EXPECT_EQ(call("start_upgrade", json{{"branch_id", "file"}}).value, nullptr);
  auto end = wait_end(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->payload, (ordered_json{{"state", "completed"}})) << end->payload.dump();
  EXPECT_TRUE(sim->upgrade_record().committed_whole);
  std::string chunk;
  for (const auto& r : log->records())
    if (r.message == "starting firmware upgrade") chunk = r.field("chunk");
  EXPECT_EQ(chunk, "187");
  EXPECT_EQ(tunnel_sim().count(dp::ctrl_op::stream_v2), 0u);
}

TEST_F(DongleUpgradeTest, ARefusedStreamOptInEndsTheLeaseAndRefusesTheUpdate) {
  tunnel_sim().edit([](sim::SimTunnelProfile& p) { p.stream_refuse = true; });
  connect_through_dongle();
  ASSERT_TRUE(stage(upgrade_file(100)).ok);
  auto answer = call("start_upgrade", json{{"branch_id", "file"}});
  EXPECT_EQ(answer.value["code"], "dongle_upgrade_unsupported") << answer.value.dump();
  EXPECT_EQ(log->count("dongle stream opt-in failed"), 1);
  EXPECT_TRUE(tunnel_sim().wait_count(dp::ctrl_op::end, 1, 5000ms));
  EXPECT_FALSE(active());
}

TEST_F(DongleUpgradeTest, ARefusedLeaseAndAnUnfitTargetRefuseTheUpdate) {
  connect_through_dongle();
  ASSERT_TRUE(stage(upgrade_file(100)).ok);
  tunnel_sim().edit([](sim::SimTunnelProfile& p) { p.begin_statuses = {0x19}; });
  EXPECT_EQ(start_when_ready("file").value, error("dongle_lease_call", "BEGIN refused (0x19)"));
  EXPECT_EQ(log->count("dongle refused the headset-upgrade lease"), 1);
  EXPECT_FALSE(active());
  // Without capability 0x0002 the target cannot take an update.
  tunnel_sim().edit([](sim::SimTunnelProfile& p) { p.capabilities &= static_cast<std::uint16_t>(~0x0002); });
  EXPECT_EQ(start_when_ready("file").value, error("dongle_upgrade_unsupported"));
  EXPECT_EQ(tunnel_sim().count(dp::ctrl_op::begin), 1u);
}

TEST_F(DongleUpgradeTest, AnInvalidTargetPageRefusesAndAFailedReadSkipsTheCheck) {
  connect_through_dongle();
  ASSERT_TRUE(stage(upgrade_file(100)).ok);
  // The dongle answers the TARGET page read again with a page that breaks its rules
  // (schema 2): the target cannot be trusted to take the update.
  tunnel_sim().edit([](sim::SimTunnelProfile& p) {
    sim::Bytes page(dp::kTargetPageSize, 0);
    page[0] = dp::ctrl_op::status;
    page[10] = dp::status_page::target;
    page[11] = 2;
    p.target_page = page;
  });
  EXPECT_EQ(start_when_ready("file").value, error("dongle_upgrade_unsupported"));
  EXPECT_EQ(log->count("headset update refused: the dongle's target does not support it"), 1);
  EXPECT_EQ(tunnel_sim().count(dp::ctrl_op::begin), 0u);
  EXPECT_FALSE(active());

  // A read the dongle refuses skips the check with its warning: the update goes on to
  // the lease (refused here, which ends it).
  tunnel_sim().edit([](sim::SimTunnelProfile& p) {
    p.target_page.reset();
    p.target_status = 0x21;
    p.begin_statuses = {0x19};
  });
  EXPECT_EQ(start_when_ready("file").value, error("dongle_lease_call", "BEGIN refused (0x19)"));
  bool warned = false;
  for (const auto& r : log->records())
    if (r.message == "dongle tunnel: target not read again")
      warned = r.level == logging::Level::Warn && r.target == "tamri_app_lib::dongle::tunnel" &&
               r.field("error") == "refused: STATUS TARGET refused (0x21)";
  EXPECT_TRUE(warned);
  EXPECT_EQ(log->count("headset update refused: the dongle's target does not support it"), 1);
  EXPECT_FALSE(active());
}

}  // namespace
}  // namespace tamri::commands::test

namespace tamri::commands::test {
namespace {

// The headset update over the dongle's stream when the stream fails: a batch the dongle
// never begins, a last batch that fails or never drains, and a link that offers no stream
// after the headset's reboot. Each update ends once, and the next one then completes.
TEST_F(DongleUpgradeTest, StreamFailuresEndTheUpdateOnceAndTheNextOneWorks) {
  struct Case {
    std::string name;
    std::function<void()> fault;
    ordered_json end;
    std::string warning;         // the driver's
    std::string warning_field;   // and its field
    std::string warning_value;
  };
  const ordered_json completed{{"state", "completed"}};
  const auto stream_wait = gaia_runtime::duration_text(scaled(1s));  // the stream's wait, as the texts quote it
  const Case cases[] = {
      // Each new link fails the same way although the headset answers on it: after the
      // sixth drop the update gives up, naming the stream's failure.
      {"batch never begun", [&] { tunnel_sim().edit([](auto& p) { p.silent_batch_begins = 1000; }); },
       ordered_json{{"detail", "the link dropped again right after each of 5 reconnects (last transport error: send "
                               "failed: batch at 0 not begun within " + stream_wait + ")"},
                    {"reason", "link_lost"}},
       "upgrade batch not begun", "error", "send failed: batch at 0 not begun within " + stream_wait},
      // The stream closes its session, the link goes with it, and the headset, which has
      // the whole image, goes on after the reconnect.
      {"last batch fails", [&] { tunnel_sim().edit([](auto& p) { p.done_result = 1; }); }, completed,
       "the last upgrade batch did not complete", "error", "disconnected: dongle tunnel closed"},
      {"last batch never drains",
       [&] { tunnel_sim().edit([](auto& p) { p.silent_batch = true; p.silent_batch_statuses = 1000; }); }, completed,
       "the last upgrade batch did not complete", "error", "send failed: the last batch did not complete within " + stream_wait},
      // The commit needs no stream: the update goes on in plain mode.
      {"no stream after the reboot",
       [&] {
         const auto rebooted = tunnel_sim().headset_reboots();
         tunnel_sim().edit([rebooted](auto& p) { p.stream_refused_from_reboot = rebooted + 1; });
       },
       completed, "no stream on the new link", "detail",
       "refused: STREAM_V2 opt-in: REFUSED(0x1a)"},
  };
  tunnel_options.ctrl_reply = scaled(5s);  // an unanswered request outlasts the update's wait for it
  connect_through_dongle();
  const auto file = upgrade_file(3000, 3);
  ASSERT_TRUE(stage(file).ok);
  // One update with `fault` in place: its end events.
  auto update = [&](const std::function<void()>& fault) {
    sim::UpgradeScript s;
    s.image = file;
    s.request_size = 4000;  // the whole image in one batch: the first is the last
    sim->script_upgrade(s);
    tunnel_sim().edit([](sim::SimTunnelProfile& p) {
      p.silent_batch_begins = 0;
      p.silent_batch_statuses = 0;
      p.silent_batch = false;
      p.done_result = 0;
      p.stream_refused_from_reboot.reset();
    });
    if (fault) fault();
    const auto seen = upgrade_events().size();
    // The session handshakes again after each update.
    EXPECT_TRUE(tamri::test::eventually([&] { return session_ready(); }, 10s, 5ms));
    auto answer = call("start_upgrade", json{{"branch_id", "file"}});
    EXPECT_EQ(answer.value, nullptr) << answer.value.dump();
    auto ends = [&] {
      std::vector<ordered_json> out;
      auto events = upgrade_events();
      for (std::size_t i = seen; i < events.size(); ++i)
        if (events[i].name == "upgrade://state" || events[i].name == "upgrade://error") out.push_back(events[i].payload);
      return out;
    };
    tamri::test::eventually([&] { return !ends().empty(); }, 30s, 5ms);
    EXPECT_TRUE(settles_inactive());
    return ends();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    auto ended = update(c.fault);
    ASSERT_EQ(ended.size(), 1u) << "the update ends once";
    EXPECT_EQ(ended[0], c.end);
    bool warned = false;
    for (const auto& r : log->records())
      if (r.message == c.warning && r.level == logging::Level::Warn && r.target == "tamri_app_lib::gaia_runtime::dfu")
        warned = r.field(c.warning_field) == c.warning_value;
    EXPECT_TRUE(warned) << c.warning;
    EXPECT_EQ(sim->upgrade_record().committed_whole, c.end == completed);

    auto next = update({});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], completed) << "a new update then works";
    EXPECT_TRUE(sim->upgrade_record().committed_whole);
  }
  EXPECT_EQ(sim->refusals(), std::vector<std::string>{});
  EXPECT_TRUE(tunnel_sim().violations().empty());
}

}  // namespace
}  // namespace tamri::commands::test
