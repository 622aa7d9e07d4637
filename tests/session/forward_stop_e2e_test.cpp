// State forwarding to the page, and the bounds of stop_session and of the post-reboot
// negotiation.
#include "session_fixture.h"

#include <utility>

#include "protocol/frame.h"
#include "session/client.h"
#include "session/lease.h"

namespace tamri::session::test {
namespace {

TEST_F(SessionTest, StatusSnapshotAndUpdatesReachThePageInOrder) {
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  run([](Started& s, std::shared_ptr<RecordingSink> sink) -> awaitable<void> {
    auto has_snapshot = [&] {
      auto all = sink->summary();
      return std::find(all.begin(), all.end(), "device://snapshot") != all.end();
    };
    CO_ASSERT(co_await eventually(has_snapshot));
    co_await runtime::sleep_for(scaled(20ms));  // the handshake's updates may still be on their way
    s.sim->notify(sim::gaia(0x0A81, {2}));  // the headset selected EQ set 2
    bool eq = co_await eventually([&] { return sink->summary().back() == "device://update:eq"; });
    if (!eq)
      for (auto& e : sink->summary()) ADD_FAILURE() << e;
    CO_ASSERT(eq);
    // Live polling changes the record beside the state: a snapshot says so.
    SessionCommand on{command::SetLivePolling{true}};
    (void)co_await s.handle.commands.send(std::move(on));
    EXPECT_TRUE(co_await eventually([&] {
      for (auto& e : sink->events())
        if (e.name == "device://snapshot" && e.payload["livePolling"] == true) return true;
      return false;
    }));
    CO_ASSERT(co_await eventually([&] {
      int reads = 0;
      for (auto w : s.sim->received_words()) reads += w == 0x1801;
      return reads >= 2;
    }));
  }(s, sink));
  std::vector<std::string> head;
  for (auto& e : sink->summary())
    if (e.rfind("device://update", 0) != 0 || head.empty() || head.back() != "updates") {
      head.push_back(e.rfind("device://update", 0) == 0 ? "updates" : e);
    }
  EXPECT_EQ(std::vector<std::string>(head.begin(), head.begin() + 5),
            (std::vector<std::string>{"session://status:handshaking", "updates", "session://status:ready",
                                      "device://snapshot", "updates"}));
  run(stop_session(std::move(s.handle), stop_limit()));
  auto summary = sink->summary();
  EXPECT_EQ(summary.back(), "session://status:closed");
}

TEST_F(SessionTest, ABurstThatOutrunsTheForwarderGivesOneWarningAndOneSnapshot) {
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  std::size_t before = 0;
  run([](Started& s, std::shared_ptr<RecordingSink> sink, std::size_t& before) -> awaitable<void> {
    CO_ASSERT(co_await eventually([&] {
      auto all = sink->summary();
      return std::find(all.begin(), all.end(), "device://snapshot") != all.end();
    }));
    co_await runtime::sleep_for(scaled(20ms));
    before = sink->events().size();
    // 300 EQ-set changes in one read: the actor broadcasts them all before the
    // forwarder gets a turn.
    sim::Bytes chunk;
    for (int i = 0; i < 300; ++i) {
      auto frame = protocol::encode_frame_v1(sim::gaia(0x0A81, {static_cast<std::uint8_t>(i % 2 == 0 ? 2 : 1)}), false);
      chunk.insert(chunk.end(), frame->begin(), frame->end());
    }
    s.sim->send_raw(std::move(chunk));
    CO_ASSERT(co_await eventually([&] { return sink->events().size() >= before + 257; }));
  }(s, sink, before));
  EXPECT_EQ(log->count("device update stream lagged; resending snapshot"), 1);
  std::size_t snapshots = 0, updates = 0;
  auto events = sink->events();
  for (std::size_t i = before; i < events.size(); ++i) {
    snapshots += events[i].name == "device://snapshot";
    updates += events[i].name == "device://update";
  }
  EXPECT_EQ(snapshots, 1u);
  if (snapshots != 1)
    for (std::size_t i = before; i < events.size(); ++i)
      if (events[i].name != "device://update") ADD_FAILURE() << i << " " << events[i].name << " " << events[i].payload.dump().substr(0, 200);
  EXPECT_EQ(updates, kUpdateBroadcastCapacity);
  run(stop_session(std::move(s.handle), stop_limit()));
}

TEST_F(SessionTest, StopSessionReturnsInItsBoundWhenTheLinkCloseHangs) {
  auto options = fast_options();
  options.disconnect_timeout = scaled(30s);  // the actor itself would wait that long
  auto s = start({}, options);
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  s.sim->hang_close(true);
  auto status = s.handle.status;
  const auto began = std::chrono::steady_clock::now();
  // The actor went with it, and had let go of the link and ended its status by the time
  // the stop returned: a connect right after it finds the route free.
  const auto limit = scaled(100ms);
  const auto [link_up, final] = run([](Started& s, std::chrono::milliseconds limit) -> awaitable<std::pair<bool, bool>> {
    auto status = s.handle.status;
    co_await stop_session(std::move(s.handle), limit);
    co_return std::pair{s.sim->link_up(), status.borrow()->is_final()};
  }(s, limit));
  const auto took = std::chrono::steady_clock::now() - began;
  // Its own waits (the close's send and answer, the actor's end, the end after the abort)
  // and no more: far below the actor's 30 s.
  EXPECT_LT(took, 4 * limit + scaled(3s));
  EXPECT_EQ(log->count("session did not stop in time; aborting it"), 1);
  EXPECT_FALSE(link_up);
  EXPECT_TRUE(final);
  auto closed = run([](runtime::WatchReceiver<SessionState> status) -> awaitable<bool> {
    for (;;) {
      auto changed = co_await runtime::timeout(scaled(5s), status.changed());
      if (!changed) co_return false;
      if (!*changed) co_return true;
    }
  }(status));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(status.borrow()->is_final());
}

TEST_F(SessionTest, AnAbortedActorEndsItsStatusAsLost) {
  // The last resort of stop_session, for an actor that does not unwind at its abort: the
  // watcher goes and takes the actor with it. The status must not stay Ready for a session
  // that is gone, and the page hears it.
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  auto status = s.handle.status;
  s.handle.watcher.abort();
  run([](std::shared_ptr<RecordingSink> sink) -> awaitable<void> {
    CO_ASSERT(co_await eventually([&] { return sink->summary().back() == "session://status:lost"; }));
  }(sink));
  EXPECT_EQ(*status.borrow(), SessionState::lost("internal", false));
  EXPECT_EQ(sink->events().back().payload["reason"], "internal");
  EXPECT_EQ(sink->events().back().payload["expected"], false);
}

TEST_F(SessionTest, StopSessionOnAnEndedActorSkipsTheReply) {
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  s.sim->set_reachable(false);
  run([](Started& s) -> awaitable<void> {
    s.sim->drop_link();
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Lost));
  }(s));
  const auto began = std::chrono::steady_clock::now();
  run(stop_session(std::move(s.handle), stop_limit()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, stop_limit() / 2);  // no wait for an answer
  EXPECT_EQ(log->count("session did not stop in time; aborting it"), 0);
}

TEST_F(SessionTest, ThePostRebootNegotiationEndsWithTheWindow) {
  auto options = fast_options();
  options.post_reboot_window = scaled(300ms);
  auto s = start({}, options);
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  s.sim->override_command(0x000D, sim::no_reply());  // connects, then never answers
  auto reopened = run([](Started& s) -> awaitable<bool> {
    auto answer = co_await begin_lease(s.handle.commands);
    if (!answer) co_return true;
    auto executor = co_await boost::asio::this_coro::executor;
    auto leased = link_lease_from_grant(executor, s.handle.commands, std::move(*answer));
    s.sim->reboot(0ms);
    co_await runtime::sleep_for(scaled(20ms));
    const auto began = runtime::Clock::now();
    auto link = co_await leased.reopener->reopen();
    // The window's end, not the negotiation's own 10 s reply wait (unscaled).
    EXPECT_LT(runtime::Clock::now() - began, scaled(300ms) + scaled(1500ms));
    // The session waits for the lease holder, without a link.
    EXPECT_EQ(s.handle.status.borrow()->kind, SessionState::Kind::Leased);
    co_return link.has_value();
  }(s));
  EXPECT_FALSE(reopened);
  EXPECT_EQ(log->count("V4 negotiation after reboot failed"), 1);
  run(stop_session(std::move(s.handle), stop_limit()));
}

TEST_F(SessionTest, PollsFollowTheirIntervalsAndTheFeatures) {
  struct Case {
    std::string name;
    std::vector<protocol::FeatureVersion> features;
    std::string app_version;
    std::uint16_t battery_word;
    bool statistics;
  };
  for (const auto& c : {Case{"full", {{0, 1}, {12, 1}, {13, 1}, {31, 3}}, "3.4.0", 0x1A01, true},
                        Case{"no battery feature", {{0, 1}, {12, 1}, {31, 3}}, "3.4.0", 0x0005, true},
                        Case{"gated", {{0, 1}, {12, 1}, {13, 1}, {31, 3}}, "3.0.0", 0x1A01, false}}) {
    SCOPED_TRACE(c.name);
    sim::HeadsetProfile profile;
    profile.features = c.features;
    profile.app_version = c.app_version;
    auto options = fast_options();
    options.battery_poll_interval = scaled(150ms);
    auto s = start(profile, options);
    ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
    s.sim->clear_log();
    // Four live-poll intervals without a poll: the polls have stopped (a poll that a busy
    // machine only delays does not leave such a gap).
    const auto quiet = options.live_poll_interval * 4;
    run([](Started& s, Case c, runtime::Duration quiet) -> awaitable<void> {
      // The first battery poll comes one interval after Ready, not at once.
      co_await runtime::sleep_for(scaled(20ms));
      EXPECT_EQ(count_word(*s.sim, c.battery_word), 0u);
      CO_ASSERT(co_await eventually([&] { return count_word(*s.sim, c.battery_word) >= 2; }));
      SessionCommand on{command::SetLivePolling{true}};
      (void)co_await s.handle.commands.send(std::move(on));
      if (c.statistics) {
        EXPECT_TRUE(co_await eventually([&] { return count_word(*s.sim, 0x1801) >= 2; }));
      } else {
        co_await runtime::sleep_for(scaled(150ms));
        EXPECT_EQ(count_word(*s.sim, 0x1801), 0u);
      }
      SessionCommand off{command::SetLivePolling{false}};
      (void)co_await s.handle.commands.send(std::move(off));
      // The polls stop once the session has taken the command: from a quiet spell on,
      // none may follow.
      auto after_off = count_word(*s.sim, 0x1801);
      auto since = runtime::Clock::now();
      EXPECT_TRUE(co_await eventually([&] {
        if (const auto n = count_word(*s.sim, 0x1801); n != after_off) {
          after_off = n;
          since = runtime::Clock::now();
          return false;
        }
        return runtime::Clock::now() - since >= quiet;
      }));
      co_await runtime::sleep_for(scaled(120ms));
      EXPECT_EQ(count_word(*s.sim, 0x1801), after_off);
    }(s, c, quiet));
    run(stop_session(std::move(s.handle), stop_limit()));
  }
}

}  // namespace
}  // namespace tamri::session::test
