// Link drops: reconnecting within the budget, giving up on an unstable link, a hung
// connect, and the expected drop of a reset request.
#include "session_fixture.h"

#include "core/debug_text.h"
#include "session/client.h"
#include "session/writer.h"

namespace tamri::session::test {
namespace {

// A request (0x3E10) that expects the headset to reset: what a reset command sends.
awaitable<Outcome> reset_request(SessionClient c) {
  co_return co_await request_expecting_reset(c, Bytes(), make_request_key(protocol::kVendorGaia, 0x3E10));
}

std::vector<std::string> statuses(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (auto& e : sink.events())
    if (e.name == "session://status") out.push_back(e.payload["state"].get<std::string>());
  return out;
}

TEST_F(SessionTest, ADropReconnectsOnANewLinkAndHandshakesAgain) {
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  s.sim->script_connects({sim::ConnectScript{sim::ConnectStep::Fail}});  // the first attempt fails
  run([](Started& s) -> awaitable<void> {
    s.sim->drop_link();
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Reconnecting));
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Ready));
  }(s));
  EXPECT_EQ(s.sim->links_opened(), 2);
  EXPECT_EQ(s.sim->connect_attempts(), 2);
  EXPECT_EQ(log->count("reconnected; re-handshaking"), 1);
  run([](std::shared_ptr<RecordingSink> sink) -> awaitable<void> {
    CO_ASSERT(co_await eventually([&] { return statuses(*sink).size() >= 5; }));
  }(sink));
  EXPECT_EQ(statuses(*sink),
            (std::vector<std::string>{"handshaking", "ready", "reconnecting", "handshaking", "ready"}));
  // The new link carries requests.
  auto answer = run([](Started& s) -> awaitable<RequestAnswer> {
    auto c = client_of(s.handle);
    auto request = user_request(0x0E00, {1});
    co_return co_await session_request(c, std::move(request));
  }(s));
  EXPECT_TRUE(answer);
  run(stop_session(std::move(s.handle), stop_limit()));
}

TEST_F(SessionTest, TooManyDropsWithoutReadyEndTheSessionAsUnstable) {
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  sim::Override drop;
  drop.drop_link = true;
  drop.times = 3;
  s.sim->override_command(0x0001, drop);  // every re-handshake dies at the feature list
  auto ended = run([](Started& s) -> awaitable<tamri::expected<SessionInfoPtr, SessionError>> {
    s.sim->drop_link();
    EXPECT_TRUE(co_await wait_for_state(s.handle.status, SessionState::Kind::Reconnecting));
    co_return co_await wait_session_ready(s.handle.status, s.handle.device_state);
  }(s));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, SessionError::Kind::LinkUnstable);
  EXPECT_EQ(s.handle.status.borrow()->reason, "link_unstable");
  EXPECT_EQ(s.sim->links_opened(), 4);
  EXPECT_EQ(log->count("the link keeps dropping; giving up instead of reconnecting again"), 1);
}

TEST_F(SessionTest, AHungConnectIsCutAtTheEndOfTheBudget) {
  auto options = fast_options();
  options.reconnect_budget = scaled(300ms);
  auto s = start({}, options);
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  s.sim->script_connects({sim::ConnectScript{sim::ConnectStep::Hang}});
  const auto began = std::chrono::steady_clock::now();
  auto ended = run([](Started& s) -> awaitable<tamri::expected<SessionInfoPtr, SessionError>> {
    s.sim->drop_link();
    EXPECT_TRUE(co_await wait_for_state(s.handle.status, SessionState::Kind::Reconnecting));
    co_return co_await wait_session_ready(s.handle.status, s.handle.device_state);
  }(s));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(ended);
  EXPECT_EQ(s.handle.status.borrow()->reason, "link_closed");
  EXPECT_EQ(log->count("reconnect attempt timed out"), 1);
  EXPECT_EQ(s.sim->connect_attempts(), 1);
  EXPECT_GE(took, options.reconnect_budget);
  EXPECT_LT(took, options.reconnect_budget + scaled(5s));  // cut, not left hanging
}

TEST_F(SessionTest, AResetRequestsDropClosesTheSession) {
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  sim::Override reset;
  reset.drop_link = true;
  s.sim->override_command(0x3E10, reset);
  auto outcome = run(reset_request(client_of(s.handle)));
  EXPECT_TRUE(outcome);
  run([](Started& s) -> awaitable<void> {
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Closed));
  }(s));
  EXPECT_EQ(log->count("expected disconnect (headset reset); closing the session"), 1);
  EXPECT_EQ(s.sim->connect_attempts(), 0);

  // The session is gone now: a reset request that cannot reach the headset fails.
  auto late = run(reset_request(client_of(s.handle)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, SessionError::Kind::NotConnected);
}

