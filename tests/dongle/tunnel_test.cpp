// The dongle tunnel against the simulated dongle and the headset behind it, at scaled
// time: the channel (frame checks, CTRL ids and replies, DATA order), the status pages,
// opening a session, the send path with receipts and STATUS TX, and closing.
#include <gtest/gtest.h>

#include "core/expected.h"
#include "dongle/tunnel_fixture.h"

namespace tamri::dongle_test {
namespace {

// Runs tunnel coroutines to completion against the simulated dongle and compares the returned
// errors, the captured log records and the simulator's counters with what each scenario should
// produce. A typical test starts a tunnel, opens a session on it with open_link, then moves bytes
// with send or round_trip while the simulator's profile is edited to inject a fault. Tunnel
// options are handed over when the tunnel starts, so a test changes them before that; the profile
// can be edited at any time, and the order against the opening matters. Closing a tunnel's last
// session shuts the tunnel down, so tests that reopen sessions start theirs with start_kept.
class TunnelTest : public TunnelFixture {
 protected:
  // Opens the session that the TARGET page offers.
  transport::OpenedLink open_link(std::shared_ptr<DongleTunnel> tunnel) {
    // The tunnel is passed as a parameter because parameters are copied into the coroutine's
    // frame, while captures would stay in the lambda object.
    auto opened = run([](std::shared_ptr<DongleTunnel> t) -> awaitable<expected<transport::OpenedLink, TransportError>> {
      // The page read comes first: the target and the boot nonce it returns are the inputs of the
      // check. The target is dereferenced unchecked, so this helper is for profiles that offer the
      // TARGET page; a CORE-only read leaves it empty.
      auto status = TAMRI_CO_TRY(co_await read_target_page(t));
      co_return co_await check_target_state(t, *status.target, status.core.boot_nonce);
    }(tunnel));
    EXPECT_TRUE(opened) << (opened ? "" : transport::transport_error_text(opened.error()));
    if (opened) return std::move(*opened);
    // A failed expectation does not end the test, so the caller still needs a value: a null link,
    // which it must assert on before use, and the receiving end of a throwaway channel.
    auto [tx, rx] = runtime::channel<Bytes>(1);
    return transport::OpenedLink{nullptr, std::move(rx)};
  }

  // Sends and collects the reply bytes until `n` bytes arrived.
  Bytes round_trip(transport::OpenedLink& link, const Bytes& frame, std::size_t n) {
    // The link is taken by reference, which holds because run() blocks until the coroutine has
    // finished.
    return run([](transport::OpenedLink& l, Bytes f, std::size_t n) -> awaitable<Bytes> {
      auto sent = co_await l.link->send(f);
      EXPECT_TRUE(sent) << (sent ? "" : transport::transport_error_text(sent.error()));
      Bytes got;
      while (got.size() < n) {
        // The deadline is renewed for each chunk, so a long reply may take longer than 5 s in
        // total as long as chunks keep coming.
        auto chunk = co_await l.incoming.recv_until(std::chrono::steady_clock::now() + scaled(5s));
        // A timeout or an ended queue returns the bytes so far, and the caller's comparison then
        // shows the short reply.
        if (!chunk) break;
        got.insert(got.end(), chunk->begin(), chunk->end());
      }
      co_return got;
    }(link, frame, n));
  }

