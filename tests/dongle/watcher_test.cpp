// The watcher's passes on the simulated dongle with scaled periods, the control-target
// stage through a faked tunnel registry, and the version query on the simulated update
// collection.
#include "dongle/service_fixture.h"
#include "dongle/update_claim.h"
#include "dongle/upgrade/version_query.h"
#include "runtime/timer.h"

namespace tamri::dongle_test {
namespace {

namespace dp = dongle_protocol;

class WatcherTest : public ServiceTest {};

TEST_F(WatcherTest, NoDongleNothingHappens) {
  make_service();
  pass();
  pass();
  EXPECT_TRUE(sink->events().empty());
  for (const auto& r : logs.records()) EXPECT_NE(r.target.rfind("tamri_app_lib::dongle::watcher", 0), 0u) << r.line();
}

TEST_F(WatcherTest, AttachLiveDetachInOrder) {
  make_service();
  plug(NodeForm::Shared);
  pass();
  ASSERT_TRUE(wait_until([&] { return has_event("dongle://live"); }));
  EXPECT_EQ(sink->names().front(), "dongle://attached");
  EXPECT_EQ(count_logs("dongle attached"), 1u);
  for (const auto& r : logs.records())
    if (r.message == "dongle attached") {
      EXPECT_EQ(r.field("product"), R"(Some("Zorpel Dongle"))");
      EXPECT_EQ(r.field("firmware"), "Version { major: 3, minor: 7 }");
    }
  pass();  // nothing new
  EXPECT_EQ(count_logs("dongle attached"), 1u);

  auto session = service->state().control(default_id());
  ASSERT_TRUE(session);
  bus->unplug(*dongle);
  sink->clear();
  pass();
  EXPECT_EQ(sink->names(), std::vector<std::string>{"dongle://detached"});
  EXPECT_EQ(sink->events()[0].payload, R"({"deviceId":")" + default_text() + R"("})");
  EXPECT_TRUE(session->ended());
  EXPECT_FALSE(service->find_dongle(default_id()));
  // The INFO line comes before the event.
  EXPECT_EQ(count_logs("dongle detached"), 1u);
}

TEST_F(WatcherTest, FailedEnumerationDetachesAndReattaches) {
  make_service();
  plug();
  pass();
  ASSERT_TRUE(wait_until([&] { return has_event("dongle://live"); }));
  const auto generation = service->state().known(default_id()).value().generation;
  sink->clear();
  bus->fail_next_refresh("enumeration failed");
  pass();
  EXPECT_EQ(sink->names(), std::vector<std::string>{"dongle://detached"});
  pass();
  ASSERT_TRUE(wait_until([&] { return has_event("dongle://live"); }));
  EXPECT_EQ(sink->names()[1], "dongle://attached");
  EXPECT_GT(service->state().known(default_id()).value().generation, generation);
}

TEST_F(WatcherTest, FailedVersionQueryAttachesUnknown) {
  auto options = scaled_options();
  options.version_wait = scaled(500ms);  // runs out
  make_service(options);
  plug();
  sim::SimVersionReply silent;
  silent.silent = true;
  dongle->set_version_reply(silent);
  pass();
  EXPECT_NE(sink->events().at(0).payload.find(R"("firmware":{"kind":"unknown"})"), std::string::npos);
  EXPECT_EQ(count_logs("dongle version query failed"), 1u);
}

TEST_F(WatcherTest, RestartsNoSoonerThanTheSpacing) {
  make_service();
  plug();
  pass();
  // The session ends on its own (here: closed behind the watcher's back).
  rt.block_on(close_control_session(service, default_id()));
  const auto opened = service->state().control_opened_at(default_id());
  ASSERT_TRUE(opened);
  const auto opened_at = *opened;
  pass();  // too early
  EXPECT_EQ(count_logs("restarting the dongle control session"), 0u);
  while (std::chrono::steady_clock::now() - opened_at < service->restart_spacing) std::this_thread::sleep_for(5ms);
  pass();
  EXPECT_EQ(count_logs("restarting the dongle control session"), 1u);
  pass();  // running again: no restart
  EXPECT_EQ(count_logs("restarting the dongle control session"), 1u);
}

TEST_F(WatcherTest, FailingControlOpenIsRetriedAfterTheSpacing) {
  sim::SimDongleOptions options;
  options.control = false;  // enumerated without control, then claimed: every open fails
  make_service();
  dongle = sim::SimDongle::create(options);
  bus->plug(dongle, NodeForm::Separate);
  pass();
  {
    const auto known = service->state().known(default_id()).value();
    (void)service->state().record_attached(AttachedDongle{known.product, default_id(), true, known.tunnel}, known.firmware);
  }
  pass();  // no instant recorded yet: tried at once
  EXPECT_EQ(count_logs("restarting the dongle control session"), 1u);
  EXPECT_EQ(count_logs("dongle control collection did not open"), 1u);
  pass();
  EXPECT_EQ(count_logs("restarting the dongle control session"), 1u);
  std::this_thread::sleep_for(service->restart_spacing);
  pass();
  EXPECT_EQ(count_logs("restarting the dongle control session"), 2u);
}

TEST_F(WatcherTest, UpgradeSuspendsEveryStage) {
  make_service();
  // The update runs on another dongle, attached before this one was plugged.
  const dongle_protocol::DongleId updating{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
  claim_update(*service, updating);
  plug();
  pass();
  EXPECT_TRUE(sink->events().empty());
  service->state().end_upgrade(updating);
  pass();
  const auto names = sink->names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "dongle://detached");  // the dongle that was updated, never plugged
  EXPECT_EQ(names[1], "dongle://attached");
}

// A registry with one live tunnel whose reads are scripted.
class FakeTunnels final : public TunnelAccess {
 public:
  bool lease = false;
  std::optional<TargetRecord> cached;
  std::optional<TargetRecord> refreshed;
  std::atomic<int> refreshes{0}, reads{0}, temporary_starts{0};
  std::atomic<std::uint8_t> route{1};  // of the page a read answers
  std::atomic<bool> route_seen_during_read{false};
  DongleService* service = nullptr;
  NoTunnels locks;