TEST_F(SessionTest, AResetRequestStillQueuedWhenTheLinkDropsIsNoSuccess) {
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  s.sim->override_command(0x0E00, sim::no_reply());
  auto outcome = run([](Started& s) -> awaitable<Outcome> {
    // Four requests fill the in-flight limit; the reset request waits behind them.
    std::vector<runtime::TaskHandle<RequestAnswer>> blockers;
    for (std::uint8_t i = 0; i < 4; ++i)
      blockers.push_back(runtime::spawn([](SessionClient c, std::uint8_t i) -> awaitable<RequestAnswer> {
        auto request = user_request(0x0E00, {static_cast<std::uint8_t>(i % 2)});
        co_return co_await session_request(c, std::move(request));
      }(client_of(s.handle), i)));
    EXPECT_TRUE(co_await eventually([&] { return count_word(*s.sim, 0x0E00) == 4; }));
    auto reset = runtime::spawn(reset_request(client_of(s.handle)));
    co_await runtime::sleep_for(scaled(100ms));  // the reset request reaches the session's queue
    s.sim->drop_link();
    auto result = co_await reset.join();
    for (auto& b : blockers) (void)co_await b.join();
    co_return result ? *result : Outcome(tamri::unexpected(SessionError::internal("join")));
  }(s));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, SessionError::Kind::LinkLost);
  for (auto w : s.sim->received_words()) EXPECT_NE(w, 0x3E10);
}

// A headset may acknowledge a reset and drop the link right after: a drop within the
// reset's short while closes the session; a drop after it is an ordinary loss.
TEST_F(SessionTest, ADropSoonAfterAnAcknowledgedResetClosesALaterOneReconnects) {
  for (const bool soon : {true, false}) {
    SCOPED_TRACE(soon ? "soon" : "later");
    auto options = fast_options();
    options.reset_drop_window = soon ? scaled(10s) : 20ms;
    auto s = start({}, options);
    ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
    const auto closings = log->count("expected disconnect (headset reset); closing the session");
    auto outcome = run(reset_request(client_of(s.handle)));
    ASSERT_TRUE(outcome);
    if (!soon) std::this_thread::sleep_for(60ms);
    s.sim->drop_link();
    if (soon) {
      run([](Started& s) -> awaitable<void> {
        CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Closed));
      }(s));
    } else {
      // An ordinary loss reconnects; the reconnect can be over before a look at the state
      // would see it under way, so its attempt at the headset is what shows it.
      EXPECT_TRUE(tamri::test::eventually([&] { return s.sim->connect_attempts() >= 1; }, 10s, 2ms));
    }
    EXPECT_EQ(log->count("expected disconnect (headset reset); closing the session"), closings + (soon ? 1 : 0));
    if (soon) {
      EXPECT_EQ(s.sim->connect_attempts(), 0);
    }
    run(stop_session(std::move(s.handle), stop_limit()));
  }
}

// A headset may reset without a word: the reset's time runs out first, and the link's
// loss is noticed only later, by the probe (the link stays open but nothing answers), by
// the link closing, or by a write that no longer completes. Whichever it is, that loss
// is the reset: the session closes instead of reconnecting.
TEST_F(SessionTest, AResetLeftUnansweredClosesTheSessionAtTheNextLossHoweverItIsNoticed) {
  for (const std::string noticed : {"unresponsive", "link_closed", "write_failed"}) {
    SCOPED_TRACE(noticed);
    log->clear();
    auto s = start({}, silent_options());
    ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
    if (noticed == "unresponsive")
      s.sim->set_silent(true);  // resetting: it hears nothing more, and the link stays open
    else
      s.sim->override_command(0x3E10, sim::no_reply(1));
    auto outcome = run(reset_request(client_of(s.handle)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, SessionError::Kind::Timeout);
    run([](Started& s, std::string noticed) -> awaitable<void> {
      std::optional<runtime::TaskHandle<RequestAnswer>> stuck;
      if (noticed == "link_closed") {
        s.sim->drop_link();
      } else if (noticed == "write_failed") {
        s.sim->stall_reads(true);
        stuck.emplace(spawn_request(client_of(s.handle), user_request(0x0E00, {1})));
      }
      CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Closed));
      s.sim->stall_reads(false);
      if (stuck) {
        auto answer = co_await stuck->join();
        CO_ASSERT(answer);
        EXPECT_FALSE(*answer);  // answered LinkLost, not by the headset
      }
    }(s, noticed));
    s.sim->stall_reads(false);
    std::vector<std::string> losses;
    for (const auto& r : log->records())
      if (r.message == "link to the headset lost") losses.push_back(r.field("reason"));
    EXPECT_EQ(losses, std::vector<std::string>{noticed});
    EXPECT_EQ(log->count("expected disconnect (headset reset); closing the session"), 1);
    EXPECT_EQ(s.sim->connect_attempts(), 0);
    run(stop_session(std::move(s.handle), stop_limit()));
  }
}