  // Unlike round_trip, this records no failure of its own, so tests can use it for writes that are
  // meant to fail and inspect the error.
  expected<void, TransportError> send(transport::OpenedLink& link, Bytes frame) {
    return run([](transport::OpenedLink& l, Bytes f) -> awaitable<expected<void, TransportError>> {
      co_return co_await l.link->send(f);
    }(link, std::move(frame)));
  }
};

TEST_F(TunnelTest, AHeadsetFrameCrossesBothWaysAndCloseSendsClose) {
  auto tunnel = start();
  auto link = open_link(tunnel);
  ASSERT_TRUE(link.link);
  EXPECT_EQ(link.link->max_payload(), 1024U);
  // A frame of several children each way: the battery levels of 150 battery ids, each
  // answered with its level (80 for battery 0, 255 for the ones the headset lacks).
  Bytes ids(150), levels;
  // The reply body is two bytes per id, 300 in all. At 41 bytes a child that takes at least eight
  // children, and the 150-byte request body at least four, so both directions need reassembly.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = static_cast<std::uint8_t>(i);
    levels.insert(levels.end(), {ids[i], static_cast<std::uint8_t>(i == 0 ? 80 : 255)});
  }
  const auto request = gaia_frame(0x1A01, ids);
  const auto expected_reply = gaia_frame(0x1B01, levels);
  EXPECT_EQ(round_trip(link, request, expected_reply.size()), expected_reply);
  // The children must have been joined into exactly one parent, equal to the frame that was sent.
  ASSERT_EQ(sim().parents().size(), 1U);
  EXPECT_EQ(sim().parents()[0], request);
  EXPECT_EQ(sim().last_owner(), tunnel->owner);
  EXPECT_NE(tunnel->owner, 0U);
  ASSERT_TRUE(run(link.link->close()));
  EXPECT_TRUE(sim().wait_count(dp::ctrl_op::close, 1, 5000ms));
  EXPECT_TRUE(run(link.link->close())) << "a second close succeeds";
  EXPECT_EQ(sim().count(dp::ctrl_op::close), 1U) << "and sends nothing";
  EXPECT_TRUE(sim().violations().empty());
}

TEST_F(TunnelTest, PdusAreCutIntoFortyOneByteChildren) {
  auto tunnel = start();
  auto link = open_link(tunnel);
  ASSERT_TRUE(link.link);
  // The count is the size divided by 41, rounded up: 82 fills two children, 83 needs a third, and
  // 1024 is 24 full children (984 bytes) plus one of 40, so 25.
  const struct {
    std::size_t bytes;
    std::size_t children;
  } cases[] = {{41, 1}, {42, 2}, {82, 2}, {83, 3}, {1024, 25}};
  // The simulator's counter is cumulative, so the expected value is a running total: 1, 3, 5, 8,
  // 33.
  std::size_t reports = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(send(link, Bytes(c.bytes, 0x5A))) << c.bytes;
    reports += c.children;
    EXPECT_EQ(sim().data_reports(), reports) << c.bytes << " bytes";
  }
  // One byte over the limit is refused as a whole instead of being cut, and the unchanged counter
  // shows that no child went out first.
  auto over = send(link, Bytes(1025, 0x5A));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "GAIA frame of 1025 bytes over the tunnel limit 1024");
  EXPECT_EQ(sim().data_reports(), reports) << "the tunnel is not touched";
  EXPECT_TRUE(sim().violations().empty());
}

