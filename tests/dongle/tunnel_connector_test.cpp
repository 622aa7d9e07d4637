// The registry, the headset-upgrade lease, the connector's roads and stream mode,
// against the simulated dongle at scaled time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <span>

#include "core/expected.h"
#include "dongle/tunnel_fixture.h"
#include "dongle/service.h"
#include "dongle/update_claim.h"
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

  // The dongle service as the program makes it, over this fixture's HID backend, with its
  // own tunnel registry.
  struct MadeService {
    std::shared_ptr<TunnelService> tunnels;
    std::shared_ptr<DongleService> service;
  };
  MadeService dongle_service() {
    auto tunnels = std::make_shared<TunnelService>(rt.executor(), options);
    DongleServiceOptions service_options;
    service_options.tunnels = tunnels;
    auto service = std::make_shared<DongleService>(std::make_shared<RealBackend>(backend),
                                                   std::make_shared<DongleEventSink>(nullptr), FirmwareSources{},
                                                   service_options);
    return {tunnels, service};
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
  EXPECT_TRUE(wait_until([&] { return routes->look().open.empty(); })) << "the route went with the tunnel";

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
  EXPECT_TRUE(wait_until([&] { return routes->look().open.empty(); }));
}

TEST_F(ConnectorTest, TheLeaseExchange) {
  const struct {
    std::function<void(sim::SimTunnelProfile&)> set;
    std::optional<std::string> error;  // none: granted
    bool no_completion = false;        // BEGIN answered 1 and no completion follows
  } cases[] = {
      {[](auto& p) { p.begin_statuses = {0}; }, std::nullopt},
      {[](auto& p) { p.begin_statuses = {1}; }, std::nullopt},
      {[](auto& p) { p.begin_statuses = {1}; p.control_complete = false; }, std::nullopt, true},
      {[](auto& p) { p.begin_statuses = {1}; p.complete_status = 0x21; }, "BEGIN refused (0x21)"},
      {[](auto& p) { p.begin_statuses = {0x19}; }, "BEGIN refused (0x19)"},
      // Accepted, but the lease page names another host: refused with status 4.
      {[](auto& p) { p.begin_statuses = {0}; p.lease_held_by_other = true; }, "BEGIN refused (0x04)"},
      {[](auto& p) { p.begin_statuses = {1}; p.control_complete = false; p.lease_held_by_other = true; },
       "BEGIN refused (0x04)", true},
      // Replies of the wrong length, or answering another op.
      {[](auto& p) { p.begin_reply = Bytes{dp::ctrl_op::begin, 0, 0, 0, 0, 0, 0, 0, 0}; },
       "send failed: dongle tunnel: bad BEGIN reply"},
      {[](auto& p) { p.begin_reply = Bytes{dp::ctrl_op::end, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
       "send failed: dongle tunnel: bad BEGIN reply"},
  };
  for (const auto& c : cases) {
    // A tunnel of its own for each case: only a BEGIN without completion runs out the wait
    // for it (then the LEASE page tells).
    options.begin_completion = c.no_completion ? scaled(500ms) : scaled_tunnel_options().begin_completion;
    auto link = connect();
    ASSERT_TRUE(link);
    auto tunnel = tunnel_of(*link);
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
    const auto ends = sim().count(dp::ctrl_op::end);
    run(send_lease_end(registry, default_id()));
    EXPECT_EQ(sim().count(dp::ctrl_op::end), ends) << "no lease, nothing sent";
    run(link->link->close());
  }
}

// END and HEARTBEAT outcomes are only logged: the dongle's time-to-live ends a lease
// whose END it refused, and a refused HEARTBEAT is followed by the next one.
TEST_F(ConnectorTest, TheLeaseEndAndHeartbeatOnlyLogWhatTheDongleAnswers) {
  auto link = connect();
  ASSERT_TRUE(link);
  auto tunnel = tunnel_of(*link);
  auto lease_heartbeats = [&] {
    std::size_t n = 0;
    for (const auto& p : sim().ctrl_payloads(dp::ctrl_op::heartbeat)) n += p[9] != 0 || p[10] != 0 || p[11] != 0 || p[12] != 0;
    return n;
  };
  sim().edit([](auto& p) { p.lease_heartbeat_status = 1; });
  auto lease_id = take_lease(tunnel);
  ASSERT_TRUE(lease_id);
  EXPECT_TRUE(wait_until([&] { return lease_heartbeats() >= 2; })) << "a refused heartbeat is followed by the next";
  bool refused = false;
  for (const auto& r : logs->records())
    if (r.message == "dongle: lease HEARTBEAT refused") refused = r.level == logging::Level::Warn && r.field("result") == "1";
  EXPECT_TRUE(refused);
  EXPECT_TRUE(registry->dongle_registry_contains(default_id())) << "the lease is still held";

  const struct {
    std::uint8_t status;
    std::string message;
    logging::Level level;
    std::string result;  // the field `result`; empty: the record names the lease id instead
  } ends[] = {
      {15, "dongle: lease ended", logging::Level::Info, ""},
      {16, "dongle: END refused (the TTL ends the lease)", logging::Level::Warn, "16"},
      {0xFF, "dongle: END refused (the TTL ends the lease)", logging::Level::Warn, "255"},
  };
  for (const auto& c : ends) {
    SCOPED_TRACE(c.status);
    if (!registry->dongle_registry_contains(default_id())) {
      ASSERT_TRUE(take_lease(tunnel));
    }
    logs->clear();
    sim().edit([&](auto& p) { p.end_status = c.status; });
    run(send_lease_end(registry, default_id()));
    EXPECT_FALSE(registry->dongle_registry_contains(default_id())) << "the lease record goes whatever the answer";
    bool found = false;
    for (const auto& r : logs->records())
      if (r.message == c.message && r.level == c.level)
        found = c.result.empty() ? r.field("lease_id") != "<absent>" : r.field("result") == c.result;
    EXPECT_TRUE(found) << c.message;
  }
  // A HEARTBEAT of an ended lease stops at its next tick.
  const auto after_end = lease_heartbeats();
  ASSERT_TRUE(sim().wait_count(dp::ctrl_op::heartbeat, sim().count(dp::ctrl_op::heartbeat) + 3, 2000ms));
  EXPECT_LE(lease_heartbeats(), after_end + 1);
  run(link->link->close());
}

TEST_F(ConnectorTest, ALeaseGuardDroppedWithoutEndStillSendsEnd) {
  auto link = connect();
  ASSERT_TRUE(link);
  ASSERT_TRUE(take_lease(tunnel_of(*link)));
  {
    LeaseGuard guard(registry, default_id(), rt.executor());
  }
  EXPECT_TRUE(sim().wait_count(dp::ctrl_op::end, 1, 5000ms));
  EXPECT_TRUE(wait_until([&] { return !registry->dongle_registry_contains(default_id()); }));
  run(link->link->close());
}

TEST_F(ConnectorTest, AClassicLeaseReopensOnItsTunnelWithItsLeaseId) {
  auto link = connect();
  ASSERT_TRUE(link);
  auto tunnel = tunnel_of(*link);
  auto lease_id = take_lease(tunnel);
  ASSERT_TRUE(lease_id);
  ASSERT_TRUE(sim().wait_count(dp::ctrl_op::heartbeat, 1, 5000ms)) << "the lease heartbeat runs";
  sim().headset_link_down();
  ASSERT_TRUE(wait_until([&] { return tunnel->current_session() == nullptr; }));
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

// The simulated dongle knows a reboot by the headset's own count: a look at the headset
// while it is down would miss a reboot that a busy machine lets end before the look. A
// reboot without down time is that case on an idle machine.
TEST_F(ConnectorTest, AHeadsetRebootIsSeenAtTheDongleEvenOnceTheHeadsetIsBack) {
  sim().edit([](auto& p) { p.route = 2; });
  auto link = connect();
  ASSERT_TRUE(link) << transport::transport_error_text(link.error());
  ASSERT_TRUE(take_lease(tunnel_of(*link)));
  ASSERT_TRUE(sim().lease_held());
  headset->reboot(0ms);
  EXPECT_TRUE(wait_until([&] { return sim().headset_reboots() == 1; })) << "the reboot counted";
  EXPECT_FALSE(sim().lease_held()) << "the LE lease went with it";
  run(send_lease_end(registry, default_id()));
  run(link->link->close());
}

TEST_F(ConnectorTest, ALeaseOnAClosedTunnelTakesTheFreshRoadAndTheLeaseAgain) {
  auto link = connect();
  ASSERT_TRUE(link);
  auto tunnel = tunnel_of(*link);
  ASSERT_TRUE(take_lease(tunnel));
  tunnel->close();
  auto fresh = connect();
  ASSERT_TRUE(fresh) << transport::transport_error_text(fresh.error());
  EXPECT_NE(tunnel_of(*fresh), tunnel);
  EXPECT_EQ(route_opens, 2);
  EXPECT_TRUE(logged("dongle: headset-upgrade lease taken again on a new link"));
  ASSERT_TRUE(registry->peek_lease(default_id()));
  EXPECT_EQ(registry->peek_lease(default_id())->tunnel, tunnel_of(*fresh));

  // A failed re-take closes the new link and tunnel.
  auto fresh_tunnel = tunnel_of(*fresh);
  fresh_tunnel->close();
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
  // The headset upgrade's abort request.
  static Bytes abort_packet() { return gaia_frame(0x0C02, protocol::encode_vmu_packet(protocol::vmu_request(7))); }

  // A session on the LE target with the lease taken; `opt_in` the answer to STREAM_V2.
  struct Streaming {
    transport::OpenedLink link;
    expected<std::uint32_t, TransportError> opt_in = 0U;
  };
  Streaming streaming() {
    auto link = connect();
    EXPECT_TRUE(link) << transport::transport_error_text(link.error());
    if (!link) std::abort();
    EXPECT_TRUE(take_lease(tunnel_of(*link)));
    auto interior = run(link->link->upgrade_stream()->opt_in(300));
    return Streaming{std::move(*link), std::move(interior)};
  }

  // One batch planned at `planned` image bytes that carries `packets` data packets of 10
  // image bytes each and is then waited for; the first failure, with the step it came from.
  struct BatchOutcome {
    std::string step;  // "begin", "data", "drain", or empty on success
    std::optional<TransportError> error;
  };
  BatchOutcome batch(transport::OpenedLink& link, std::uint32_t planned, int packets, bool begin = true) {
    return run([](transport::OpenedLink& l, std::uint32_t planned, int packets, bool begin) -> awaitable<BatchOutcome> {
      auto stream = l.link->upgrade_stream();
      if (begin) {
        auto begun = co_await stream->begin_batch(planned);
        if (!begun) co_return BatchOutcome{"begin", begun.error()};
      }
      const Bytes image(10, 0x3C);
      for (int i = 0; i < packets; ++i) {
        auto sent = co_await l.link->send(data_packet(image));
        if (!sent) co_return BatchOutcome{"data", sent.error()};
      }
      auto drained = co_await stream->await_batch();
      if (!drained) co_return BatchOutcome{"drain", drained.error()};
      co_return BatchOutcome{};
    }(link, planned, packets, begin));
  }

  void finish(transport::OpenedLink& link) {
    run(send_lease_end(registry, default_id()));
    run(link.link->close());
  }

  bool session_closed(const transport::OpenedLink& link) {
    return std::dynamic_pointer_cast<TunnelLink>(link.link)->session()->is_closed();
  }

  // The `detail` of the stream warning "dongle stream: {message}; closing the session".
  std::string stream_warning(std::string_view message) const {
    return log_field(fmt::format("dongle stream: {}; closing the session", message), "detail");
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

// Every fault of a batch closes the session with the stream warning naming the message
// and its detail; the caller sees the error of the step it was in.
TEST_F(StreamTest, StreamFaultsCloseTheSession) {
  using Fault = sim::SimTunnelProfile::CapacityFault;
  const struct {
    std::string name;
    std::function<void(sim::SimTunnelProfile&)> set;
    std::uint32_t planned;
    int packets;
    bool begin;
    std::string message;  // of the warning
    std::string detail;   // of the warning; its start when it ends in "…"
    std::string step;     // where the caller saw it fail
    std::string error;    // the caller's error text; empty: "dongle tunnel closed"
  } cases[] = {
      {"data before a batch", {}, 0, 1, false, "DATA outside a batch", "10", "data",
       "send failed: dongle stream: DATA outside a batch: 10"},
      // The two receipts come back in the wrong order once the second parent is written,
      // and a write returns only once its parent is: the writer is then in the drain,
      // which waits for the rest of the batch and sees the session closed.
      {"receipts out of order", [](auto& p) { p.reverse_receipts = true; }, 40, 2, true, "TX_ACCEPTED out of order",
       "FIFO_RECEIPT_MISMATCH", "drain", ""},
      {"CAPACITY with smaller grants", [](auto& p) { p.capacity_fault = Fault::ShrunkGrant; }, 40, 4, true,
       "CAPACITY refused", "STALE_GRANT", "", ""},
      {"CAPACITY counting ahead", [](auto& p) { p.capacity_fault = Fault::CounterAhead; }, 40, 4, true,
       "CAPACITY refused", "DEVICE_COUNTER_AHEAD", "", ""},
      {"CAPACITY of another lease", [](auto& p) { p.capacity_fault = Fault::OtherLease; }, 40, 4, true,
       "CAPACITY refused", "SCOPE_MISMATCH", "", ""},
      {"BATCH_DONE failed", [](auto& p) { p.done_result = 1; }, 40, 4, true, "batch did not complete", "BATCH_FAILED",
       "drain", ""},
      {"BEGIN not ACTIVE", [](auto& p) { p.begin_reports_accepted = 5; }, 40, 4, true, "BEGIN not ACTIVE",
       "BatchReply { owner: …", "begin", "send failed: dongle stream: BEGIN not ACTIVE: BatchReply { owner: …"},
      // Receipts dropped: the STATUS that repairs them finds the batch failed, cancelled
      // unasked, or is refused; or the STATUS TX after it fails or runs ahead.
      {"STATUS says failed", [](auto& p) { p.silent_batch = true; p.running_batch_state = 3; }, 40, 3, true,
       "batch state", "BATCH_FAILED (state 3)", "drain", "send failed: dongle stream: batch state: BATCH_FAILED (state 3)"},
      {"STATUS says cancelled", [](auto& p) { p.silent_batch = true; p.running_batch_state = 4; }, 40, 3, true,
       "batch state", "BATCH_FAILED (state 4)", "drain", "send failed: dongle stream: batch state: BATCH_FAILED (state 4)"},
      {"STATUS refused", [](auto& p) { p.silent_batch = true; p.batch_status_refusal = 0x22; }, 40, 3, true,
       "STATUS refused", "REFUSED(0x22)", "drain", "send failed: dongle stream: STATUS refused: REFUSED(0x22)"},
      {"STATUS TX ahead", [](auto& p) { p.silent_batch = true; p.tx_counter_ahead = 1; }, 40, 3, true,
       "STATUS grants refused", "DEVICE_COUNTER_AHEAD", "drain",
       "send failed: dongle stream: STATUS grants refused: DEVICE_COUNTER_AHEAD"},
      {"STATUS TX refused", [](auto& p) { p.silent_batch = true; p.tx_status_refusal = 0x21; }, 40, 3, true, "STATUS TX",
       "send failed: dongle tunnel: STATUS TX refused (0x21)", "drain",
       "send failed: dongle stream: STATUS TX: send failed: dongle tunnel: STATUS TX refused (0x21)"},
      {"STATUS TX unreadable", [](auto& p) { p.silent_batch = true; p.tx_page_broken = true; }, 40, 3, true,
       "STATUS TX", "send failed: dongle tunnel: short STATUS TX", "drain",
       "send failed: dongle stream: STATUS TX: send failed: dongle tunnel: short STATUS TX"},
  };
  auto starts = [](const std::string& text, const std::string& pattern) {
    if (pattern.size() >= 3 && pattern.compare(pattern.size() - 3, 3, "…") == 0)
      return text.rfind(pattern.substr(0, pattern.size() - 3), 0) == 0;
    return text == pattern;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim().set_profile({});
    sim().edit([](auto& p) { p.route = 2; });
    if (c.set) sim().edit(c.set);
    logs->clear();
    auto s = streaming();
    ASSERT_TRUE(s.opt_in);
    auto outcome = batch(s.link, c.planned, c.packets, c.begin);
    EXPECT_TRUE(wait_until([&] { return session_closed(s.link); }));
    EXPECT_TRUE(starts(stream_warning(c.message), c.detail)) << stream_warning(c.message);
    if (!c.step.empty()) {
      EXPECT_EQ(outcome.step, c.step);
      ASSERT_TRUE(outcome.error);
      const auto text = transport::transport_error_text(*outcome.error);
      EXPECT_TRUE(starts(text, c.error.empty() ? "disconnected: dongle tunnel closed" : c.error)) << text;
    }
    // A closed session fails every later write at once.
    auto after = run(s.link.link->send(gaia_frame(0x0007, Bytes{1})));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), tunnel_closed_error());
    EXPECT_TRUE(sim().violations().empty());
    finish(s.link);
  }
}

// A stream write returns only once every frame of its parent is written: a failed write
// of the parent's last frame fails that write itself and closes the session.
TEST_F(StreamTest, AStreamWriteEndsOnceItsParentsLastFrameIsWritten) {
  auto s = streaming();
  ASSERT_TRUE(s.opt_in);
  const std::uint32_t image_bytes = *s.opt_in - 1;  // a whole packet: two dozen frames
  const auto parents = sim().parents().size();
  bus->set_short_writes_of([](std::span<const std::uint8_t> report) {
    return report.size() == 63 && report[2] == dp::tunnel_kind::data && (report[8] & dp::tunnel_flag::last_child) != 0;
  });
  auto sent = run([](transport::OpenedLink& l, std::uint32_t n) -> awaitable<expected<void, TransportError>> {
    TAMRI_CO_TRY(co_await l.link->upgrade_stream()->begin_batch(n));
    co_return co_await l.link->send(data_packet(Bytes(n, 0x5A)));
  }(s.link, image_bytes));
  bus->set_short_writes_of({});
  ASSERT_FALSE(sent) << "the write returned before its last frame was written";
  EXPECT_EQ(transport::transport_error_text(sent.error()),
            "send failed: dongle stream: parent write failed: send failed: dongle tunnel: Io(\"short HID write: 62 of 63\")");
  EXPECT_EQ(stream_warning("parent write failed"), "send failed: dongle tunnel: Io(\"short HID write: 62 of 63\")");
  EXPECT_TRUE(session_closed(s.link));
  EXPECT_EQ(sim().parents().size(), parents);
  finish(s.link);
}

// STREAM_V2 answered for another lease: the opt-in closes the session.
TEST_F(StreamTest, AnOptInAnsweredForAnotherLeaseClosesTheSession) {
  sim().edit([](auto& p) { p.stream_other_lease = true; });
  auto s = streaming();
  ASSERT_FALSE(s.opt_in);
  EXPECT_EQ(transport::transport_error_text(s.opt_in.error()).rfind(
                "send failed: dongle stream: opt-in answered another scope: EnableReply { owner: ", 0),
            0u)
      << transport::transport_error_text(s.opt_in.error());
  EXPECT_NE(stream_warning("opt-in answered another scope"), "<absent>");
  EXPECT_TRUE(session_closed(s.link));
  finish(s.link);
}

// A dongle that sends no receipts nor BATCH_DONE: the writer asks the batch STATUS when
// it waits for a slot or for the drain, and the STATUS's accepted prefix (state 1 or 5)
// moves the batch on until it reports it complete.
TEST_F(StreamTest, ReceiptsTheDongleDropsAreRecoveredFromTheBatchStatus) {
  for (std::optional<std::uint8_t> state : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{5}}) {
    SCOPED_TRACE(state ? "state 5" : "state 1");
    sim().set_profile({});
    sim().edit([state](auto& p) {
      p.route = 2;
      p.silent_batch = true;
      p.parent_grant_step = 1;  // each parent needs the STATUS before the next one
      p.running_batch_state = state;
    });
    logs->clear();
    auto s = streaming();
    ASSERT_TRUE(s.opt_in);
    const auto statuses = sim().count(dp::ctrl_op::batch);
    const auto parents = sim().parents().size();
    auto outcome = batch(s.link, 40, 4);
    EXPECT_TRUE(outcome.step.empty()) << outcome.step << ": "
                                      << (outcome.error ? transport::transport_error_text(*outcome.error) : "");
    EXPECT_EQ(sim().parents().size(), parents + 4);
    EXPECT_GE(sim().count(dp::ctrl_op::batch), statuses + 4) << "BEGIN and a STATUS for each parent";
    EXPECT_EQ(log_field("dongle stream: recovered from STATUS", "batch"), "1");
    EXPECT_TRUE(logged("dongle stream: batch complete"));
    EXPECT_FALSE(session_closed(s.link));
    EXPECT_EQ(s.link.link->upgrade_stream()->window_credit(), 0U);
    // The next batch takes the next id.
    EXPECT_TRUE(batch(s.link, 10, 1).step.empty());
    const auto requests = sim().ctrl_payloads(dp::ctrl_op::batch);
    std::uint32_t last_begun = 0;
    for (const auto& r : requests)
      if (r[14] == dp::batch_op::begin) last_begun = r[15] | r[16] << 8 | r[17] << 16 | static_cast<std::uint32_t>(r[18]) << 24;
    EXPECT_EQ(last_begun, 2U);
    EXPECT_TRUE(sim().violations().empty());
    finish(s.link);
  }
}

// An abort during a batch sends CANCEL first and the abort only after the batch has
// ended; a CANCEL the dongle takes but settles later is drained through STATUS.
TEST_F(StreamTest, AnAbortDuringABatchCancelsItFirst) {
  for (bool settles_later : {false, true}) {
    SCOPED_TRACE(settles_later ? "settled by a later STATUS" : "settled at once");
    sim().set_profile({});
    sim().edit([settles_later](auto& p) {
      p.route = 2;
      p.cancel_settles_later = settles_later;
    });
    logs->clear();
    auto s = streaming();
    ASSERT_TRUE(s.opt_in);
    const auto before = sim().ctrl_payloads(dp::ctrl_op::batch).size();
    auto aborted = run([](transport::OpenedLink& l) -> awaitable<expected<void, TransportError>> {
      TAMRI_CO_TRY(co_await l.link->upgrade_stream()->begin_batch(40));
      TAMRI_CO_TRY(co_await l.link->send(data_packet(Bytes(10, 1))));
      co_return co_await l.link->send(abort_packet());  // the batch still waits for 30 bytes
    }(s.link));
    ASSERT_TRUE(aborted) << transport::transport_error_text(aborted.error());
    EXPECT_EQ(sim().parents().back(), abort_packet()) << "the abort went in plain mode after the cancel";
    std::vector<std::uint8_t> operations;
    const auto requests = sim().ctrl_payloads(dp::ctrl_op::batch);
    for (std::size_t i = before; i < requests.size(); ++i) operations.push_back(requests[i][14]);
    ASSERT_GE(operations.size(), 2u);
    EXPECT_EQ(operations[0], dp::batch_op::begin);
    EXPECT_EQ(operations[1], dp::batch_op::cancel);
    if (settles_later) {
      EXPECT_GE(operations.size(), 3u) << "a STATUS found the batch cancelled";
    } else {
      EXPECT_EQ(operations.size(), 2u);
    }
    EXPECT_EQ(log_field("dongle stream: batch cancelled", "batch"), "1");
    EXPECT_FALSE(session_closed(s.link));
    EXPECT_EQ(s.link.link->upgrade_stream()->window_credit(), 0U);
    // With no batch running an abort goes at once.
    const auto cancels = sim().ctrl_payloads(dp::ctrl_op::batch).size();
    EXPECT_TRUE(run(s.link.link->send(abort_packet())));
    EXPECT_EQ(sim().ctrl_payloads(dp::ctrl_op::batch).size(), cancels);
    EXPECT_TRUE(sim().violations().empty());
    finish(s.link);
  }
}

// What `connect` gets for a "dongle:" route: the dongle service's connector, over its
// own HID backend, route count and tunnel registry.
TEST_F(ConnectorTest, TheServicesConnectorOpensThroughTheTunnel) {
  auto service = dongle_service().service;
  auto connector = service->dongle_connector();
  auto opened = run(connector->open(device, false));
  ASSERT_TRUE(opened) << transport::transport_error_text(opened.error());
  EXPECT_TRUE(service->dongle_route_open(default_id()));
  const auto echo = gaia_frame(0x0107, Bytes{5});
  auto reply = run([](transport::OpenedLink& l, Bytes f, std::size_t n) -> awaitable<Bytes> {
    (void)co_await l.link->send(f);
    Bytes got;
    while (got.size() < n) {
      auto chunk = co_await l.incoming.recv_until(std::chrono::steady_clock::now() + scaled(5s));
      if (!chunk) break;
      got.insert(got.end(), chunk->begin(), chunk->end());
    }
    co_return got;
  }(*opened, gaia_frame(0x0007, Bytes{5}), echo.size()));
  EXPECT_EQ(reply, echo);
  ASSERT_TRUE(run(opened->link->close()));
  EXPECT_TRUE(sim().wait_count(dp::ctrl_op::close, 1, 5000ms));
  EXPECT_TRUE(wait_until([&] { return !service->dongle_route_open(default_id()); })) << "the pump stopped, the route went";
  claim_update(*service, default_id());
  auto refused = run(connector->open(device, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TransportError::connect_failed("dongle update running"));
}

// The session's heartbeat (or the watcher reading the target) holds the tunnel for its
// request just as the session closes its link: the close still closes the tunnel and
// releases the headset's route before it returns, so that a dongle update started right
// after the disconnect finds no route open. A held upgrade lease keeps the tunnel open
// until it ends.
TEST_F(ConnectorTest, AClosedLinkReleasesItsRouteWhileARequestHoldsTheTunnel) {
  auto [tunnels, service] = dongle_service();
  auto connector = service->dongle_connector();
  auto link = run(connector->open(device, false));
  ASSERT_TRUE(link) << transport::transport_error_text(link.error());
  auto in_flight = tunnel_of(*link);
  ASSERT_TRUE(service->dongle_route_open(default_id()));
  ASSERT_TRUE(run(link->link->close()));
  EXPECT_FALSE(service->dongle_route_open(default_id())) << "the route outlived the link's close";
  EXPECT_TRUE(in_flight->is_closed());
  in_flight.reset();

  // Under a lease the tunnel stays for the update's reconnect, and goes with the lease's end.
  auto leased = run(connector->open(device, false));
  ASSERT_TRUE(leased) << transport::transport_error_text(leased.error());
  auto tunnel = tunnel_of(*leased);
  ASSERT_TRUE(run(take_upgrade_lease(tunnels->registry(), default_id(), tunnel)));
  ASSERT_TRUE(run(leased->link->close()));
  EXPECT_FALSE(tunnel->is_closed());
  EXPECT_TRUE(service->dongle_route_open(default_id()));
  run(send_lease_end(tunnels->registry(), default_id()));
  EXPECT_FALSE(service->dongle_route_open(default_id())) << "the route outlived the lease's end";
  EXPECT_TRUE(tunnel->is_closed());
}

}  // namespace
}  // namespace tamri::dongle_test