// A refused reset will not happen, also when the refusal comes after the request's time
// ran out: a later drop reconnects.
TEST_F(SessionTest, ARejectedResetRequestLetsALaterDropReconnect) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "refused after its time ran out" : "refused");
    log->clear();
    // The late refusal comes three times the request's limit after the request; the
    // liveness probe queued behind it at the headset waits far longer than that.
    auto options = late ? silent_options() : fast_options();
    if (late) options.probe_timeout = scaled(3s);
    auto s = start({}, options);
    ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
    auto refusal = sim::error_reply(6);
    if (late) refusal.delay = 3 * options.request_timeout;
    s.sim->override_command(0x3E10, refusal);
    auto outcome = run(reset_request(client_of(s.handle)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, late ? SessionError::Kind::Timeout : SessionError::Kind::Rejected);
    if (late) {
      ASSERT_TRUE(tamri::test::eventually(
          [&] { return log->count("late or unsolicited reply (state updated)") > 0; }, 10s, 2ms));
    }
    s.sim->drop_link();
    // The reconnect can be over before a look at the state would see it under way: its
    // attempt at the headset shows it.
    EXPECT_TRUE(tamri::test::eventually([&] { return s.sim->connect_attempts() >= 1; }, 10s, 2ms));
    run([](Started& s) -> awaitable<void> {
      CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Ready));
    }(s));
    EXPECT_EQ(log->count("expected disconnect (headset reset); closing the session"), 0);
    run(stop_session(std::move(s.handle), stop_limit()));
  }
}

TEST_F(SessionTest, CloseDuringAReconnectCancelsItAndEndsClosed) {
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  s.sim->script_connects({sim::ConnectScript{sim::ConnectStep::Hang}});
  auto status = s.handle.status;
  run([](Started& s) -> awaitable<void> {
    s.sim->drop_link();
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Reconnecting));
    co_await stop_session(std::move(s.handle), stop_limit());
  }(s));
  EXPECT_EQ(status.borrow()->kind, SessionState::Kind::Closed);
  EXPECT_EQ(log->count("session did not stop in time; aborting it"), 0);
  EXPECT_EQ(log->count("device session ended"), 1);
}

TEST_F(SessionTest, DroppingEveryHandleClosesTheSession) {
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  auto status = s.handle.status;
  run([](Started& s, runtime::WatchReceiver<SessionState> status) -> awaitable<void> {
    { auto drop = std::move(s.handle); }
    CO_ASSERT(co_await wait_for_state(status, SessionState::Kind::Closed));
  }(s, status));
  EXPECT_EQ(log->count("every session handle dropped; closing"), 1);
  run([](std::shared_ptr<sim::SimHeadset> sim) -> awaitable<void> {
    CO_ASSERT(co_await eventually([&] { return !sim->link_up(); }));
  }(s.sim));
}

TEST_F(SessionTest, AWriteThatNeverCompletesLosesTheLinkAndReconnects) {
  auto s = start({}, silent_options());
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  s.sim->stall_reads(true);
  auto answer = run([](Started& s) -> awaitable<RequestAnswer> {
    auto c = client_of(s.handle);
    auto request = user_request(0x0E00, {1});
    auto result = co_await session_request(c, std::move(request));
    s.sim->stall_reads(false);
    co_return result;
  }(s));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, SessionError::Kind::LinkLost);
  EXPECT_EQ(log->count("write to the headset failed"), 1);
  EXPECT_TRUE(log->any_contains("send failed: write did not complete within " + duration_text(silent_options().write_timeout)));
  run([](Started& s) -> awaitable<void> {
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Ready));
  }(s));
  EXPECT_EQ(s.sim->links_opened(), 2);
  run(stop_session(std::move(s.handle), stop_limit()));
}

}  // namespace
}  // namespace tamri::session::test
