// What goes wrong around a firmware-update lease: a headset that does not come back after
// its reboot, a lease given back while its link is down or while the post-reboot
// reconnect runs, leases asked for before the session is ready, a lease whose session has
// ended, and the session's helper tasks dying.
#include "session_fixture.h"

#include <stdexcept>

#include "session/client.h"
#include "session/lease.h"

namespace tamri::session::test {
namespace {

SessionOptions short_post_reboot_window() {
  auto options = fast_options();
  options.post_reboot_window = scaled(300ms);
  return options;
}

// A headset that does not return after its reboot: the post-reboot reconnect answers
// none and the session stays leased without a link. Once the lease is given back the
// session reconnects on its own: to Ready when the headset is back, else it ends Lost with
// the reason of the loss.
TEST_F(SessionTest, AHeadsetThatDoesNotReturnLeavesTheSessionLeasedUntilTheLeaseEnds) {
  for (bool back_later : {true, false}) {
    SCOPED_TRACE(back_later ? "back when the lease ends" : "gone for good");
    log->clear();
    auto s = start({}, short_post_reboot_window());
    ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
    run([](Started& s, bool back_later) -> awaitable<void> {
      auto leased = co_await lease_of(s.handle);
      s.sim->set_reachable(false);
      s.sim->drop_link();
      CO_ASSERT(!(co_await leased.incoming.recv()).has_value());  // the lease holder sees the link go
      auto reopened = co_await leased.reopener->reopen();
      EXPECT_FALSE(reopened.has_value());
      EXPECT_EQ(s.handle.status.borrow()->kind, SessionState::Kind::Leased) << "still leased, without a link";
      EXPECT_GE(s.sim->connect_attempts(), 2) << "retried within the window";

      s.sim->set_reachable(back_later);
      (void)co_await leased.link->close();
      if (back_later) {
        CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Ready));
      } else {
        CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Lost));
        EXPECT_EQ(*s.handle.status.borrow(), SessionState::lost("link_closed", false));
      }
    }(s, back_later));
    EXPECT_EQ(log->count("leased link dropped; waiting for the lease holder"), 1);
    EXPECT_EQ(log->count("post-reboot reconnect requested"), 1);
    EXPECT_EQ(log->count("lease ended"), 1);
    EXPECT_EQ(log->count("could not reconnect to the headset"), back_later ? 0 : 1);
    run(stop_session(std::move(s.handle), stop_limit()));
  }
}

// The lease holder gives the lease back while the post-reboot reconnect still runs: the
// reconnect's outcome decides. A new link is handshaken as after any reconnect (and the
// reopen answers none); none ends the session Lost "reconnect_failed".
TEST_F(SessionTest, ALeaseEndedDuringThePostRebootReconnectLetsItsOutcomeDecide) {
  for (bool returns : {true, false}) {
    SCOPED_TRACE(returns ? "the headset returns" : "the headset stays away");
    log->clear();
    // The lease is given back well inside the wait before the first attempt; a headset that
    // returns is back long before the window ends, one that stays away runs it out.
    auto options = returns ? fast_options() : short_post_reboot_window();
    options.post_reboot_wait = scaled(300ms);
    auto s = start({}, options);
    ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
    run([](Started& s, bool returns, std::shared_ptr<CapturingLog> log) -> awaitable<void> {
      auto leased = co_await lease_of(s.handle);
      if (returns)
        s.sim->reboot(scaled(400ms));
      else {
        s.sim->set_reachable(false);
        s.sim->drop_link();
      }
      CO_ASSERT(!(co_await leased.incoming.recv()).has_value());
      auto reopening = runtime::spawn([](std::shared_ptr<transport::LinkReopener> r) -> awaitable<bool> {
        co_return (co_await r->reopen()).has_value();
      }(leased.reopener));
      CO_ASSERT(co_await eventually([&] { return log->count("post-reboot reconnect requested") == 1; }));
      (void)co_await leased.link->close();
      CO_ASSERT(co_await eventually([&] { return log->count("lease ended") == 1; }));
      EXPECT_FALSE((co_await reopening.join()).value()) << "the lease it was asked for is gone";
      if (returns) {
        CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Ready));
      } else {
        CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Lost));
        EXPECT_EQ(*s.handle.status.borrow(), SessionState::lost("reconnect_failed", false));
      }
    }(s, returns, log));
    EXPECT_EQ(log->count("post-reboot reconnect: new lease"), 0);
    run(stop_session(std::move(s.handle), stop_limit()));
  }
}