// Without a receipt the writer asks STATUS TX once: a page that shows the parent taken
// lets the write succeed; every other answer fails it and closes the session.
TEST_F(TunnelTest, AMissingReceiptIsRecoveredByStatusTxOrFailsTheWrite) {
  options.plain_receipt = scaled(500ms);  // runs out at every write here
  // Sessions are opened and closed repeatedly below, which needs a tunnel that outlives its last
  // session.
  auto tunnel = start_kept();
  auto link = open_link(tunnel);
  ASSERT_TRUE(link.link);
  sim().edit([](auto& p) { p.receipts = false; });
  EXPECT_TRUE(send(link, Bytes(50, 1))) << "STATUS TX shows the parent accepted";
  EXPECT_TRUE(logged("dongle tunnel: no TX_ACCEPTED; asking STATUS TX"));
  run(link.link->close());

  // Each case spoils the STATUS TX answer in a different way. An empty warning means that no
  // further log record is expected.
  const struct {
    std::string name;
    std::function<void(sim::SimTunnelProfile&)> set;
    std::string error;
    std::string warning;  // logged besides the one before STATUS TX
  } cases[] = {
      {"transmitter failed", [](auto& p) { p.tx_state = 5; }, "dongle tunnel: frame not accepted",
       "dongle tunnel: the dongle's TX failed"},
      {"another nonce echoed", [](auto& p) { p.wrong_nonce_echo = true; }, "dongle tunnel: bad STATUS TX reply", ""},
      {"STATUS TX refused", [](auto& p) { p.tx_status_refusal = 0x21; }, "dongle tunnel: frame not accepted", ""},
      {"page unreadable", [](auto& p) { p.tx_page_broken = true; }, "dongle tunnel: short STATUS TX", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The faults of the previous case must be gone before the next session is opened, or the
    // opening itself could fail.
    sim().set_profile({});
    logs->clear();
    auto next = open_link(tunnel);
    ASSERT_TRUE(next.link);
    // The faults are set only after the session is open. A wrong nonce echo, for one, would
    // already make the STATUS CORE read of the opening fail.
    sim().edit([](auto& p) { p.receipts = false; });
    sim().edit(c.set);
    auto failed = send(next, Bytes(50, 1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), TransportError::send_failed(c.error));
    EXPECT_TRUE(logged("dongle tunnel: no TX_ACCEPTED; asking STATUS TX"));
    if (!c.warning.empty()) {
      EXPECT_TRUE(logged(c.warning));
      EXPECT_EQ(log_field(c.warning, "failure"), "0");
    }
    // The failed write must have ended the session, so even a small frame now gets the closed
    // error and not another receipt timeout.
    auto after = send(next, Bytes(5, 1));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), tunnel_closed_error()) << "the session is closed";
    run(next.link->close());
  }
  EXPECT_TRUE(sim().violations().empty());
}

TEST_F(TunnelTest, FrameCheckRejectionsAreLoggedByName) {
  auto tunnel = start();
  // A valid event report that each case copies and damages in one respect, so the rejection can be
  // pinned on that change.
  const auto good = sim().frame(dp::tunnel_kind::event, 1, 1, 5, 6, Bytes{9});
  // The indexes follow the report layout: major at 1, kind at 2, stream at 3, counter from 4 with
  // its low byte first, flags at 8, payload length at 9, boot pair at 10 to 17, session at 18 to
  // 21, payload from 22. With 41 payload bytes the last index is 62, so a length of 42 is one too
  // many. The empty event also clears byte 22, which would otherwise count as nonzero padding.
  const struct {
    std::function<void(Bytes&)> change;
    const char* name;
  } cases[] = {
      {[](Bytes& r) { r.pop_back(); }, "EXACT_REPORT_LENGTH"},
      {[](Bytes& r) { r[1] = 3; }, "UNSUPPORTED_MAJOR"},
      {[](Bytes& r) { r[2] = 4; }, "UNKNOWN_KIND"},
      {[](Bytes& r) { r[3] = 3; }, "UNKNOWN_STREAM"},
      {[](Bytes& r) { r[3] = 0; }, "KIND_STREAM_MISMATCH"},
      {[](Bytes& r) { r[8] = 1; }, "INVALID_FLAGS"},
      {[](Bytes& r) { r[9] = 42; }, "PAYLOAD_LENGTH"},
      {[](Bytes& r) { r[9] = 0; r[22] = 0; }, "EMPTY_EVENT"},
      {[](Bytes& r) { r[62] = 1; }, "NONZERO_PADDING"},
      {[](Bytes& r) { r[4] = 0; }, "ZERO_COUNTER"},
      {[](Bytes& r) { std::fill(r.begin() + 10, r.begin() + 18, 0); }, "ZERO_BOOT_PAIR"},
      {[](Bytes& r) { std::fill(r.begin() + 18, r.begin() + 22, 0); }, "ZERO_SESSION"},
  };
  for (const auto& c : cases) {
    Bytes report = good;
    c.change(report);
    sim().emit_raw(report);
    EXPECT_TRUE(wait_until([&] { return log_field("dongle tunnel: rejected report", "error") == c.name; }))
        << c.name;
    // log_field returns the first record with a matching message, so a leftover rejection would
    // hide the next one and its wait would run out.
    logs->clear();
  }
  EXPECT_FALSE(tunnel->is_closed()) << "rejected reports close nothing";
}

