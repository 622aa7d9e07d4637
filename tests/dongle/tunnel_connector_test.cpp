// The registry, the headset-upgrade lease, the connector's roads and stream mode,
// against the simulated dongle at scaled time.
#include <gtest/gtest.h>

#include "dongle/tunnel_fixture.h"
#include "dongle/service.h"
#include "protocol/vmu_packet.h"

namespace tamri::dongle_test {
namespace {

using tunnel_stream::TunnelStream;

class ConnectorTest : public TunnelFixture {
 protected:
  std::shared_ptr<TunnelRegistry> registry = std::make_shared<TunnelRegistry>();
  std::string device = "dongle:" + format_bt_address(default_id());

  expected<transport::OpenedLink, TransportError> connect() {
    DongleConnector connector(opener(), peer_query(), registry, options);
    return run(connector.open(device, false));
  }

  expected<std::uint32_t, LeaseError> take_lease(std::shared_ptr<DongleTunnel> tunnel) {
    return run(take_upgrade_lease(registry, default_id(), tunnel));
  }

  std::shared_ptr<DongleTunnel> tunnel_of(const transport::OpenedLink& link) {
    return std::dynamic_pointer_cast<TunnelLink>(link.link)->tunnel();
  }
};

TEST_F(ConnectorTest, TheFreshRoadOpensByTargetOrByTheControlSessionsPeer) {
  auto first = connect();
  ASSERT_TRUE(first) << transport::transport_error_text(first.error());
  EXPECT_EQ(route_opens, 1);
  EXPECT_EQ(peer_queries, 0);
  EXPECT_EQ(registry->dongle_registry_get_arc(default_id()), tunnel_of(*first));
  ASSERT_TRUE(run(first->link->close()));
  EXPECT_EQ(registry->dongle_registry_get_arc(default_id()), nullptr) << "the last link shut the tunnel down";
  EXPECT_TRUE(wait_until([&] { return routes->counts.empty(); })) << "the route went with the tunnel";

  sim().edit([](auto& p) { p.target_present = false; });
  auto second = connect();
  ASSERT_TRUE(second) << transport::transport_error_text(second.error());
  EXPECT_EQ(peer_queries, 1) << "no target: the control session names the headset";
  const auto opens = sim().ctrl_payloads(dp::ctrl_op::open);
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens.back()[15], 1) << "always route 1";
  run(second->link->close());
}

TEST_F(ConnectorTest, TheConnectorRefusesBadRoutesAndARunningDongleUpdate) {
  DongleConnector connector(opener(), peer_query(), registry, options);
  auto bad = run(connector.open("dongle:AA:BB", false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TransportError::transport("not a dongle route: dongle:AA:BB"));
  refuse_route = true;
  auto running = run(connector.open(device, false));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), TransportError::connect_failed("dongle update running"));
  refuse_route = false;
  bus->unplug(*dongle);
  auto gone = run(connector.open(device, false));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), TransportError::device_unreachable("the dongle is not connected"));
}

TEST_F(ConnectorTest, AFailedFreshOpenShutsItsTunnelDown) {
  sim().edit([](auto& p) { p.open_statuses = {33}; });
  auto failed = connect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), TransportError::connect_failed("the dongle is updating"));
  EXPECT_EQ(registry->dongle_registry_get_arc(default_id()), nullptr);
  EXPECT_TRUE(wait_until([&] { return routes->counts.empty(); }));
}

TEST_F(ConnectorTest, TheLeaseExchange) {
  auto link = connect();
  ASSERT_TRUE(link);
  auto tunnel = tunnel_of(*link);
  const struct {
    std::function<void(sim::SimTunnelProfile&)> set;
    std::optional<std::string> error;  // none: granted
  } cases[] = {
      {[](auto& p) { p.begin_statuses = {0}; }, std::nullopt},
      {[](auto& p) { p.begin_statuses = {1}; }, std::nullopt},
      {[](auto& p) { p.begin_statuses = {1}; p.control_complete = false; }, std::nullopt},
      {[](auto& p) { p.begin_statuses = {1}; p.complete_status = 0x21; }, "BEGIN refused (0x21)"},
      {[](auto& p) { p.begin_statuses = {0x19}; }, "BEGIN refused (0x19)"},
  };
  for (const auto& c : cases) {
    sim().edit(c.set);
    auto taken = take_lease(tunnel);
    if (!c.error) {
      ASSERT_TRUE(taken) << taken.error().text();
      EXPECT_NE(*taken, 0U);
      EXPECT_TRUE(registry->dongle_registry_contains(default_id()));
      run(send_lease_end(registry, default_id()));
      EXPECT_FALSE(registry->dongle_registry_contains(default_id()));
      EXPECT_TRUE(wait_until([&] { return logged("dongle: lease ended"); }));
    } else {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().text(), *c.error);
    }
    sim().set_profile({});
    logs->clear();
  }
  const auto ends = sim().count(dp::ctrl_op::end);
  run(send_lease_end(registry, default_id()));
  EXPECT_EQ(sim().count(dp::ctrl_op::end), ends) << "no lease, nothing sent";
  run(link->link->close());
}

