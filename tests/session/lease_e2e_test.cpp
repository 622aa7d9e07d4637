// The firmware-update lease: the drain, raw bytes both ways, the end and the
// re-handshake, a reboot while leased with the post-reboot reconnect, and the end of a
// lease released while the command channel is full.
#include "session_fixture.h"

#include "core/debug_text.h"
#include "session/client.h"
#include "session/lease.h"
#include "session/writer.h"

namespace tamri::session::test {
namespace {

class LeaseTest : public SessionTest {
 protected:
  virtual SessionOptions options() const { return fast_options(); }
  void SetUp() override {
    s = std::make_unique<Started>(start({}, options()));
    ASSERT_TRUE(run(wait_session_ready(s->handle.status, s->handle.device_state)));
    s->sim->clear_log();
  }
  void TearDown() override {
    if (s) run(stop_session(std::move(s->handle), stop_limit()));
  }
  std::unique_ptr<Started> s;
};

// A lease whose drain or write the test expects to run out.
class SilentLeaseTest : public LeaseTest {
 protected:
  SessionOptions options() const override { return silent_options(); }
};

TEST_F(LeaseTest, BeginDrainsThenBytesFlowRawAndTheEndReHandshakes) {
  // Answered late enough that both are still in flight when the lease is asked for.
  s->sim->override_command(0x0E00, sim::delayed(scaled(300ms)));
  s->sim->override_command(0x1004, sim::delayed(scaled(300ms)));
  run([](Started& s) -> awaitable<void> {
    auto a = spawn_request(client_of(s.handle), user_request(0x0E00, {1}));
    auto b = spawn_request(client_of(s.handle), user_request(0x1004, {1}, 3));
    auto queued = spawn_request(client_of(s.handle), user_request(0x1004, {2}, 3));  // held back by b
    CO_ASSERT(co_await eventually([&] { return s.sim->received().size() == 2; }));
    auto leased = co_await lease_of(s.handle);
    EXPECT_EQ(leased.lease_id, 1u);
    EXPECT_EQ(s.handle.status.borrow()->kind, SessionState::Kind::Leased);
    auto queued_answer = (co_await queued.join()).value();
    CO_ASSERT(!queued_answer);
    EXPECT_EQ(queued_answer.error().kind, SessionError::Kind::DeviceBusy);
    EXPECT_TRUE((co_await a.join()).value().has_value());  // in flight: finished before the grant
    EXPECT_TRUE((co_await b.join()).value().has_value());

    // Requests are refused while leased; raw bytes pass both ways.
    auto c = client_of(s.handle);
    auto refused_request = user_request(0x0E00, {3});
    auto refused = co_await session_request(c, std::move(refused_request));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().kind, SessionError::Kind::DeviceBusy);
    s.sim->set_answering(false);
    s.sim->clear_log();
    std::vector<std::uint8_t> out{0x01, 0x02, 0x03};
    auto sent = co_await leased.link->send(out);
    EXPECT_TRUE(sent);
    EXPECT_EQ(s.sim->received_raw(), (std::vector<sim::Bytes>{{0x01, 0x02, 0x03}}));
    s.sim->send_raw({0x09, 0x08, 0x07});
    // A state notification the headset sent after its last answer may still be on its
    // way: it belongs to the raw stream too and comes first.
    auto in = co_await leased.incoming.recv();
    for (int skipped = 0; in && *in != sim::Bytes{0x09, 0x08, 0x07} && skipped < 4; ++skipped)
      in = co_await leased.incoming.recv();
    CO_ASSERT(in.has_value());
    EXPECT_EQ(*in, (sim::Bytes{0x09, 0x08, 0x07}));

    s.sim->set_answering(true);
    (void)co_await leased.link->close();
    (void)co_await leased.link->close();  // a second close sends nothing more
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Ready));
  }(*s));
  EXPECT_EQ(log->count("lease ended"), 1);
  EXPECT_EQ(log->count("ignoring a stale lease end"), 0);
  EXPECT_EQ(s->sim->received_words().at(0), 0x0300);  // the whole handshake again
}

TEST_F(SilentLeaseTest, TheDrainEndsAtItsDeadlineAndAnswersWhatIsLeftBusy) {
  s->sim->override_command(0x0E00, sim::no_reply());
  run([](Started& s) -> awaitable<void> {
    auto stuck = spawn_request(client_of(s.handle), user_request(0x0E00, {1}));
    CO_ASSERT(co_await eventually([&] { return s.sim->received().size() == 1; }));
    const auto began = runtime::Clock::now();
    auto leased = co_await lease_of(s.handle);
    EXPECT_GE(runtime::Clock::now() - began, silent_options().lease_drain_timeout);
    auto answer = (co_await stuck.join()).value();
    CO_ASSERT(!answer);
    EXPECT_EQ(answer.error().kind, SessionError::Kind::DeviceBusy);
    auto second = co_await begin_lease(s.handle.commands);
    CO_ASSERT(!second);
    EXPECT_EQ(second.error().kind, SessionError::Kind::DeviceBusy);
  }(*s));
}