TEST_F(TunnelTest, RequestIdsWrapToOneAndRepliesFindTheirRequests) {
  // Starting at the highest 32-bit value makes the second take overflow at once; the wrap skips 0
  // and gives 1.
  RequestIds ids(0xFFFFFFFFU);
  EXPECT_EQ(ids.take(), 0xFFFFFFFFU);
  EXPECT_EQ(ids.take(), 1U) << "never 0";
  auto tunnel = start();
  // Two reads at once each get their own reply.
  auto both = run([](std::shared_ptr<DongleTunnel> t) -> awaitable<bool> {
    // Both reads are spawned before either is joined, so their requests can be outstanding
    // together and the replies have to be matched by id.
    auto a = runtime::spawn(co_await boost::asio::this_coro::executor, read_core_status(t));
    auto b = runtime::spawn(co_await boost::asio::this_coro::executor, read_core_status(t));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    // Two layers are checked for each read: that the spawned task finished, and that the read it
    // ran succeeded.
    co_return ra && *ra && rb && *rb;
  }(tunnel));
  EXPECT_TRUE(both);
}

TEST_F(TunnelTest, AnUnansweredRequestTimesOutAndALateReplyIsDropped) {
  options.ctrl_reply = scaled(1s);  // runs out once; the other request beats it
  auto tunnel = start();
  auto reply = run(ctrl_request(tunnel, Bytes{0x09, 1, 2, 3, 4, 5, 6, 7, 8}, BootPair{}));  // nobody answers op 9
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "dongle tunnel: no CTRL reply");
  // A reply for an id nobody waits for goes nowhere.
  sim().emit_raw(sim().frame(dp::tunnel_kind::ctrl, 0, 77, 0, 0, Bytes{3, 0}));
  // A fresh request has to succeed after the timeout and the stray reply, which shows that neither
  // ended the channel.
  EXPECT_TRUE(run(read_core_status(tunnel))) << "the channel is still fine";
}

// Closing twice is harmless, and a request on a closed channel fails before anything is sent,
// hence the STATUS count of 0. Shutting down a tunnel that is already closed must also complete.
TEST_F(TunnelTest, AClosedChannelFailsEveryRequestAtOnce) {
  auto tunnel = start();
  tunnel->close();
  tunnel->close();
  auto reply = run(read_core_status(tunnel));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), TransportError::disconnected("dongle tunnel closed"));
  EXPECT_EQ(sim().count(dp::ctrl_op::status), 0U);
  run(shut_down_tunnel(tunnel));
}

TEST_F(TunnelTest, DataRepeatsAreDroppedAndAGapClosesTheSession) {
  auto tunnel = start();
  auto link = open_link(tunnel);
  ASSERT_TRUE(link.link);
  // The reply fits one child, so each exchange uses up one DATA counter. The first reply is
  // counter 1, sent twice, and the second is 2. The repeat does not advance the expectation, so
  // the gap is reported as expected 3, got 4.
  const auto req = gaia_frame(0x0007, Bytes{5});
  const auto rep = gaia_frame(0x0107, Bytes{5});
  sim().edit([](auto& p) { p.data_repeat_once = true; });
  EXPECT_EQ(round_trip(link, req, rep.size()), rep);
  EXPECT_EQ(round_trip(link, req, rep.size()), rep) << "the repeat was dropped";
  sim().edit([](auto& p) { p.data_gap_once = true; });
  (void)send(link, req);
  ASSERT_TRUE(wait_until([&] { return logged("dongle tunnel: DATA gap; closing"); }));
  EXPECT_EQ(log_field("dongle tunnel: DATA gap; closing", "expected"), "3");
  EXPECT_EQ(log_field("dongle tunnel: DATA gap; closing", "got"), "4");
  // Chunks still queued are drained first. The loop then tells an ended queue from a mere timeout,
  // since only Closed counts as success.
  auto ended = run([](transport::OpenedLink& l) -> awaitable<bool> {
    for (;;) {
      auto chunk = co_await l.incoming.recv_until(std::chrono::steady_clock::now() + scaled(5s));
      if (!chunk) co_return chunk.error() == runtime::RecvError::Closed;
    }
  }(link));
  EXPECT_TRUE(ended) << "the inbound queue ended";
}