TEST_F(ConnectorTest, ALeaseGuardDroppedWithoutEndStillSendsEnd) {
  auto link = connect();
  ASSERT_TRUE(link);
  ASSERT_TRUE(take_lease(tunnel_of(*link)));
  {
    LeaseGuard guard(registry, default_id(), rt.executor());
  }
  EXPECT_TRUE(sim().wait_count(dp::ctrl_op::end, 1, 1000ms));
  EXPECT_TRUE(wait_until([&] { return !registry->dongle_registry_contains(default_id()); }));
  run(link->link->close());
}

TEST_F(ConnectorTest, AClassicLeaseReopensOnItsTunnelWithItsLeaseId) {
  auto link = connect();
  ASSERT_TRUE(link);
  auto tunnel = tunnel_of(*link);
  auto lease_id = take_lease(tunnel);
  ASSERT_TRUE(lease_id);
  ASSERT_TRUE(sim().wait_count(dp::ctrl_op::heartbeat, 1, 1000ms)) << "the lease heartbeat runs";
  sim().headset_link_down();
  ASSERT_TRUE(wait_until([&] { return current_session(*tunnel) == nullptr; }));
  const auto statuses = sim().ctrl_payloads(dp::ctrl_op::status).size();
  auto again = connect();
  ASSERT_TRUE(again) << transport::transport_error_text(again.error());
  EXPECT_EQ(tunnel_of(*again), tunnel) << "no new tunnel";
  EXPECT_EQ(route_opens, 1);
  const auto opens = sim().ctrl_payloads(dp::ctrl_op::open);
  EXPECT_EQ(opens.back()[16], *lease_id & 0xFF) << "opened under the lease";
  for (std::size_t i = statuses; i < sim().ctrl_payloads(dp::ctrl_op::status).size(); ++i)
    EXPECT_NE(sim().ctrl_payloads(dp::ctrl_op::status)[i][9], dp::status_page::target) << "no TARGET read";
  run(send_lease_end(registry, default_id()));
  run(again->link->close());
  run(link->link->close());
}

TEST_F(ConnectorTest, AnLeLeaseReopensWhileHeldAndIsTakenAgainOnceTheHeadsetIsBack) {
  sim().edit([](auto& p) { p.route = 2; });
  auto link = connect();
  ASSERT_TRUE(link) << transport::transport_error_text(link.error());
  auto tunnel = tunnel_of(*link);
  auto first = take_lease(tunnel);
  ASSERT_TRUE(first);

  // The lease survives: OPEN on route 2 with the lease id.
  sim().edit([](auto& p) { p.lease_kept_on_reboot = true; });
  sim().headset_gone();
  sim().headset_back();
  auto kept = connect();
  ASSERT_TRUE(kept) << transport::transport_error_text(kept.error());
  EXPECT_EQ(sim().ctrl_payloads(dp::ctrl_op::open).back()[15], 2);
  EXPECT_EQ(sim().ctrl_payloads(dp::ctrl_op::open).back()[16], *first & 0xFF);

  // The lease goes with the headset: not back yet, then back and the lease taken again.
  sim().edit([](auto& p) { p.lease_kept_on_reboot = false; });
  sim().headset_gone();
  auto early = connect();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), TransportError::device_unreachable("dongle tunnel: the headset is not back on the dongle yet"));
  EXPECT_TRUE(logged("dongle: the LE upgrade lease went with the headset's link"));
  sim().headset_back();
  auto back = connect();
  ASSERT_TRUE(back) << transport::transport_error_text(back.error());
  EXPECT_TRUE(logged("dongle: headset-upgrade lease taken again on a new link"));
  EXPECT_TRUE(sim().lease_held());
  run(send_lease_end(registry, default_id()));
  run(back->link->close());
  run(kept->link->close());
  run(link->link->close());
}

