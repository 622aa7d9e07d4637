// Requests through a ready session: coalescing, the in-flight limit, reply matching,
// error replies, time-outs, the liveness probe and an unresponsive headset.
#include "session_fixture.h"

#include "protocol/frame.h"
#include "session/client.h"

namespace tamri::session::test {
namespace {

// Starts a session before each test and waits until it is ready, then stops it afterwards. Derived
// fixtures change the timing through options(), which SetUp reads before the session starts.
class RequestTest : public SessionTest {
 protected:
  virtual SessionOptions options() const { return fast_options(); }
  void SetUp() override {
    s = std::make_unique<Started>(start({}, options()));
    ready = run(wait_session_ready(s->handle.status, s->handle.device_state));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may rely on a
    // ready session.
    ASSERT_TRUE(ready);
    // Drops the handshake's traffic, so counts and lists of received words start from nothing in
    // each test.
    s->sim->clear_log();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no session yet. The handle is
    // moved out, so nothing may use it after this.
    if (s) run(stop_session(std::move(s->handle), stop_limit()));
  }
  std::unique_ptr<Started> s;
  // Holds an error until SetUp stores the real result, so it never looks ready by default.
  tamri::expected<SessionInfoPtr, SessionError> ready = tamri::unexpected(SessionError::not_connected());
};

// Requests that the test expects to go unanswered.
class UnansweredRequestTest : public RequestTest {
 protected:
  SessionOptions options() const override { return silent_options(); }
};

TEST_F(RequestTest, AtMostFourInFlightAndRepliesMatchInOrder) {
  // Answered late enough that the look below comes well before the first answer.
  s->sim->override_command(0x0E00, sim::delayed(scaled(300ms)));
  run([](Started& s) -> awaitable<void> {
    std::vector<runtime::TaskHandle<RequestAnswer>> tasks;
    for (std::uint8_t i = 0; i < 6; ++i)
      tasks.push_back(spawn_request(client_of(s.handle), user_request(0x0E00, {static_cast<std::uint8_t>(i % 2)})));
    CO_ASSERT(co_await eventually([&] { return count_word(*s.sim, 0x0E00) == 4; }));
    // Gives a fifth request time to slip out if the limit did not hold; 20 ms is still well short
    // of the 300 ms first answer.
    co_await runtime::sleep_for(scaled(20ms));
    EXPECT_EQ(count_word(*s.sim, 0x0E00), 4u);  // the fifth waits for a reply
    for (auto& t : tasks) {
      auto joined = co_await t.join();
      // Two layers: the outer value says that the task finished, the inner one that the headset
      // answered.
      CO_ASSERT(joined && *joined);
      // 0x0F00 is 0x0E00 with the response bit 0x0100 set.
      EXPECT_EQ((*joined)->command, 0x0F00);
    }
    // The last two went out as replies freed places, and none of the six was dropped or merged on
    // the way.
    EXPECT_EQ(count_word(*s.sim, 0x0E00), 6u);
  }(*s));
}

TEST_F(RequestTest, ANewerQueuedRequestOfTheSameClassSupersedesTheOlder) {
  // The first is answered late enough that both later ones queue behind it.
  s->sim->override_command(0x0A03, sim::delayed(scaled(300ms)));
  run([](Started& s) -> awaitable<void> {
    auto first = spawn_request(client_of(s.handle), user_request(0x0A03, {1}, 1));
    // The first request must be in flight before the next is made. Were it still queued, it would
    // be superseded itself.
    CO_ASSERT(co_await eventually([&] { return count_word(*s.sim, 0x0A03) == 1; }));
    auto older = spawn_request(client_of(s.handle), user_request(0x0A03, {2}, 1));
    // Spawned tasks have no promised order, so the pause lets the older request reach the queue
    // before the newer one.
    co_await runtime::sleep_for(scaled(5ms));
    auto newer = spawn_request(client_of(s.handle), user_request(0x0A03, {3}, 1));
    // The older request gets its answer from the session itself, without its payload ever going to
    // the headset.
    auto older_answer = co_await older.join();
    CO_ASSERT(older_answer && !*older_answer);
    EXPECT_EQ(older_answer->error().kind, SessionError::Kind::Superseded);
    EXPECT_TRUE((co_await first.join()).value().has_value());
    EXPECT_TRUE((co_await newer.join()).value().has_value());
    std::vector<std::uint8_t> sets;
    for (const auto& p : s.sim->received())
      if (p.command == 0x0A03) sets.push_back(p.payload.at(0));
    // The first payload bytes that arrived: 1 was already in flight and 3 took the place of 2.
    EXPECT_EQ(sets, (std::vector<std::uint8_t>{1, 3}));
  }(*s));
}

TEST_F(RequestTest, ErrorRepliesBecomeRejectionsWithTheirReason) {
  s->sim->override_command(0x1004, sim::error_reply(5));
  auto answer = run([](Started& s) -> awaitable<RequestAnswer> {
    auto c = client_of(s.handle);
    auto request = user_request(0x1004, {9});
    co_return co_await session_request(c, std::move(request));
  }(*s));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, SessionError::Kind::Rejected);
  EXPECT_EQ(command_code(answer.error()), "command_rejected");
  // Status 5 from the error reply becomes this reason name, while the code stays the same general
  // rejection.
  EXPECT_EQ(command_detail(answer.error()), std::optional<std::string>("invalid_parameter"));
  run([](std::shared_ptr<RecordingSink> sink) -> awaitable<void> {
    // The page is told of the rejection too. That event travels apart from the answer and may come
    // later, so it is polled for.
    CO_ASSERT(co_await eventually([&] {
      for (auto& e : sink->events())
        if (e.name == "device://update" && e.payload["type"] == "commandRejected") return true;
      return false;
    }));
  }(sink));
}

TEST_F(RequestTest, LateDuplicatesAndUnrelatedFramesDoNotConfuseMatching) {
  sim::Override o;
  o.late_duplicates = 2;
  // Both frames have the type bits 0x0080, neither response nor error, so they must not complete
  // the request although they come before its reply.
  o.before = {sim::gaia(0x1A80, {0, 1}), sim::gaia(0x0A81, {2})};
  o.split_reply = true;
  s->sim->override_command(0x0005, o);
  auto answers = run([](Started& s) -> awaitable<std::vector<RequestAnswer>> {
    auto c = client_of(s.handle);
    std::vector<RequestAnswer> out;
    out.push_back(co_await session_request(c, user_request(0x0005)));
    // Lets the two duplicates of 0x0105 arrive while nothing is waiting for them, so the next
    // request starts after them.
    co_await runtime::sleep_for(scaled(30ms));
    out.push_back(co_await session_request(c, user_request(0x0003)));
    co_return out;
  }(*s));
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(answers[0]->command, 0x0105);
  ASSERT_TRUE(answers[1]);
  EXPECT_EQ(answers[1]->command, 0x0103);  // not a leftover duplicate of 0x0105
  // The two duplicates have no request left to match and are logged as late replies; the log may
  // trail the second answer, hence the wait.
  EXPECT_TRUE(tamri::test::eventually([&] { return log->count("late or unsolicited reply (state updated)") >= 2; }));
}

TEST_F(UnansweredRequestTest, ATimeoutWhileTheHeadsetChattersIsNotSilent) {
  // Unrelated frames every 20 ms keep showing that the link is alive, although none of them
  // answers the request.
  s->sim->start_chatter(sim::gaia(0x1A80, {0, 1}), 20ms);
  s->sim->override_command(0x0E00, sim::no_reply());
  auto answer = run([](Started& s) -> awaitable<RequestAnswer> {
    auto c = client_of(s.handle);
    auto request = user_request(0x0E00, {1});
    co_return co_await session_request(c, std::move(request));
  }(*s));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, SessionError::Kind::Timeout);
  EXPECT_EQ(count_word(*s->sim, 0x0005), 0u);  // no liveness probe
  // A time-out alone fails only its own request; the session stays ready on the same link.
  EXPECT_EQ(s->handle.status.borrow()->kind, SessionState::Kind::Ready);
  s->sim->stop_chatter();
}