TEST_F(TunnelTest, TheSessionThatFallsBehindIsClosed) {
  // Nobody reads the inbound queue in this test, so three chunks fill it and the fourth finds no
  // room. The counters run 1 to 4 without a hole, so the session is not closed for a DATA gap
  // instead.
  options.data_queue = 3;
  auto tunnel = start();
  auto link = open_link(tunnel);
  ASSERT_TRUE(link.link);
  for (std::uint32_t counter = 1; counter <= 4; ++counter) sim().emit_data(counter, Bytes{0x42});
  EXPECT_TRUE(wait_until([&] { return logged("dongle tunnel: the session fell behind; closing"); }));
  // The link object stays usable for this query after its session has been closed.
  EXPECT_TRUE(link.link->max_payload());
}

TEST_F(TunnelTest, HeadsetLinkDownClosesOnlyTheCurrentSession) {
  auto tunnel = start();
  auto link = open_link(tunnel);
  ASSERT_TRUE(link.link);
  sim().headset_link_down(7);
  ASSERT_TRUE(wait_until([&] { return logged("dongle tunnel: headset link down"); }));
  EXPECT_EQ(log_field("dongle tunnel: headset link down", "reason"), "7");
  // The session is detached from the tunnel, while the test still holds its link; the send below
  // uses that link and must get the closed error.
  EXPECT_EQ(tunnel->current_session(), nullptr);
  auto after = send(link, Bytes(3, 0));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "dongle tunnel closed");
  EXPECT_FALSE(tunnel->is_closed()) << "the channel stays";
}

TEST_F(TunnelTest, StatusPageRulesAndTexts) {
  auto tunnel = start();
  using Page = std::function<void(sim::SimTunnelProfile&)>;
  // The first two cases fail on the CORE page, the other three on the TARGET page. An unavailable
  // target with reason 0 is rejected as malformed, whereas one with a real reason passes the page
  // check and is refused later, when the session is opened.
  const struct {
    Page set;
    TransportError error;
  } cases[] = {
      {[](auto& p) { p.wrong_nonce_echo = true; }, TransportError::connect_failed("dongle tunnel: bad STATUS CORE reply")},
      {[](auto& p) { p.zero_boot_nonce_core = true; }, TransportError::connect_failed("dongle tunnel: no boot nonce")},
      {[](auto& p) { p.target_status = 0x21; },
       TransportError::refused({"dongle_control_unavailable", "STATUS TARGET refused (0x21)"})},
      {[](auto& p) { p.route = 3; },
       TransportError::refused({"dongle_control_unavailable", "target page: TARGET_UNKNOWN_ROUTE"})},
      {[](auto& p) { p.target_available = false; p.target_reason = 0; },
       TransportError::refused({"dongle_control_unavailable", "target page: TARGET_INVALID_REASON"})},
  };
  for (const auto& c : cases) {
    sim().set_profile({});
    sim().edit(c.set);
    auto read = run(read_target_page(tunnel));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error) << transport::transport_error_text(read.error());
  }
  EXPECT_TRUE(logged("dongle tunnel: target page refused"));
  // No TARGET page offered: CORE only.
  sim().set_profile({});
  sim().edit([](auto& p) { p.capabilities = 0x0001; });
  // The count is taken after the earlier cases, so the difference of one shows that just the CORE
  // page was requested.
  const auto before = sim().count(dp::ctrl_op::status);
  auto read = run(read_target_page(tunnel));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->target);
  EXPECT_EQ(sim().count(dp::ctrl_op::status), before + 1);
  EXPECT_EQ(tunnel->capabilities(), 0x0001U);
}