// A lease is lent only by a ready session: while the handshake or a reconnect runs it is
// refused "session_not_ready", and a session that has ended answers "not_connected".
TEST_F(SessionTest, ALeaseIsRefusedUntilTheSessionIsReady) {
  // The handshake waits for the test before it sends anything.
  auto gate = std::make_shared<runtime::Notify>();
  HandshakeRunner held = [gate](SessionOptions options, SessionClient client) -> awaitable<Outcome> {
    co_await gate->wait();
    co_return co_await run_handshake(std::move(options), std::move(client));
  };
  auto headset = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
  Started s{headset, start_session(rt.executor(), 1, kDevice, "My QMX70.2", headset->attach_memory_link(),
                                   headset->connector(), fast_options(), held)};
  auto asked = [&] {
    return run([](const SessionHandle& h) -> awaitable<LeaseAnswer> { co_return co_await begin_lease(h.commands); }(
        s.handle));
  };
  ASSERT_EQ(s.handle.status.borrow()->kind, SessionState::Kind::Handshaking);
  auto handshaking = asked();
  ASSERT_FALSE(handshaking);
  EXPECT_EQ(handshaking.error().kind, SessionError::Kind::SessionNotReady);

  gate->notify_one();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  s.sim->script_connects({sim::ConnectScript{sim::ConnectStep::Hang}});
  run([](Started& s) -> awaitable<void> {
    s.sim->drop_link();
    CO_ASSERT(co_await wait_for_state(s.handle.status, SessionState::Kind::Reconnecting));
  }(s));
  auto reconnecting = asked();
  ASSERT_FALSE(reconnecting);
  EXPECT_EQ(reconnecting.error().kind, SessionError::Kind::SessionNotReady);

  auto commands = s.handle.commands;
  run(stop_session(std::move(s.handle), stop_limit()));
  auto ended = run([](CommandSender c) -> awaitable<LeaseAnswer> { co_return co_await begin_lease(c); }(commands));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, SessionError::Kind::NotConnected);
  EXPECT_EQ(log->count("link leased"), 0);
}

// A lease whose session has ended: sends say so, the close succeeds and the reopener has
// nothing to offer.
TEST_F(SessionTest, ALeaseOfAnEndedSessionSaysTheSessionIsClosed) {
  auto s = start();
  ASSERT_TRUE(run(wait_session_ready(s.handle.status, s.handle.device_state)));
  auto leased = run(lease_of(s.handle));
  run(stop_session(std::move(s.handle), stop_limit()));
  run([](LeasedLink& leased) -> awaitable<void> {
    std::vector<std::uint8_t> bytes{0x01};
    auto sent = co_await leased.link->send(bytes);
    CO_ASSERT(!sent);
    EXPECT_EQ(sent.error(), transport::TransportError::disconnected("device session closed"));
    EXPECT_EQ(transport::transport_error_code_name(sent.error()), "link_lost");
    EXPECT_TRUE(co_await leased.link->close());
    EXPECT_FALSE((co_await leased.reopener->reopen()).has_value());
    EXPECT_FALSE((co_await leased.incoming.recv()).has_value());
  }(leased));
}

// A handshake task that dies ends the session Lost "internal"; a reconnect task that dies
// counts as a failed reconnect, so the session ends with the reason of its loss.
TEST_F(SessionTest, HelperTasksThatDieEndTheSession) {
  {
    auto sim = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
    HandshakeRunner broken = [](SessionOptions, SessionClient) -> awaitable<Outcome> {
      throw std::runtime_error("the handshake broke");
      co_return Outcome{};
    };
    auto handle = start_session(rt.executor(), 1, kDevice, "My QMX70.2", sim->attach_memory_link(), sim->connector(),
                                fast_options(), broken);
    auto ended = run(wait_session_ready(handle.status, handle.device_state));
    ASSERT_FALSE(ended);
    EXPECT_EQ(*handle.status.borrow(), SessionState::lost("internal", false));
    EXPECT_EQ(log->count("handshake task died"), 1);
    run([](std::shared_ptr<sim::SimHeadset> sim) -> awaitable<void> {
      CO_ASSERT(co_await eventually([&] { return !sim->link_up(); }));
    }(sim));
    run(stop_session(std::move(handle), stop_limit()));
  }
  {
    class ThrowingConnector final : public LinkConnector {
     public:
      awaitable<tamri::expected<transport::OpenedLink, transport::TransportError>> open(std::string, bool) override {
        throw std::runtime_error("the connector broke");
        co_return tamri::unexpected(transport::TransportError::transport("unreachable"));
      }
    };
    auto sim = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
    auto handle = start_session(rt.executor(), 2, kDevice, "My QMX70.2", sim->attach_memory_link(),
                                std::make_shared<ThrowingConnector>(), fast_options());
    ASSERT_TRUE(run(wait_session_ready(handle.status, handle.device_state)));
    sim->drop_link();
    auto ended = run([](runtime::WatchReceiver<SessionState> status) -> awaitable<bool> {
      co_return co_await wait_for_state(status, SessionState::Kind::Lost);
    }(handle.status));
    ASSERT_TRUE(ended);
    EXPECT_EQ(*handle.status.borrow(), SessionState::lost("link_closed", false));
    EXPECT_EQ(log->count("reconnect task died"), 1);
    run(stop_session(std::move(handle), stop_limit()));
  }
}

}  // namespace
}  // namespace tamri::session::test