TEST_F(UnansweredRequestTest, SilenceProbesThenDeclaresTheLinkUnresponsiveAndGivesUpReconnecting) {
  // Two separate conditions: silence makes the present link go unanswered, and being unreachable
  // makes the later connects fail, so the session ends lost instead of recovering.
  s->sim->set_silent(true);
  s->sim->set_reachable(false);
  auto answer = run([](Started& s) -> awaitable<RequestAnswer> {
    auto c = client_of(s.handle);
    auto request = user_request(0x0E00, {1});
    co_return co_await session_request(c, std::move(request));
  }(*s));
  ASSERT_FALSE(answer);
  // The request runs into its own limit before the probe has settled the link's fate, so it ends
  // as a time-out and not as a lost link.
  EXPECT_EQ(answer.error().kind, SessionError::Kind::Timeout);
  run([](Started& s) -> awaitable<void> {
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Lost, 5s));
  }(*s));
  EXPECT_EQ(s->handle.status.borrow()->reason, "unresponsive");
  auto raw = s->sim->received_raw();
  EXPECT_EQ(log->count("request timed out"), 2);  // the request, then the probe
  // Each of the three connects fails, matching the three logged failures, before the session gives
  // up.
  EXPECT_EQ(s->sim->connect_attempts(), 3);
  EXPECT_EQ(log->count("reconnect attempt failed"), 3);
  // The probe was sent: GET_APPLICATION_VERSION after the request.
  std::vector<std::uint16_t> words;
  for (auto& chunk : raw) {
    // Every chunk is scanned in a fresh buffer, so a frame counts only if it lies whole within one
    // chunk; the inner loop takes several frames from the same chunk.
    protocol::FrameBuffer buffer(chunk);
    while (auto p = protocol::scan_frame(buffer)) words.push_back(p->command);
  }
  EXPECT_EQ(words, (std::vector<std::uint16_t>{0x0E00, 0x0005}));
  // Waiting for readiness on a session that is already lost returns its error instead of waiting
  // for a state that cannot come.
  auto ended = run(wait_session_ready(s->handle.status, s->handle.device_state));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, SessionError::Kind::LinkLost);
}