TEST_F(ConnectorTest, ALeaseOnAClosedTunnelTakesTheFreshRoadAndTheLeaseAgain) {
  auto link = connect();
  ASSERT_TRUE(link);
  auto tunnel = tunnel_of(*link);
  ASSERT_TRUE(take_lease(tunnel));
  close_tunnel_link(*tunnel);
  auto fresh = connect();
  ASSERT_TRUE(fresh) << transport::transport_error_text(fresh.error());
  EXPECT_NE(tunnel_of(*fresh), tunnel);
  EXPECT_EQ(route_opens, 2);
  EXPECT_TRUE(logged("dongle: headset-upgrade lease taken again on a new link"));
  ASSERT_TRUE(registry->peek_lease(default_id()));
  EXPECT_EQ(registry->peek_lease(default_id())->tunnel, tunnel_of(*fresh));

  // A failed re-take closes the new link and tunnel.
  auto fresh_tunnel = tunnel_of(*fresh);
  close_tunnel_link(*fresh_tunnel);
  sim().edit([](auto& p) { p.begin_statuses = {0x19}; });
  auto refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TransportError::connect_failed("dongle tunnel: no new upgrade lease: BEGIN refused (0x19)"));
  EXPECT_TRUE(logged("dongle: the update's lease was not taken again"));
  run(send_lease_end(registry, default_id()));
}

TEST_F(ConnectorTest, RefreshTellsAFailedReadFromAnInvalidPageAndKeepsTheCache) {
  using Outcome = TargetRefresh::Outcome;
  EXPECT_FALSE(run(refresh_dongle_target(registry, default_id()))) << "no tunnel: nothing";
  auto link = connect();
  ASSERT_TRUE(link);
  auto fresh = run(refresh_dongle_target(registry, default_id()));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->outcome, Outcome::Read);
  ASSERT_TRUE(fresh->target && std::holds_alternative<TargetView>(*fresh->target));
  const auto view = std::get<TargetView>(*fresh->target).page;

  // A refused read: not read again, with its warning; the cached target stays.
  sim().edit([](auto& p) { p.target_status = 0x21; });
  auto failed = run(refresh_dongle_target(registry, default_id()));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->outcome, Outcome::NotReadAgain);
  ASSERT_TRUE(failed->target && std::holds_alternative<TargetView>(*failed->target));
  EXPECT_EQ(std::get<TargetView>(*failed->target).page, view);
  bool warned = false;
  for (const auto& r : logs->records())
    if (r.message == "dongle tunnel: target not read again")
      warned = r.level == logging::Level::Warn &&
               r.field("error") == "refused: STATUS TARGET refused (0x21)";
  EXPECT_TRUE(warned);

  // A page that breaks its rules (schema 2) is told apart; the cache still stays.
  sim().edit([](auto& p) {
    p.target_status = 0;
    Bytes page(dp::kTargetPageSize, 0);
    page[0] = dp::ctrl_op::status;
    page[10] = dp::status_page::target;
    page[11] = 2;
    p.target_page = page;
  });
  auto invalid = run(refresh_dongle_target(registry, default_id()));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->outcome, Outcome::PageInvalid);
  ASSERT_TRUE(invalid->target && std::holds_alternative<TargetView>(*invalid->target));
  EXPECT_EQ(std::get<TargetView>(*invalid->target).page, view);
  EXPECT_EQ(log_field("dongle tunnel: target page refused", "error"), "TARGET_UNKNOWN_SCHEMA");
  EXPECT_EQ(make_tunnel_guard(1, tunnel_of(*link)).route, 1);
  run(link->link->close());
}

// ---- stream mode ----

class StreamTest : public ConnectorTest {
 protected:
  StreamTest() {
    sim().edit([](auto& p) { p.route = 2; });
  }

  // A headset upgrade data packet carrying `image` bytes.
  static Bytes data_packet(std::span<const std::uint8_t> image, bool last = false) {
    auto vmu = protocol::encode_vmu_packet(protocol::encode_data_packet(last, image));
    return gaia_frame(0x0C02, vmu);
  }
};

