// Connect and handshake against the simulated headset: the request order, the status
// events and the snapshot, the firmware gate, and the handshake's tolerated failures.
#include "session_fixture.h"

namespace tamri::session::test {
namespace {

using Words = std::vector<std::uint16_t>;

// Compared whole against what the headset received, so an extra, missing or reordered request
// fails the test. The six 0x0007 entries look alike here because the notification id travels in
// the payload, not in the command word.
const Words kFullHandshake = {
    0x0300,                                                  // legacy API version (vendor 0x000A)
    0x0001,                                                  // supported features
    0x0005, 0x0003, 0x0004, 0x1A00, 0x1A01, 0x3E0D,          // identity
    0x0007, 0x0007, 0x0007, 0x0007, 0x0007, 0x0007,          // notifications 5 7 8 12 13 31
    0x1000, 0x1002, 0x1003,                                  // noise control
    0x0A00, 0x0A01, 0x0A02, 0x0A04,                          // equaliser
    0x3E00, 0x3E07, 0x3E08,                                  // prompt volume, Auracast
};

TEST_F(SessionTest, HandshakeReachesReadyWithTheFixedRequestOrderAndEvents) {
  for (bool socketpair : {false, true}) {
    SCOPED_TRACE(socketpair ? "socketpair link" : "in-memory link");
    // A fresh sink for each pass keeps the first link's events out of the second pass, which
    // expects exactly three.
    sink = std::make_shared<RecordingSink>();
    auto s = start({}, fast_options(), socketpair);
    auto info = run([](SessionHandle& h) -> awaitable<tamri::expected<SessionInfoPtr, SessionError>> {
      co_return co_await wait_session_ready(h.status, h.device_state);
    }(s.handle));
    // Fatal on failure, since the lines below dereference info.
    ASSERT_TRUE(info) << to_string(info.error());
    EXPECT_EQ(s.sim->received_words(), kFullHandshake);
    std::vector<std::uint8_t> registered;
    // The first payload byte of each registration is the notification id. Collecting these checks
    // the order that the word list cannot show; at(0) throws on an empty payload instead of
    // reading past its end.
    for (const auto& p : s.sim->received())
      if (p.command == 0x0007) registered.push_back(p.payload.at(0));
    EXPECT_EQ(registered, (std::vector<std::uint8_t>{5, 7, 8, 12, 13, 31}));

    EXPECT_EQ((*info)->model, std::optional<std::string>("QMX70.2"));
    ASSERT_TRUE((*info)->firmware_gate);
    EXPECT_FALSE((*info)->firmware_gate->blocked);
    EXPECT_EQ((*info)->state.battery.percent, std::optional<std::uint8_t>(80));

    // Seeing the session ready does not prove that the sink has recorded the snapshot, so poll
    // until it is the last event. The sink is passed as a parameter so that the coroutine holds
    // its own reference.
    run([](std::shared_ptr<RecordingSink> sink) -> awaitable<void> {
      CO_ASSERT(co_await eventually([&] {
        auto e = sink->events();
        return !e.empty() && e.back().name == "device://snapshot";
      }));
    }(sink));
    // Status and snapshots in order; the handshake's own updates go out between them.
    std::vector<RecordedEvent> events;
    for (auto& e : sink->events())
      if (e.name != "device://update") events.push_back(e);
    // Fatal on a wrong count, because events[0] to events[2] are indexed next.
    ASSERT_EQ(events.size(), 3u);
    // Comparing the dumped text also pins the key order and rules out additional fields.
    EXPECT_EQ(events[0].payload.dump(), R"({"sessionId":1,"deviceId":"AA:BB:CC:DD:EE:01","state":"handshaking"})");
    EXPECT_EQ(events[1].payload["state"], "ready");
    EXPECT_EQ(events[2].name, "device://snapshot");
    EXPECT_EQ(events[2].payload["model"], "QMX70.2");
    EXPECT_EQ(events[2].payload["state"]["info"]["firmwareVersion"], "3.4.0");
    EXPECT_EQ(events[2].payload["state"]["anc"]["active"], "anc");

    run(stop_session(std::move(s.handle), stop_limit()));
  }
}

// A blocked gate is not a failed handshake: the session still becomes ready and publishes a
// snapshot, but with the identity reads alone. Here 3.2.9 is below the minimum 3.3.0 because the
// middle number decides, although 9 is greater than 0 in the last place.
TEST_F(SessionTest, GatedFirmwareSkipsNotificationsAndFeatureReads) {
  sim::HeadsetProfile profile;
  profile.app_version = "3.2.9";
  auto s = start(profile);
  auto info = run(wait_session_ready(s.handle.status, s.handle.device_state));
  ASSERT_TRUE(info);
  // The first eight words of kFullHandshake; the sequence stops just before the first 0x0007.
  EXPECT_EQ(s.sim->received_words(), (Words{0x0300, 0x0001, 0x0005, 0x0003, 0x0004, 0x1A00, 0x1A01, 0x3E0D}));
  ASSERT_TRUE((*info)->firmware_gate);
  EXPECT_TRUE((*info)->firmware_gate->blocked);
  EXPECT_EQ((*info)->firmware_gate->minimum, std::optional<std::string>("3.3.0"));
  EXPECT_EQ(log->count("firmware below the model minimum: no notifications, no feature reads"), 1);
  run([](std::shared_ptr<RecordingSink> sink) -> awaitable<void> {
    CO_ASSERT(co_await eventually([&] {
      auto e = sink->events();
      return !e.empty() && e.back().name == "device://snapshot";
    }));
  }(sink));
  EXPECT_EQ(sink->events().back().payload["firmwareGate"].dump(), R"({"blocked":true,"minimum":"3.3.0"})");
  run(stop_session(std::move(s.handle), stop_limit()));
}

TEST_F(SessionTest, HandshakeToleratesSilentReadsButNotAMalformedFeatureList) {
  {
    // A headset that ignores the legacy probe and one identity read: both cost their
    // time-out, the session still becomes ready.
    auto sim_profile = sim::HeadsetProfile{};
    sim_profile.answer_legacy = false;
    // The override goes in through start()'s callback so that it is in place when the handshake
    // sends 0x0003.
    auto s = start(sim_profile, silent_options(), false,
                   [](sim::SimHeadset& h) { h.override_command(0x0003, sim::no_reply()); });
    auto info = run(wait_session_ready(s.handle.status, s.handle.device_state));
    EXPECT_TRUE(info);
    EXPECT_TRUE(log->any_contains("legacy GET_API_VERSION"));
    run(stop_session(std::move(s.handle), stop_limit()));
  }
  {
    // The two-byte reply ends in a feature id with nothing after it. Unlike a read that times out,
    // an answer that cannot be parsed ends the handshake.
    auto s = start({}, fast_options(), false,
                   [](sim::SimHeadset& h) { h.override_command(0x0001, sim::reply_payload({0x01, 0x05})); });
    auto info = run(wait_session_ready(s.handle.status, s.handle.device_state));
    ASSERT_FALSE(info);
    // The caller gets the error kind, while the status channel carries the same failure as a
    // reason string; both are checked.
    EXPECT_EQ(info.error().kind, SessionError::Kind::HandshakeFailed);
    EXPECT_EQ(s.handle.status.borrow()->reason, "handshake_failed");
    EXPECT_TRUE(log->any_contains("supported features: malformed message: supported features: dangling feature id"));
  }
}

TEST_F(SessionTest, DongleRouteDropsPacketsBeforeTheLegacyReplyAndNeedsIt) {
  auto options = fast_options();
  options.via_dongle = true;
  {
    auto s = start({}, options, false, [](sim::SimHeadset& h) {
      sim::Override first;
      // Only the packets sent ahead are set, so the headset still gives its normal 0x0300 reply
      // afterwards. That reply lifts the barrier, and the handshake can go on to ready.
      first.before = {sim::gaia(0x0A81, {2})};  // a notification ahead of the legacy reply
      h.override_command(0x0300, first);
    });
    auto info = run(wait_session_ready(s.handle.status, s.handle.device_state));
    EXPECT_TRUE(info);
    // A lower bound, since other early packets may be dropped too.
    EXPECT_GE(log->count("dropped: before the read barrier's reply"), 1);
    run(stop_session(std::move(s.handle), stop_limit()));
  }
  {
    // Through a dongle the legacy probe's answer is needed: its time running out fails the
    // handshake.
    sim::HeadsetProfile profile;
    // The same silence is tolerated on a direct link in the test above; via_dongle makes it fatal
    // here.
    profile.answer_legacy = false;
    // Only the probe's limit is taken from the silent options; the other limits stay those of
    // fast_options().
    options.legacy_probe_timeout = silent_options().legacy_probe_timeout;
    auto s = start(profile, options);
    auto info = run(wait_session_ready(s.handle.status, s.handle.device_state));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, SessionError::Kind::HandshakeFailed);
  }
}

}  // namespace
}  // namespace tamri::session::test