  bool dongle_registry_contains(const dongle_protocol::DongleId&) override { return lease; }
  std::optional<TargetRecord> dongle_registry_take(const dongle_protocol::DongleId&) override { return cached; }
  std::shared_ptr<runtime::Mutex<>> dongle_registry_get(const dongle_protocol::DongleId& id) override {
    return locks.dongle_registry_get(id);
  }
  std::shared_ptr<TunnelChannel> dongle_registry_get_arc(const dongle_protocol::DongleId&) override { return nullptr; }
  boost::asio::awaitable<std::optional<TargetRecord>> refresh_dongle_target(const dongle_protocol::DongleId&) override {
    ++refreshes;
    co_return refreshed;
  }
  expected<std::shared_ptr<TunnelChannel>, transport::TransportError> start_tunnel_link(
      std::unique_ptr<RoutedLink> link) override {
    ++temporary_starts;
    return holding_tunnel(std::move(link));
  }
  boost::asio::awaitable<expected<TargetRecord, transport::TransportError>> read_dongle_status(TunnelChannel&) override {
    ++reads;
    route_seen_during_read = service->dongle_route_open(default_id());
    dp::TargetPage page;
    page.present = true;
    page.available = true;
    page.route = route;
    page.address = dongle_protocol::DongleId{{0x0A, 0xB1, 0xC2, 7, 7, 7}};
    co_return TargetRecord{page, 0x0001};
  }
  boost::asio::awaitable<void> close_tunnel_link(std::shared_ptr<TunnelChannel>) override { co_return; }
  std::shared_ptr<session::LinkConnector> connector(RouteOpener opener, PeerQuery peer) override {
    return locks.connector(std::move(opener), std::move(peer));
  }
};

class TargetWatcherTest : public WatcherTest {
 protected:
  // The service reads control targets through `tunnels`; a dongle that offers a tunnel is
  // plugged in and watched until its live state is published (false when it is not).
  bool start_with_tunnel_dongle() {
    auto options = scaled_options();
    options.tunnels = tunnels;
    make_service(options);
    tunnels->service = service.get();
    auto info = sim::consumer_info();
    info.capabilities |= 1U << 10;
    plug();
    dongle->set_info(info);
    pass();
    return wait_until([&] { return has_event("dongle://live"); });
  }