TEST_F(LeaseTest, ARebootWhileLeasedReconnectsAfterTheNegotiationAndGrantsANewLease) {
  run([](Started& s) -> awaitable<void> {
    auto first = co_await lease_of(s.handle);
    // Asking while the link is still up is refused.
    auto early = co_await first.reopener->reopen();
    EXPECT_FALSE(early.has_value());

    s.sim->reboot(scaled(400ms));  // down well past the wait before the first attempt
    auto end = co_await first.incoming.recv();  // the leased link's bytes end with it
    EXPECT_FALSE(end.has_value());
    EXPECT_EQ(s.handle.status.borrow()->kind, SessionState::Kind::Leased);

    s.sim->clear_log();
    auto reopened = co_await first.reopener->reopen();
    CO_ASSERT(reopened.has_value());
    EXPECT_EQ(first.reopener->lease_id(), 2u);
    // The V4 negotiation ran on the new link before it was handed over.
    EXPECT_EQ(s.sim->received_words(), (std::vector<std::uint16_t>{0x000D, 0x000D, 0x000C}));
    for (bool flag : s.sim->connect_post_reboot_flags()) EXPECT_TRUE(flag);
    EXPECT_GE(s.sim->connect_attempts(), 2);  // refused while the headset rebooted

    // The old lease is refused; its end is stale.
    std::vector<std::uint8_t> bytes{0x42};
    auto stale = co_await first.link->send(bytes);
    CO_ASSERT(!stale);
    EXPECT_EQ(stale.error(), transport::TransportError::disconnected("lease is not active"));
    (void)co_await first.link->close();
    co_await runtime::sleep_for(scaled(10ms));
    EXPECT_EQ(s.handle.status.borrow()->kind, SessionState::Kind::Leased);

    // The new lease works and its end brings the session back.
    s.sim->set_answering(false);
    auto sent = co_await reopened->link->send(bytes);
    EXPECT_TRUE(sent);
    s.sim->set_answering(true);
    (void)co_await reopened->link->close();
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Ready));
  }(*s));
  EXPECT_EQ(log->count("post-reboot reconnect: new lease"), 1);
  EXPECT_EQ(log->count("refusing a lease reconnect (stale generation or link up)"), 1);
  EXPECT_EQ(log->count("ignoring a stale lease end"), 1);
}

TEST_F(LeaseTest, ALeaseReleasedWhileTheCommandChannelIsFullStillEnds) {
  run([](Started& s) -> awaitable<void> {
    auto leased = co_await lease_of(s.handle);
    // Without yielding, so the actor cannot drain it: fill the command channel.
    int queued = 0;
    for (;;) {
      SessionCommand filler{command::SetLivePolling{false}};
      if (!s.handle.commands.try_send(std::move(filler))) break;
      ++queued;
    }
    EXPECT_EQ(queued, static_cast<int>(kCommandChannelCapacity));
    leased.link.reset();  // the release: the end of the lease must still arrive
    { auto drop = std::move(leased.reopener); }
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Ready));
  }(*s));
  EXPECT_EQ(log->count("lease ended"), 1);
}

TEST_F(SilentLeaseTest, AFailedLeaseWriteAnswersTheSenderAndLeavesTheSessionLeased) {
  run([](Started& s) -> awaitable<void> {
    auto leased = co_await lease_of(s.handle);
    s.sim->stall_reads(true);
    std::vector<std::uint8_t> bytes{0x10, 0x20};
    auto sent = co_await leased.link->send(bytes);
    s.sim->stall_reads(false);
    CO_ASSERT(!sent);
    EXPECT_EQ(transport::transport_error_text(sent.error()),
              "send failed: write did not complete within " + duration_text(silent_options().write_timeout));
    auto end = co_await leased.incoming.recv();  // the link went with the failed write
    EXPECT_FALSE(end.has_value());
    EXPECT_EQ(s.handle.status.borrow()->kind, SessionState::Kind::Leased);
    auto later = co_await leased.link->send(bytes);
    CO_ASSERT(!later);
    EXPECT_EQ(later.error(), transport::TransportError::disconnected("lease is not active"));
  }(*s));
  EXPECT_EQ(log->count("leased link dropped; waiting for the lease holder"), 1);
}

}  // namespace
}  // namespace tamri::session::test