TEST_F(StreamTest, OptInChecksAndSecondOptInSendsNothing) {
  auto link = connect();
  ASSERT_TRUE(link);
  auto stream = std::dynamic_pointer_cast<TunnelStream>(link->link->upgrade_stream());
  ASSERT_TRUE(stream) << "an LE session with stream capabilities streams";
  auto no_lease = run(stream->opt_in(300));
  ASSERT_FALSE(no_lease);
  EXPECT_EQ(no_lease.error().text, "dongle stream: no active upgrade lease");
  auto never = run(stream->begin_batch(10));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text, "dongle tunnel: STREAM_V2 needs a fresh MAX_RX on this link first");
  ASSERT_TRUE(take_lease(tunnel_of(*link)));
  auto interior = run(stream->opt_in(300));
  ASSERT_TRUE(interior) << transport::transport_error_text(interior.error());
  EXPECT_EQ(*interior, 968U);
  const auto enables = sim().count(dp::ctrl_op::stream_v2);
  EXPECT_EQ(run(stream->opt_in(20)), interior);
  EXPECT_EQ(sim().count(dp::ctrl_op::stream_v2), enables) << "a second opt-in sends nothing";
  run(send_lease_end(registry, default_id()));
  run(link->link->close());
}

TEST_F(StreamTest, TheRemoteDeadlineLimit) {
  for (std::uint16_t deadline : {15000, 15001}) {
    sim().edit([deadline](auto& p) { p.deadline_ms = deadline; });
    auto link = connect();
    ASSERT_TRUE(link);
    ASSERT_TRUE(take_lease(tunnel_of(*link)));
    auto stream = link->link->upgrade_stream();
    auto interior = run(stream->opt_in(300));
    if (deadline == 15000) {
      EXPECT_TRUE(interior);
    } else {
      ASSERT_FALSE(interior);
      EXPECT_EQ(interior.error(),
                TransportError::refused({"dongle_upgrade_unsupported", "STREAM_V2 remote deadline 15001 ms"}));
    }
    run(send_lease_end(registry, default_id()));
    run(link->link->close());
  }
}

TEST_F(StreamTest, AnImageCrossesInBatchesByteForByte) {
  auto link = connect();
  ASSERT_TRUE(link);
  ASSERT_TRUE(take_lease(tunnel_of(*link)));
  auto stream = link->link->upgrade_stream();
  auto interior = run(stream->opt_in(300));
  ASSERT_TRUE(interior);
  Bytes image(20 * 1024);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::size_t chunk = *interior - 1;  // one byte of the packet is the last-packet flag
  const std::size_t batch_bytes = 4096;
  std::vector<Bytes> sent;
  auto ok = run([](transport::OpenedLink& l, const Bytes& image, std::size_t chunk, std::size_t batch_bytes,
                   std::vector<Bytes>& sent) -> awaitable<bool> {
    auto stream = l.link->upgrade_stream();
    std::size_t at = 0;
    while (at < image.size()) {
      const std::size_t end = std::min(image.size(), at + batch_bytes);
      std::uint32_t planned = 0;
      for (std::size_t p = at; p < end; p += chunk) planned += static_cast<std::uint32_t>(std::min(chunk, end - p));
      auto begun = co_await stream->begin_batch(planned);
      if (!begun) {
        ADD_FAILURE() << transport::transport_error_text(begun.error());
        co_return false;
      }
      for (std::size_t p = at; p < end; p += chunk) {
        const auto n = std::min(chunk, end - p);
        auto packet = data_packet(std::span(image).subspan(p, n), p + n == image.size());
        sent.push_back(packet);
        auto written = co_await l.link->send(packet);
        if (!written) {
          ADD_FAILURE() << transport::transport_error_text(written.error());
          co_return false;
        }
      }
      auto drained = co_await stream->await_batch();
      if (!drained) {
        ADD_FAILURE() << transport::transport_error_text(drained.error());
        co_return false;
      }
      EXPECT_EQ(stream->window_credit(), 0U);
      at = end;
    }
    co_return true;
  }(*link, image, chunk, batch_bytes, sent));
  ASSERT_TRUE(ok);
  EXPECT_EQ(sim().parents(), sent) << "every packet reached the dongle in order";
  EXPECT_TRUE(wait_until([&] { return headset->received_raw().size() >= sent.size(); }));
  Bytes received;
  for (const auto& raw : headset->received_raw()) received.insert(received.end(), raw.begin(), raw.end());
  Bytes expected;
  for (const auto& s : sent) expected.insert(expected.end(), s.begin(), s.end());
  EXPECT_EQ(received, expected) << "byte for byte at the headset";
  EXPECT_TRUE(logged("dongle stream: batch complete"));
  EXPECT_TRUE(sim().violations().empty());
  run(send_lease_end(registry, default_id()));
  run(link->link->close());
}