  std::shared_ptr<FakeTunnels> tunnels = std::make_shared<FakeTunnels>();
};

TEST_F(TargetWatcherTest, TargetStageReadsThroughATemporaryTunnel) {
  ASSERT_TRUE(start_with_tunnel_dongle());
  pass();  // the published live state asks for a target read
  EXPECT_EQ(tunnels->temporary_starts.load(), 1);
  EXPECT_FALSE(tunnels->route_seen_during_read.load()) << "the watcher's own read is no headset route";
  EXPECT_FALSE(service->dongle_route_open(default_id()));
  EXPECT_EQ(count_logs("dongle control target"), 1u);
  auto live = service->find_dongle(default_id());
  ASSERT_TRUE(live && live->control_target);
  EXPECT_TRUE(live->control_target->available);

  // A leased route: the cached target is used, nothing is read.
  tunnels->lease = true;
  tunnels->cached = std::get<0>(std::make_tuple(TargetRecord{dp::PageCheck::WrongCode, 0}));
  auto route = service->open_dongle_route(default_id());
  ASSERT_TRUE(route);
  const int reads = tunnels->reads;
  pass();
  EXPECT_EQ(tunnels->reads.load(), reads);
  EXPECT_EQ(tunnels->refreshes.load(), 0);
  live = service->find_dongle(default_id());
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->control_target);  // the page-less target was published
  EXPECT_EQ(count_logs("dongle control target"), 1u);
}

TEST_F(TargetWatcherTest, ARouteThatOpensAndClosesBetweenTwoPassesHasTheTargetReadAgain) {
  ASSERT_TRUE(start_with_tunnel_dongle());
  pass();
  ASSERT_EQ(tunnels->reads.load(), 1);
  // The headset is connected through the dongle and let go again within one pass
  // spacing, while the dongle moved it to LE Audio.
  tunnels->route = 2;
  {
    auto route = service->open_dongle_route(default_id());
    ASSERT_TRUE(route);
  }
  EXPECT_FALSE(service->dongle_route_open(default_id()));
  pass();
  EXPECT_EQ(tunnels->reads.load(), 2);
  auto live = service->find_dongle(default_id());
  ASSERT_TRUE(live && live->control_target);
  EXPECT_EQ(live->control_target->route, "le");
  // The watcher's own read through a temporary tunnel is no route change: nothing more
  // is read until something changes.
  pass();
  pass();
  EXPECT_EQ(tunnels->reads.load(), 2);
}

// The HID backend with a step of the test's own before each opening of a collection.
class HookedBackend final : public DongleBackend {
 public:
  HookedBackend(std::shared_ptr<DongleBackend> inner, std::function<void(LinkKind)> before_open)
      : inner_(std::move(inner)), before_open_(std::move(before_open)) {}
  std::vector<AttachedDongle> list_dongles() override { return inner_->list_dongles(); }
  std::shared_ptr<DfuOpener> dfu_opener() override { return inner_->dfu_opener(); }
  expected<HidLink, LinkError> open(const dongle_protocol::DongleId& id, LinkKind kind) override {
    before_open_(kind);
    return inner_->open(id, kind);
  }