TEST_F(TunnelTest, OpenStatusesAndLinkUpShapes) {
  using Edit = std::function<void(sim::SimTunnelProfile&)>;
  // The grant cases compare the frame size, capped at 1024, with the children granted: 1100
  // becomes 1024 and needs 25 children but gets 24, and 82 needs 2 but gets 1. A maximum frame of
  // 0 is refused as well. Reason 25 appears in the error as 0x19.
  const struct {
    Edit set;
    TransportError error;
  } cases[] = {
      {[](auto& p) { p.open_statuses = {32}; },
       TransportError::device_unreachable("the dongle has no link to the headset (route 1)")},
      {[](auto& p) { p.open_statuses = {33}; }, TransportError::connect_failed("the dongle is updating")},
      {[](auto& p) { p.open_statuses = {34}; },
       TransportError::refused({"dongle_target_changed", "the target changed before OPEN"})},
      {[](auto& p) { p.open_statuses = {5}; }, TransportError::connect_failed("dongle tunnel: OPEN refused (0x05)")},
      {[](auto& p) { p.link_up = sim::SimTunnelProfile::LinkUp::None; },
       TransportError::device_unreachable("dongle tunnel: no LINK_UP")},
      {[](auto& p) { p.link_up = sim::SimTunnelProfile::LinkUp::ForeignBoot; },
       TransportError::connect_failed("dongle tunnel: LINK_UP for another session")},
      {[](auto& p) { p.max_frame = 1100; p.grant_end = 24; },
       TransportError::connect_failed("dongle tunnel: LINK_UP grants no whole frame")},
      {[](auto& p) { p.max_frame = 82; p.grant_end = 1; },
       TransportError::connect_failed("dongle tunnel: LINK_UP grants no whole frame")},
      {[](auto& p) { p.max_frame = 0; }, TransportError::connect_failed("dongle tunnel: LINK_UP grants no whole frame")},
      {[](auto& p) { p.target_available = false; p.target_reason = 25; },
       TransportError::refused({"dongle_target_call", "target not offered (route 1, reason 0x19)"})},
      {[](auto& p) { p.route = 2; p.capabilities = 0x0009; },
       TransportError::refused({"dongle_control_unavailable", "target not offered (route 2, reason 0x00)"})},
  };
  for (const auto& c : cases) {
    sim().set_profile({});
    sim().edit(c.set);
    // A tunnel of its own for each case: only the one without LINK_UP runs out its wait.
    const bool no_link_up = c.error.text == "dongle tunnel: no LINK_UP";
    options.link_up = no_link_up ? scaled(500ms) : scaled_tunnel_options().link_up;
    auto tunnel = start();
    // CLOSE counts add up over the tunnels of all cases, so each case measures from its own
    // baseline.
    const auto closes = sim().count(dp::ctrl_op::close);
    // open_link is not used here because it records a test failure when the opening fails, which
    // is the expected result.
    auto opened = run([](std::shared_ptr<DongleTunnel> t) -> awaitable<expected<transport::OpenedLink, TransportError>> {
      auto status = TAMRI_CO_TRY(co_await read_target_page(t));
      co_return co_await check_target_state(t, *status.target, status.core.boot_nonce);
    }(tunnel));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error) ;
    EXPECT_FALSE(tunnel->awaits_link_up()) << "the waiter is cleared";
    // The errors that mention LINK_UP arise after the dongle accepted the OPEN, so a session
    // exists there and has to be closed. A refused OPEN leaves none.
    if (c.error.text.find("LINK_UP") != std::string::npos) {
      EXPECT_EQ(sim().count(dp::ctrl_op::close), closes + 1) << "the granted session is closed";
    }
    EXPECT_EQ(tunnel->current_session(), nullptr);
    run(shut_down_tunnel(tunnel));
  }
  // 1100 gives 1024 with grant end 25.
  options = scaled_tunnel_options();
  auto tunnel = start();
  sim().set_profile({});
  sim().edit([](auto& p) { p.max_frame = 1100; p.grant_end = 25; });
  auto link = open_link(tunnel);
  ASSERT_TRUE(link.link);
  EXPECT_EQ(link.link->max_payload(), 1024U);
}