TEST_F(StreamTest, StreamFaultsCloseTheSession) {
  const struct {
    std::function<void(sim::SimTunnelProfile&)> set;
    bool begin_first;
    std::string warning;
  } cases[] = {
      {[](auto&) {}, false, "dongle stream: DATA outside a batch; closing the session"},
      {[](auto& p) { p.reverse_receipts = true; }, true, "dongle stream: TX_ACCEPTED out of order; closing the session"},
  };
  for (const auto& c : cases) {
    sim().set_profile({});
    sim().edit([](auto& p) { p.route = 2; });
    sim().edit(c.set);
    auto link = connect();
    ASSERT_TRUE(link);
    ASSERT_TRUE(take_lease(tunnel_of(*link)));
    auto stream = link->link->upgrade_stream();
    ASSERT_TRUE(run(stream->opt_in(300)));
    auto outcome = run([](transport::OpenedLink& l, bool begin) -> awaitable<expected<void, TransportError>> {
      auto stream = l.link->upgrade_stream();
      Bytes image(10, 1);
      if (begin) {
        auto begun = co_await stream->begin_batch(40);
        if (!begun) co_return unexpected(begun.error());
      }
      for (int i = 0; i < (begin ? 4 : 1); ++i) {
        auto sent = co_await l.link->send(data_packet(image));
        if (!sent) co_return unexpected(sent.error());
      }
      co_return co_await stream->await_batch();
    }(*link, c.begin_first));
    ASSERT_FALSE(outcome) << c.warning;
    EXPECT_TRUE(logged(c.warning)) << c.warning;
    EXPECT_TRUE(std::dynamic_pointer_cast<TunnelLink>(link->link)->session()->is_closed());
    run(send_lease_end(registry, default_id()));
    run(link->link->close());
  }
}

}  // namespace
}  // namespace tamri::dongle_test

namespace tamri::dongle_test {
namespace {

// What `connect` gets for a "dongle:" route: the dongle service's connector, over its
// own HID backend, route count and tunnel registry.
TEST_F(ConnectorTest, TheServicesConnectorOpensThroughTheTunnel) {
  auto tunnels = std::make_shared<TunnelService>(rt.executor(), options);
  DongleServiceOptions service_options;
  service_options.tunnels = tunnels;
  auto service = std::make_shared<DongleService>(std::make_shared<RealBackend>(backend),
                                                 std::make_shared<DongleEventSink>(nullptr), FirmwareSources{},
                                                 service_options);
  auto connector = service->dongle_connector();
  auto opened = run(connector->open(device, false));
  ASSERT_TRUE(opened) << transport::transport_error_text(opened.error());
  EXPECT_TRUE(service->dongle_route_open(default_id()));
  const auto echo = gaia_frame(0x0107, Bytes{5});
  auto reply = run([](transport::OpenedLink& l, Bytes f, std::size_t n) -> awaitable<Bytes> {
    (void)co_await l.link->send(f);
    Bytes got;
    while (got.size() < n) {
      auto chunk = co_await l.incoming.recv_until(std::chrono::steady_clock::now() + 1s);
      if (!chunk) break;
      got.insert(got.end(), chunk->begin(), chunk->end());
    }
    co_return got;
  }(*opened, gaia_frame(0x0007, Bytes{5}), echo.size()));
  EXPECT_EQ(reply, echo);
  ASSERT_TRUE(run(opened->link->close()));
  EXPECT_TRUE(sim().wait_count(dp::ctrl_op::close, 1, 1000ms));
  EXPECT_TRUE(wait_until([&] { return !service->dongle_route_open(default_id()); })) << "the pump stopped, the route went";
  {
    std::lock_guard lock(service->inventory_lock);
    service->inventory.upgrade = UpgradeJob{};
  }
  auto refused = run(connector->open(device, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TransportError::connect_failed("dongle update running"));
}

}  // namespace
}  // namespace tamri::dongle_test