 private:
  std::shared_ptr<DongleBackend> inner_;
  std::function<void(LinkKind)> before_open_;
};

// A dongle update that starts while the watcher opens the tunnel collection for a target
// read (the read found no update before it opened): nothing is read through it, so no
// tunnel traffic reaches the dongle during its update.
TEST_F(TargetWatcherTest, AnUpdateStartedWhileTheTunnelOpensStopsTheTargetRead) {
  ASSERT_TRUE(start_with_tunnel_dongle());
  pass();
  ASSERT_EQ(tunnels->temporary_starts.load(), 1);
  {
    auto route = service->open_dongle_route(default_id());  // a headset connected and let go
    ASSERT_TRUE(route);
  }
  service->hid = std::make_shared<HookedBackend>(service->hid, [this](LinkKind kind) {
    if (kind != LinkKind::Tunnel) return;
    claim_update(*service, default_id());
  });
  pass();
  EXPECT_EQ(tunnels->temporary_starts.load(), 1) << "a tunnel was started during the update";
  EXPECT_EQ(tunnels->reads.load(), 1);
  EXPECT_FALSE(service->dongle_route_open(default_id()));
  service->state().end_upgrade(default_id());
}

TEST_F(WatcherTest, TargetNotReadWhenTheTunnelCannotOpen) {
  test::ScopedCapture debug_logs(logging::Level::Debug);
  make_service();
  sim::SimDongleOptions options;
  options.tunnel = false;
  dongle = sim::SimDongle::create(options);
  bus->plug(dongle, NodeForm::Separate);
  pass();
  ASSERT_TRUE(wait_until([&] { return has_event("dongle://live"); }));
  // Claim a tunnel so that the target stage tries one.
  {
    auto live = service->find_dongle(default_id()).value();
    live.tunnel = true;
    service->state().record_live(default_id(), live);
  }
  service->state().mark_live_ready(default_id());
  pass();
  bool logged = false;
  for (const auto& r : debug_logs.records())
    if (r.message == "dongle target not read") logged = r.field("error").rfind("connect failed: ", 0) == 0;
  EXPECT_TRUE(logged);
}

// ---- the version query ----
class VersionQueryTest : public ServiceTest {
 protected:
  // `wait`: the version's wait, which only a silent dongle's query runs out.
  expected<DongleVersionReadback, dongle_dfu::UpgradeFailure> query(sim::SimVersionReply reply,
                                                                     std::chrono::milliseconds wait = scaled(5000ms)) {
    make_service();
    plug();
    dongle->set_version_reply(std::move(reply));
    return run(rt, query_dongle_version(service->hid->dfu_opener(), default_id(), wait));
  }
};

// The dongle reads every report with its own decoder and answers none whose layout is
// off: a status request laid out any other way than it expects gets no status answer.
TEST_F(VersionQueryTest, ReadsVersionAndVariant) {
  auto result = query({});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (DongleVersionReadback{3, 7, 1, "ZRPL-001"}));
  EXPECT_EQ(count_logs("dongle firmware version"), 1u);
  EXPECT_EQ(dongle->refusals(), std::vector<sim::Refusal>{}) << "the dongle took every report";
  // Status request, version request, variant request, closing request.
  const auto requests = dongle->update_requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto decoded = [&](std::size_t i) { return sim::decode_update_report(requests[i]); };
  ASSERT_TRUE(decoded(0) && decoded(3));
  EXPECT_EQ(std::get<sim::UpdateFeature>(*decoded(0)).code, 0x02);
  EXPECT_EQ(requests[1][2], 25);
  EXPECT_EQ(requests[2][2], 27);
  EXPECT_EQ(std::get<sim::UpdateFeature>(*decoded(3)).code, 0x07);
}

TEST_F(VersionQueryTest, AVariantThatIsNotUtf8IsRepairedLikeEveryOutsideText) {
  // E2 82 starts a three-byte character that 'A' breaks off: one replacement for the
  // broken part, not one per byte.
  sim::SimVersionReply reply;
  reply.variant = sim::Bytes{'Z', 0xE2, 0x82, 'A', '-', '0', 0xFF, '1'};
  auto result = query(reply);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->variant, "Z\xEF\xBF\xBD" "A-0\xEF\xBF\xBD" "1");
}

TEST_F(VersionQueryTest, Failures) {
  struct Case {
    const char* name;
    sim::SimVersionReply reply;
    std::string reason;
  };
  sim::SimVersionReply short_confirm;
  short_confirm.version_payload = sim::Bytes{0, 1, 0, 2, 0};
  sim::SimVersionReply variant_first;
  variant_first.variant_first = true;
  sim::SimVersionReply error;
  error.error_code = 0x0021;
  sim::SimVersionReply silent;
  silent.silent = true;
  sim::SimVersionReply refused;
  refused.status = 1;
  for (const auto& c : std::vector<Case>{{"short", short_confirm, "protocol_malformed_packet"},
                                         {"variant first", variant_first, "protocol_unexpected_opcode"},
                                         {"error", error, "device_error_0x21"},
                                         {"silent", silent, "link_timeout"},
                                         {"refused", refused, "connect_failed"}}) {
    SCOPED_TRACE(c.name);
    auto result = c.reply.silent ? query(c.reply, scaled(500ms)) : query(c.reply);
    ASSERT_FALSE(result);
    bool logged = false;
    for (const auto& r : logs.records())
      if (r.message == "dongle version query failed") logged = r.field("error") == c.reason;
    EXPECT_TRUE(logged);
  }
}

TEST_F(VersionQueryTest, AbortBeforeVersionIsIgnoredAndVariantIsLossy) {
  sim::SimVersionReply reply;
  reply.abort_first = true;
  reply.variant = {'A', 0xFF, 'B', 'C', 'D', 'E', 'F', 'G'};
  auto result = query(reply);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->variant, "A\xEF\xBF\xBD" "BCDEFG");
}

}  // namespace
}  // namespace tamri::dongle_test
