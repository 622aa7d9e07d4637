// The dongle service: set-up and its degraded forms, the guards, routes, the tunnel
// pre-check and the page's dongle commands on the simulated dongle.
#include <future>
#include <optional>

#include "dongle/commands.h"
#include "dongle/service_fixture.h"
#include "dongle/update_claim.h"
#include "dongle/upgrade/job.h"

namespace tamri::dongle_test {
namespace {

namespace dp = dongle_protocol;
namespace op = dp::opcode;

class DongleServiceTest : public ServiceTest {};

// Builds the parts by hand instead of calling make_service(), so that the HID contexts, the
// firmware key and the HTTP client all fail at once. Set-up must still return a service, with each
// failure logged and its feature degraded.
TEST_F(DongleServiceTest, FailingHidGivesOneErrorAndNoDongles) {
  DongleSetupParts parts;
  parts.hid_contexts = []() -> expected<std::unique_ptr<dongle_hid::RawHidContext>, std::string> {
    return unexpected(std::string("hid_init failed"));
  };
  parts.events = sink;
  parts.load_firmware_public_key = [] { return expected<FirmwarePublicKey, std::string>(unexpected(std::string("no key"))); };
  parts.build_firmware_http_client = [](std::string_view) {
    return expected<std::shared_ptr<BucketSource>, std::string>(unexpected(std::string("HTTP client: boom")));
  };
  service = setup_dongle(std::move(parts));
  // Keeps the records of one log target and compares them as a whole, which fixes their number,
  // order and error texts.
  std::vector<std::string> lines;
  for (const auto& r : logs.records())
    if (r.target == "tamri_app_lib::dongle") lines.push_back(r.line());
  EXPECT_EQ(lines, (std::vector<std::string>{"HID not available: no dongle can be found error=hid_init failed",
                                             "dongle firmware updates disabled error=no key",
                                             "no network for dongle firmware: only the bundle is used error=HTTP client: boom"}));
  // Without an HTTP client the service puts an OfflineBucket in its place, and a later fetch fails
  // with the client's original error text instead of meeting a null pointer.
  auto* offline = dynamic_cast<OfflineBucket*>(service->firmware_source.bucket.get());
  ASSERT_NE(offline, nullptr);
  EXPECT_EQ(run(rt, offline->fetch_manifest()).error(), "HTTP client: boom");
  EXPECT_FALSE(service->firmware_source.public_key);

  pass();  // the watcher runs on the no-HID backend
  EXPECT_EQ(list_dongles(*service).dump(), "[]");
  // The id is well formed, so it passes the argument check and the command fails one step later,
  // for want of a control session; the detail then names the dongle.
  auto answer = run(rt, dongle_set_mode(*service, "01:23:45:67:89:AB", "hq", std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "dongle_no_control");
  EXPECT_EQ(answer.error().detail(), "01:23:45:67:89:AB");
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(DongleServiceTest, ProbeCloseGuardAndRoutes) {
  make_service();
  // The update's claim asks the probe while it holds the inventory: a close asked then
  // (from another thread) is refused.
  std::optional<bool> close_blocked;
  service->set_headset_busy_probe([&] {
    // The other thread is essential, and std::launch::async forces it. The probe does not return
    // until get() has the answer, so a dongle_upgrade_blocks_close() that waited for the held
    // inventory would hang the test here.
    close_blocked = std::async(std::launch::async, [&] { return service->dongle_upgrade_blocks_close(); }).get();
    return true;
  });
  // A second probe does not replace the first: headset_busy() below still answers true. That call
  // also fills close_blocked, but the claim further down runs the probe again and overwrites it.
  service->set_headset_busy_probe([] { return false; });
  EXPECT_TRUE(service->headset_busy());

  EXPECT_FALSE(service->dongle_upgrade_blocks_close());
  // The probe reports a busy headset, so the upgrade is refused before it claims the dongle, and
  // the error's detail names the headset's update as the cause.
  auto claimed = run(rt, start_dongle_upgrade(service, default_text()));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().detail(), "headset firmware update");
  EXPECT_EQ(close_blocked, true);
  // Claims the dongle directly, although the probe still says busy, to put the service into the
  // state of a running upgrade.
  claim_update(*service, default_id());
  EXPECT_TRUE(service->dongle_upgrade_blocks_close());
  // During an upgrade: no control session for anyone, no route opened.
  auto refused = service->require_control_session("dongle_start_pairing", default_id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "upgrade_running");
  EXPECT_FALSE(refused.error().detail());
  // Plugged in before the route and the tunnel are asked for, so that their refusals come from the
  // claim and not from a missing dongle.
  plug();
  auto route = service->open_dongle_route(default_id());
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().text, "dongle update running");
  auto tunnel = run(rt, service->tunnel_open(default_id()));
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(transport::transport_error_text(tunnel.error()), "device unreachable: dongle control: upgrade_running");
  service->state().end_upgrade(default_id());

  // Routes are counted per dongle: with two holders, resetting the first leaves the dongle's route
  // open, and resetting the second closes it. The dongle's entry must then be gone from the open
  // routes, not stay behind with a count of zero.
  auto first = service->open_dongle_route(default_id());
  auto second = service->open_dongle_route(default_id());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(service->dongle_route_open(default_id()));
  first->reset();
  EXPECT_TRUE(service->dongle_route_open(default_id()));
  second->reset();
  EXPECT_FALSE(service->dongle_route_open(default_id()));
  EXPECT_TRUE(service->state().routes()->look().open.empty());
}

TEST_F(DongleServiceTest, CommandsOnTheSimulatedDongle) {
  make_service();
  plug();
  pass();
  // The pass announces the dongle before its control session has delivered a state, so the live
  // event comes later and is waited for. The first event therefore carries "live":null, while the
  // list read afterwards holds a live object.
  ASSERT_TRUE(wait_until([&] { return has_event("dongle://live"); }));
  const auto names = sink->names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "dongle://attached");
  EXPECT_NE(sink->events()[0].payload.find(R"("live":null)"), std::string::npos);
  EXPECT_NE(sink->events()[0].payload.find(R"("firmware":{"kind":"version","major":3,"minor":7})"), std::string::npos);