TEST_F(TunnelTest, AStaleTicketIsRetriedOnceByTheTicketRoadOnly) {
  auto tunnel = start_kept();
  // No headset is named and none has been opened on this tunnel yet, so there is nothing to fall
  // back on.
  auto no_peer = run(take_open_ticket(tunnel, 0, std::nullopt));
  ASSERT_FALSE(no_peer);
  EXPECT_EQ(no_peer.error().text, "dongle tunnel: no headset to open");
  EXPECT_EQ(sim().count(dp::ctrl_op::status), 0U) << "before any request";

  // The list holds one status per OPEN: the first attempt is answered with 34, and the second
  // finds the list used up and succeeds. With two entries, as below, the retry is refused too and
  // the error is final. The same status ends check_target_state without a retry.
  sim().edit([](auto& p) { p.open_statuses = {34}; });
  auto once = run(take_open_ticket(tunnel, 0, kHeadset));
  ASSERT_TRUE(once) << "a fresh CORE read and a second OPEN";
  EXPECT_EQ(sim().count(dp::ctrl_op::open), 2U);
  run(once->link->close());

  sim().edit([](auto& p) { p.open_statuses = {34, 34}; });
  auto twice = run(take_open_ticket(tunnel, 0, kHeadset));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), TransportError::connect_failed("stale"));

  sim().edit([](auto& p) { p.open_ticket = 0; });
  // This call names no headset, like the first one, but now gets as far as the missing ticket
  // because an earlier open left a headset to use.
  auto none = run(take_open_ticket(tunnel, 0, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "dongle tunnel: no OPEN ticket") << "the last-opened headset was used";
}

TEST_F(TunnelTest, TheHeartbeatRunsWhileTheSessionLives) {
  auto tunnel = start();
  auto link = open_link(tunnel);
  ASSERT_TRUE(link.link);
  // Refusals begin once the session is open. Waiting for two heartbeats shows that the first
  // refusal did not stop the loop.
  sim().edit([](auto& p) { p.heartbeat_status = 1; });
  ASSERT_TRUE(sim().wait_count(dp::ctrl_op::heartbeat, 2, 5000ms)) << "a refused heartbeat is followed by the next";
  EXPECT_TRUE(wait_until([&] { return logged("dongle tunnel: HEARTBEAT refused"); }));
  run(link.link->close());
  // The link keeps its order: a heartbeat written before the CLOSE has been counted by
  // the time the CLOSE is.
  ASSERT_TRUE(sim().wait_count(dp::ctrl_op::close, 1, 5000ms));
  const auto after_close = sim().count(dp::ctrl_op::heartbeat);
  // Four heartbeat periods are long enough for a loop that was still running to raise the count.
  std::this_thread::sleep_for(4 * options.heartbeat);
  EXPECT_EQ(sim().count(dp::ctrl_op::heartbeat), after_close) << "the heartbeat ended with the session";
}

// The rejected inputs lack the address, the prefix and the sixth octet in turn. Hex digits are
// accepted in either case and formatted in upper case.
TEST_F(TunnelTest, AParseDongleDeviceIdNeedsThePrefixAndAnAddress) {
  EXPECT_FALSE(parse_dongle_device_id("dongle"));
  EXPECT_FALSE(parse_dongle_device_id("AA:BB:CC:DD:EE:FF"));
  EXPECT_FALSE(parse_dongle_device_id("dongle:AA:BB:CC:DD:EE"));
  auto id = parse_dongle_device_id("dongle:aa:BB:cc:DD:ee:FF");
  ASSERT_TRUE(id);
  EXPECT_EQ(format_bt_address(*id), "AA:BB:CC:DD:EE:FF");
}

TEST_F(TunnelTest, APumpErrorEndsTheChannel) {
  auto tunnel = start();
  bus->unplug(*dongle);
  EXPECT_TRUE(wait_until([&] { return tunnel->is_closed(); }));
  // The log is checked without a further wait, so the record has to be written before the tunnel
  // reports itself closed.
  EXPECT_TRUE(logged("dongle tunnel: USB link ended"));
}

}  // namespace
}  // namespace tamri::dongle_test