TEST_F(RequestTest, LocalEditsReachThePageBeforeTheHeadsetAnswers) {
  auto outcome = run([](Started& s) -> awaitable<Outcome> {
    auto c = client_of(s.handle);
    co_return co_await select_eq_set(c, 2);
  }(*s));
  EXPECT_TRUE(outcome);
  // Read after the outcome is in, so the update for the edit must be in the sink by the time
  // select_eq_set returns.
  auto updates = sink->summary();
  EXPECT_NE(std::find(updates.begin(), updates.end(), "device://update:eq"), updates.end());
  EXPECT_EQ(s->sim->received().back().command, 0x0A03);
}

TEST_F(UnansweredRequestTest, BroadcastCodesNeverReachTheLog) {
  // The two commands take different ways to failure, one refused and one timed out, so the logging
  // on both is covered.
  s->sim->override_command(0x3E05, sim::error_reply(5));
  s->sim->override_command(0x3E04, sim::no_reply());
  const std::string code = "hunter2-secret!!";
  run([](Started& s, std::string code) -> awaitable<void> {
    auto c = client_of(s.handle);
    auto set_code = user_request(0x3E05, std::vector<std::uint8_t>(code.begin(), code.end()));
    (void)co_await session_request(c, std::move(set_code));
    std::vector<std::uint8_t> join{0x12, 0x34, 0x56, 1, 0, 1, 2, 3, 4, 5, 6};
    // The code follows 11 other bytes here, while in the first request it is the whole payload; it
    // has to stay out of the log in either position.
    join.insert(join.end(), code.begin(), code.end());
    auto join_request = user_request(0x3E04, std::move(join));
    (void)co_await session_request(c, std::move(join_request));
  }(*s, code));
  // Shows that a failure was really logged; without it the checks below would pass on an empty
  // log.
  EXPECT_GE(log->count("request timed out"), 1);
  EXPECT_FALSE(log->any_contains("hunter2"));
  EXPECT_FALSE(log->any_contains("104, 117, 110, 116"));  // the code's bytes as numbers
  EXPECT_FALSE(log->any_contains("68756e74"));            // or in hex
}

TEST_F(RequestTest, TheManagerHandsOutClientsOnlyForALiveSession) {
  SessionManager manager;
  run([](SessionManager& m, Started& s) -> awaitable<void> {
    CO_ASSERT(!(co_await m.session_client()).has_value());
    auto none = co_await m.current_device_state();
    CO_ASSERT(!none);
    EXPECT_EQ(none.error().kind, SessionError::Kind::NotConnected);
    // Built field by field so that the fixture keeps its own handle, which TearDown needs to stop
    // the session. Both refer to the same running session.
    SessionHandle copy{s.handle.device_id, s.handle.commands, s.handle.status, s.handle.device_state,
                       s.handle.updates, {}, s.handle.session_id, s.handle.actor};
    (void)co_await m.replace_current(std::move(copy));
    auto client = co_await m.session_client();
    CO_ASSERT(client.has_value());
    auto info = co_await m.current_device_state();
    CO_ASSERT(info.has_value());
    EXPECT_EQ((*info)->device_id, kDevice);
    auto taken = co_await m.take_current_session();
    EXPECT_TRUE(taken.has_value());
    // Taking the session empties the manager at once, even though the session still runs under the
    // fixture's handle.
    EXPECT_FALSE((co_await m.session_client()).has_value());
  }(manager, *s));
}

}  // namespace
}  // namespace tamri::session::test