  const auto listed = list_dongles(*service);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["deviceId"], default_text());
  EXPECT_TRUE(listed[0]["live"].is_object());

  // Argument checks, in order.
  struct Bad {
    std::string device_id, mode;
    std::optional<std::string> transport;
    std::string detail;
  };
  // The first entry has both a bad id and a bad mode, and the id is what gets reported: the id is
  // checked before the mode. Mode and transport names are case-sensitive, unlike ids, and a route
  // with its "dongle:" prefix is not an id.
  for (const auto& bad : std::vector<Bad>{{"01:23:45:67:89", "HQ", std::nullopt, R"(device_id: "01:23:45:67:89")"},
                                          {"dongle:" + default_text(), "hq", std::nullopt,
                                           "device_id: \"dongle:" + default_text() + "\""},
                                          {"", "hq", std::nullopt, R"(device_id: "")"},
                                          {default_text(), "HQ", std::nullopt, "mode: HQ"},
                                          {default_text(), "hq", "LE", "transport: LE"}}) {
    auto answer = run(rt, dongle_set_mode(*service, bad.device_id, bad.mode, bad.transport));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "invalid_argument");
    EXPECT_EQ(answer.error().detail(), bad.detail);
  }
  // Refused arguments must not leave a log line that reads like a change.
  EXPECT_EQ(count_logs("dongle mode change"), 0u);

  auto applied = run(rt, dongle_set_mode(*service, default_text(), "gaming", "classic"));
  ASSERT_TRUE(applied) << applied.error().code();
  EXPECT_EQ(applied->dump(), R"("applied")");
  EXPECT_EQ(count_logs("dongle mode change"), 1u);
  bool sent = false;
  // Each set_mode request overwrites the flag, so the last one sent decides. Its payload is the
  // mode byte followed by the transport byte: 01 for gaming, 01 for classic.
  for (const auto& request : dongle->requests())
    if (request.opcode == op::set_mode) sent = request.payload == sim::Bytes{0x01, 0x01};
  EXPECT_TRUE(sent);

  // Lower-case ids are accepted.
  std::string lower = default_text();
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  auto paired = run(rt, dongle_start_pairing(*service, lower));
  EXPECT_TRUE(paired);
  auto muted = run(rt, dongle_set_local_mic_mute(*service, default_text(), true));
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->is_boolean());
  EXPECT_EQ(count_logs("dongle pairing started"), 1u);
  EXPECT_EQ(count_logs("dongle silent mute change"), 1u);

  // Refused during an upgrade even with a running session; nothing logged as a change.
  claim_update(*service, default_id());
  auto refused = run(rt, dongle_set_mode(*service, default_text(), "hq", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "upgrade_running");
  EXPECT_EQ(count_logs("dongle mode change"), 1u);
  service->state().end_upgrade(default_id());

  // The tunnel pre-check on the simulated peer.
  auto peer = dp::PeerInfo{};
  peer.connected = true;
  // Transport 2 is refused as not Classic and transport 4 is accepted. No pass() runs between
  // set_peer() and tunnel_open(), so the check cannot lean on a watcher pass having picked up the
  // change.
  peer.active_transport = 2;
  peer.address = dongle_protocol::DongleId{{0x0A, 0xB1, 0xC2, 1, 2, 3}};
  dongle->set_peer(peer);
  auto le = run(rt, service->tunnel_open(default_id()));
  ASSERT_FALSE(le);
  EXPECT_EQ(transport::transport_error_text(le.error()),
            "device unreachable: the dongle's headset is not on a Classic link");
  peer.active_transport = 4;
  dongle->set_peer(peer);
  auto classic = run(rt, service->tunnel_open(default_id()));
  ASSERT_TRUE(classic);
  EXPECT_EQ(*classic, *peer.address);
  // The peer still counts as connected on transport 4; the missing address alone makes the answer
  // "no headset".
  peer.address.reset();
  dongle->set_peer(peer);
  auto nobody = run(rt, service->tunnel_open(default_id()));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(transport::transport_error_text(nobody.error()), "device unreachable: no headset on the dongle");

  // Unplugged: detached, then no control.
  bus->unplug(*dongle);
  // The service notices the unplugging through a watcher pass, so the detached event and the empty
  // list are checked after it.
  pass();
  EXPECT_EQ(sink->names().back(), "dongle://detached");
  EXPECT_EQ(list_dongles(*service).dump(), "[]");
  auto gone = run(rt, dongle_start_pairing(*service, default_text()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "dongle_no_control");
  EXPECT_EQ(gone.error().detail(), default_text());
}

TEST_F(DongleServiceTest, ReopeningClosesTheDisplacedSession) {
  make_service();
  plug();
  pass();
  ASSERT_TRUE(wait_until([&] { return has_event("dongle://live"); }));
  // Holding this pointer keeps the old session allocated, so the new one cannot land at the same
  // address and the inequality below proves that it is another session.
  auto first = service->state().control(default_id());
  ASSERT_TRUE(first);
  ASSERT_TRUE(rt.block_on(open_control_session(service, default_id(), true)));
  // Checked without waiting: the displaced session must have ended by the time
  // open_control_session() returns.
  EXPECT_TRUE(first->ended());
  const auto second = service->state().control(default_id());
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->ended());
}

TEST_F(DongleServiceTest, TwoDonglesAreListedByTheirIdText) {
  make_service();
  // The HID list has FF:EE:DD:CC:BB:AA first; the answer is in the order of the id texts.
  auto other = sim::SimDongle::create(sim::SimDongleOptions::with_serial("AABBCCDDEEFF"));
  bus->plug(other, NodeForm::Separate);
  // Only this dongle is stored in the fixture's member, so TearDown checks its refusals and not
  // those of the other one.
  plug();
  pass();
  // The id holds the serial's bytes in reverse: "AABBCCDDEEFF" becomes FF:EE:DD:CC:BB:AA.
  const dongle_protocol::DongleId other_id{{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}};
  ASSERT_TRUE(wait_until([&] { return service->find_dongle(default_id()) && service->find_dongle(other_id); }, 10000ms));
  const auto listed = list_dongles(*service);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["deviceId"], default_text());
  EXPECT_EQ(listed[1]["deviceId"], "FF:EE:DD:CC:BB:AA");
  for (const auto& dongle_record : listed) {
    EXPECT_EQ(dongle_record["product"], "Zorpel Dongle");
    EXPECT_TRUE(dongle_record["live"].is_object()) << dongle_record.dump();
  }
}

// Live records are written straight into the state, with no dongle plugged and no pass run, so the
// result depends on the records alone.
TEST_F(DongleServiceTest, ConnectedHeadsetsFromLiveRecords) {
  make_service();
  DongleLive with_route;
  with_route.headset_route = "dongle:BB:00:00:00:00:01";
  with_route.peer = DonglePeer{true, std::nullopt, "0A:B1:C2:00:00:01", "classic", true};
  // A copy that differs only in its missing route: of the two connected peers, just the one with a
  // headset route may be returned.
  DongleLive without_route = with_route;
  without_route.headset_route.reset();
  service->state().record_live(dongle_protocol::DongleId{{0xBB, 0, 0, 0, 0, 1}}, with_route);
  service->state().record_live(dongle_protocol::DongleId{{0xBB, 0, 0, 0, 0, 2}}, without_route);
  const auto headsets = service->connected_dongle_headsets();
  ASSERT_EQ(headsets.size(), 1u);
  EXPECT_EQ(headsets[0].id, "dongle:BB:00:00:00:00:01");
  EXPECT_EQ(headsets[0].name, "");
  EXPECT_EQ(headsets[0].address, "0A:B1:C2:00:00:01");
  // An id that was never recorded finds nothing, even with two other dongles' records in the
  // state.
  EXPECT_FALSE(service->find_dongle(dongle_protocol::DongleId{{0xBB, 0, 0, 0, 0, 3}}));
}

}  // namespace
}  // namespace tamri::dongle_test
