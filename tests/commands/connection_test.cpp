// connect, disconnect, connected_headsets, discover and pair through the command table,
// with scaled waits: the routes, the bounded attempts, the refusals, the session ids,
// the handshake failing, and the record kept only for the session still current.
#include "commands/connection_fixture.h"

namespace tamri::commands::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using transport::TransportError;

// The default name is that of a headset model, which the tests that check the name in the answer
// and in the record rely on.
json connect_args(std::string id, std::string name = "Office QMX70.2") {
  return json{{"device_id", std::move(id)}, {"device_name", std::move(name)}};
}

// The Bluetooth attempts' overall limit ends them between the sixth attempt and the
// seventh, as 18 s does after 3 s pauses: most of a pause after the sixth, so that the
// pauses a busy machine draws out still leave the sixth inside it.
class AttemptLimitTest : public ConnectionTest {
 protected:
  AttemptLimitTest()
      : ConnectionTest(nullptr, [](ConnectionOptions& o) {
          // With attempts that fail at once, the sixth starts after five pauses, at about 1000 ms,
          // and the seventh would be due at about 1200 ms. The limit of 1150 ms falls between them
          // and leaves the sixth some 150 ms of delay to spare.
          o.bluetooth_pause = scaled(200ms);
          o.bluetooth_limit = scaled(1150ms);
        }) {}
};

// A first attempt that hangs is ended by the overall limit, short here.
class HangingAttemptTest : public ConnectionTest {
 protected:
  // The scripted hang lasts an hour, so only this limit can end the attempt within the time `call`
  // waits for an answer.
  HangingAttemptTest() : ConnectionTest(nullptr, [](ConnectionOptions& o) { o.bluetooth_limit = scaled(300ms); }) {}
};

// An update task that ignores its abort is waited for only briefly.
class StuckUpdateTaskTest : public ConnectionTest {
 protected:
  // Short enough to run out in the test, which also measures that disconnect did wait this long.
  StuckUpdateTaskTest() : ConnectionTest(nullptr, [](ConnectionOptions& o) { o.upgrade_task_wait = scaled(150ms); }) {}
};


TEST_F(ConnectionTest, ConnectAnswersTheReadySessionThenSwitchesAndDisconnects) {
  headset_answers();
  auto first = call("connect", connect_args("AA:BB:CC:DD:EE:FF"));
  ASSERT_TRUE(first.ok) << first.value.dump();
  // The answer is an ordered_json, so walking it gives the keys in the order they were written,
  // and the comparison checks that order as well as the names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "deviceId", "btName", "model", "firmwareGate", "livePolling",
                                            "state"}));
  EXPECT_EQ(first.value["sessionId"], 1);
  EXPECT_EQ(first.value["btName"], "Office QMX70.2");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"1:connecting", "1:handshaking", "1:ready"}));
  EXPECT_EQ(record(), (ConnectedHeadset{"AA:BB:CC:DD:EE:FF", "Office QMX70.2", "qmx702", "3.4.0", 80}));
  EXPECT_EQ(log->count("connected"), 1);

  // A second connect ends the first session before it opens its link.
  auto second = call("connect", connect_args("AA:BB:CC:DD:EE:FF"));
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.value["sessionId"], 2);
  auto seen = statuses();
  const auto closed = std::find(seen.begin(), seen.end(), "1:closed");
  const auto connecting = std::find(seen.begin(), seen.end(), "2:connecting");
  ASSERT_NE(closed, seen.end());
  // Both entries are looked up in one list of statuses, so comparing the iterators compares the
  // order in which the page was told.
  EXPECT_LT(closed, connecting);

  EXPECT_EQ(call("disconnect").value, nullptr);
  // The closing status is polled for, not read at once, so the test does not depend on it coming
  // before the answer to disconnect.
  run([](std::shared_ptr<RecordingSink> sink) -> awaitable<void> {
    CO_ASSERT(co_await session::test::eventually([&] { return sink->summary().back() == "session://status:closed"; }));
  }(sink));
  EXPECT_EQ(record(), std::nullopt);
  // Taking the session is how these tests ask whether one is still held: an empty result means the
  // command left none behind.
  EXPECT_FALSE(run(sessions->take_current_session()).has_value());
}

// Eight failures are scripted although six are expected, so the script cannot be what ends the
// attempts. Each has its own number, which shows that the answer carries the text of the last
// attempt made.
TEST_F(AttemptLimitTest, BluetoothAttemptsEndAtTheOverallLimit) {
  for (int i = 1; i <= 8; ++i)
    bluetooth->steps.push_back(fail_with(TransportError::connect_failed("attempt " + std::to_string(i))));
  auto answer = call("connect", connect_args("AA:BB:CC:DD:EE:FF"));
  EXPECT_EQ(answer.value, error("device_unreachable", "connect failed: attempt 6"));
  ASSERT_EQ(bluetooth->opened_at.size(), 6u);
  // Measured from opening to opening, so each gap holds at least the whole pause. Only a lower
  // bound is checked, as a busy machine may stretch it.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_GE(bluetooth->opened_at[i] - bluetooth->opened_at[i - 1], scaled(200ms));
  std::vector<std::string> attempts;
  for (const auto& r : log->records())
    if (r.message == "RFCOMM connect attempt failed") attempts.push_back(r.field("attempt"));
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"1:connecting", "1:lost:device_unreachable"}));
  EXPECT_FALSE(run(sessions->take_current_session()).has_value());
}

// The limit cuts the attempt off before it returns an error. There is then no text for the detail,
// which stays null, and no failed attempt to log.
TEST_F(HangingAttemptTest, AHangingFirstAttemptEndsWithoutDetail) {
  bluetooth->steps.push_back(hang());
  EXPECT_EQ(call("connect", connect_args("AA:BB:CC:DD:EE:FF")).value, error("device_unreachable"));
  EXPECT_EQ(log->count("RFCOMM connect attempt failed"), 0);
}

// A refusal is the dongle's answer and is final: one opening, and its code reaches the page. Other
// failures are tried three times, and the last one decides the answer.
TEST_F(ConnectionTest, DongleRouteRefusalEndsAtOnceOtherFailuresAreRetried) {
  dongles->connector->steps.push_back(
      fail_with(TransportError::refused(dongle_protocol::ControlError{dongle_protocol::control_code::dongle_busy, "busy now"})));
  auto refused = call("connect", connect_args("dongle:00:11:22:33:44:55"));
  EXPECT_EQ(refused.value, error("dongle_busy", "refused: busy now"));
  EXPECT_EQ(dongles->connector->opened.size(), 1u);
  EXPECT_EQ(log->count("dongle tunnel connect refused"), 1);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"1:connecting", "1:lost:dongle_busy"}));

  // Exactly three steps: a fourth attempt would fall through to the connector's "tunnel closed"
  // and change both the detail and the count.
  dongles->connector->steps = {fail_with(TransportError::disconnected("one")), fail_with(TransportError::disconnected("two")),
                               fail_with(TransportError::device_unreachable("three"))};
  auto failed = call("connect", connect_args("dongle:00:11:22:33:44:55"));
  EXPECT_EQ(failed.value, error("device_unreachable", "device unreachable: three"));
  // The list still holds the refused opening: 1 + 3 = 4.
  EXPECT_EQ(dongles->connector->opened.size(), 4u);
  EXPECT_EQ(log->count("dongle tunnel connect attempt failed"), 3);
  EXPECT_TRUE(bluetooth->opened.empty());
}

TEST_F(ConnectionTest, OnlyAnExactDonglePrefixWithAnAddressIsADongleRoute) {
  bluetooth->otherwise = fail_with(TransportError::connect_failed("no"));
  // The first address is one digit short and the second prefix has a capital letter. Both ids go
  // to the Bluetooth side, unchanged.
  for (std::string id : {"dongle:00:11:22:33:44:5", "Dongle:00:11:22:33:44:55"}) {
    // Emptied for each id, as a failing connect opens more than once and the entries of the first
    // id would hide those of the second.
    bluetooth->opened.clear();
    call("connect", connect_args(id));
    ASSERT_FALSE(bluetooth->opened.empty()) << id;
    EXPECT_EQ(bluetooth->opened.front(), id);
  }
  EXPECT_TRUE(dongles->connector->opened.empty());
}

TEST_F(ConnectionTest, RefusalsChangeNothingAndTakeNoSessionId) {
  headset_answers();
  ASSERT_TRUE(call("connect", connect_args("AA:BB:CC:DD:EE:FF")).ok);
  // Taken while session 1 is ready. The refused calls below must leave the statuses and the record
  // equal to these.
  const auto before = statuses();
  const auto kept = record();

  (*state->try_lock())->preparing = true;
  // The flag was set through a lock that ended with its statement, so connect finds the state free
  // and refuses because of the flag, not the lock.
  EXPECT_EQ(call("connect", connect_args("AA:BB:CC:DD:EE:FF")).value, error("upgrade_in_progress"));
  (*state->try_lock())->preparing = false;
  dongles->upgrade_running = true;
  EXPECT_EQ(call("connect", connect_args("dongle:00:11:22:33:44:55")).value, error("upgrade_in_progress"));
  dongles->upgrade_running = false;

  EXPECT_EQ(statuses(), before);
  EXPECT_EQ(record(), kept);
  EXPECT_TRUE(run(sessions->holds_session(1)));

  // The next connects, failed or not, take the next ids.
  dongles->connector->steps.push_back(
      fail_with(TransportError::refused(dongle_protocol::ControlError{dongle_protocol::control_code::dongle_busy, "busy"})));
  // This connect gets past the checks and fails at the dongle, so it uses up id 2. The two refused
  // before it took none, and the next one is therefore 3.
  EXPECT_FALSE(call("connect", connect_args("dongle:00:11:22:33:44:55")).ok);
  auto third = call("connect", connect_args("AA:BB:CC:DD:EE:FF"));
  ASSERT_TRUE(third.ok);
  EXPECT_EQ(third.value["sessionId"], 3);
  // The first status after the snapshot: session 1 is closed before anything is said of session 2.
  EXPECT_EQ(statuses()[before.size()], "1:closed");
}

TEST_F(ConnectionTest, AFailedHandshakeStopsAndDropsTheSession) {
  // The link opens, but this scripted reply makes the handshake fail. The statuses therefore go
  // through handshaking before lost, and the error is not device_unreachable.
  sim->override_command(0x0001, sim::reply_payload({0x01, 0x05}));
  headset_answers();
  EXPECT_EQ(call("connect", connect_args("AA:BB:CC:DD:EE:FF")).value, error("handshake_failed"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"1:connecting", "1:handshaking", "1:lost:handshake_failed"}));
  EXPECT_FALSE(run(sessions->take_current_session()).has_value());
  EXPECT_EQ(record(), std::nullopt);
}

TEST_F(ConnectionTest, ASessionTakenAfterReadyIsNotRecorded) {
  // The late reply keeps the handshake going long enough for the test to take the state's lock
  // before the session is ready.
  sim->override_command(0x0001, sim::delayed(scaled(100ms), 1));
  headset_answers();
  auto pending = call_async("connect", connect_args("AA:BB:CC:DD:EE:FF"));
  // Hold the shared state while the session becomes ready, then take the session away
  // as a disconnect would.
  ASSERT_TRUE(run([](std::shared_ptr<session::SessionManager> sessions) -> awaitable<bool> {
    // The connect runs on its own, so the test polls until session 1 is held, for ten scaled
    // seconds at most.
    const auto give_up = runtime::Clock::now() + scaled(10s);
    while (runtime::Clock::now() < give_up) {
      if (co_await sessions->holds_session(1)) co_return true;
      co_await runtime::sleep_for(5ms);
    }
    co_return false;
  }(sessions)));
  // While the test has this lock, connect cannot write the record, which keeps open the gap
  // between "ready" and "recorded".
  auto held = run(state->lock());
  // The "connected" line shows that the handshake is over while the record is still unwritten,
  // which is the moment the session has to be taken.
  run([](std::shared_ptr<CapturingLog> log) -> awaitable<void> {
    CO_ASSERT(co_await session::test::eventually([&] { return log->count("connected") == 1; }));
  }(log));
  auto taken = run(sessions->take_current_session());
  ASSERT_TRUE(taken.has_value());
  // Connect can now go on. It finds that session 1 is no longer the current one, answers
  // not_connected and writes no record.
  held.unlock();
  ASSERT_EQ(pending.wait_for(scaled(10s)), std::future_status::ready);
  EXPECT_EQ(pending.get().value, error("not_connected"));
  EXPECT_EQ(record(), std::nullopt);
  // Taking the session made the test its owner, so the test has to stop it.
  run(session::stop_session(std::move(*taken), session::test::stop_limit()));
}

TEST_F(StuckUpdateTaskTest, DisconnectCancelsAnUpdateTaskThatIgnoresTheAbort) {
  EXPECT_EQ(call("disconnect").value, nullptr);  // nothing connected: null at once
  EXPECT_EQ(log->count("command failed"), 0);

  headset_answers();
  ASSERT_TRUE(call("connect", connect_args("AA:BB:CC:DD:EE:FF")).ok);
  auto channel = runtime::channel<gaia_runtime::DriverMessage>(UpgradeTask::kInputCapacity);
  // The task sleeps for an hour and is never given the abort signal, so only cancelling can end it
  // early.
  auto join = rt.spawn([]() -> awaitable<void> { co_await runtime::sleep_for(1h); }());
  // A second handle on the same task, to see it cancelled.
  auto fields_task = runtime::TaskHandle<void>(join);
  {
    // The lock is held for this block only, as disconnect needs the state. The pending
    // confirmation has a lock of its own, hence the second try_lock.
    auto fields = state->try_lock();
    (*fields)->upgrade_task = UpgradeTask{std::move(channel.first), runtime::Notify(), std::move(join)};
    **(*fields)->pending_confirm->try_lock() = ConfirmKind::Commit;
  }
  const auto began = std::chrono::steady_clock::now();
  // The error reports the task alone. The session is closed and the task and the pending
  // confirmation are cleared all the same, as the checks below show.
  EXPECT_EQ(call("disconnect").value, error("upgrade_task_did_not_stop"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, scaled(150ms));
  EXPECT_TRUE(run(sessions->take_current_session()) == std::nullopt);
  EXPECT_EQ(statuses().back(), "1:closed");
  auto fields = state->try_lock();
  EXPECT_FALSE((*fields)->upgrade_task.has_value());
  EXPECT_EQ(**(*fields)->pending_confirm->try_lock(), std::nullopt);
  // Polled, so the test does not depend on the task having ended by the time disconnect answers.
  // The reference is good throughout, since `run` blocks until the coroutine is done.
  EXPECT_TRUE(run([](runtime::TaskHandle<void>& task) -> awaitable<bool> {
    co_return co_await session::test::eventually([&] { return task.is_finished(); });
  }(fields_task)));
}

// No session exists yet, so the answer is null, but the request is left in the shared state for
// the preparation to find.
TEST_F(ConnectionTest, DisconnectDuringPreparationAsksItToStop) {
  (*state->try_lock())->preparing = true;
  EXPECT_EQ(call("disconnect").value, nullptr);
  EXPECT_TRUE((*state->try_lock())->abort_requested);
}

TEST_F(ConnectionTest, ConnectedHeadsetsListsLinkedModelsAndDongleHeadsets) {
  // The third field is the headset's own Bluetooth address. It matches the first paired device
  // below, differing only in case.
  dongles->headsets = {{"dongle:00:11:22:33:44:55", "Desk QMX40", "AA:BB:CC:DD:EE:FF"}};
  bluetooth->adapter = AdapterState::Off;
  auto off = call("connected_headsets");
  EXPECT_EQ(off.value, ordered_json::parse(
                           R"([{"id":"dongle:00:11:22:33:44:55","name":"Desk QMX40","paired":true,"connected":true,"dongle":true}])"));
  ASSERT_EQ(log->count("connected_headsets: no PC Bluetooth"), 1);
  for (const auto& r : log->records())
    if (r.message == "connected_headsets: no PC Bluetooth") {
      EXPECT_EQ(r.level, logging::Level::Debug);
      EXPECT_EQ(r.field("problem"), "bluetooth_off");
    }

  bluetooth->adapter = AdapterState::On;
  // Only the first entry is listed: the speaker is no headset model and the spare is not
  // connected. The dongle's headset has the same address as that entry, so it appears once, by its
  // direct route.
  bluetooth->paired = std::vector<DiscoveredDevice>{{"aa:bb:cc:dd:ee:ff", "Desk QMX40", true, true, false},
                                                    {"11:11:11:11:11:11", "Speaker", true, true, false},
                                                    {"22:22:22:22:22:22", "Spare QMX70.2", true, false, false}};
  EXPECT_EQ(call("connected_headsets").value,
            ordered_json::parse(R"([{"id":"aa:bb:cc:dd:ee:ff","name":"Desk QMX40","paired":true,"connected":true,"dongle":false}])"));

  bluetooth->paired = unexpected(std::string("bus gone"));
  // With the paired pass failed, nothing stands for the headset's direct route and its dongle
  // entry is back, just as with the radio off.
  EXPECT_EQ(call("connected_headsets").value, off.value);
  EXPECT_EQ(log->count("connected_headsets: the paired pass failed"), 1);
}

TEST_F(ConnectionTest, DiscoverWithTheRadioOff) {
  bluetooth->adapter = AdapterState::Off;
  EXPECT_EQ(call("discover").value, error("bluetooth_off"));
  bluetooth->adapter = AdapterState::Missing;
  EXPECT_EQ(call("discover").value, error("bluetooth_missing"));
  // Neither refusal sent the page a list, not even an empty one.
  EXPECT_TRUE(sink->events().empty());

  bluetooth->adapter = AdapterState::Off;
  dongles->headsets = {{"dongle:00:11:22:33:44:55", "Desk QMX40", std::nullopt}};
  auto answer = call("discover");
  ASSERT_TRUE(answer.ok);
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].name, "discovery://found");
  EXPECT_EQ(sink->events()[0].payload["scanning"], false);
  EXPECT_EQ(sink->events()[0].payload["devices"], answer.value);
  EXPECT_EQ(answer.value[0]["dongle"], true);
  EXPECT_EQ(log->count("no PC Bluetooth; listing dongle headsets only"), 1);
  // The list keeps ids in a reduced form, lower-case hex digits only. Of "dongle:" the letters d
  // and e are such digits and stay, which gives "de001122334455".
  EXPECT_EQ((*state->try_lock())->last_discovery, (std::set<std::string>{"de001122334455"}));
}

TEST_F(ConnectionTest, DiscoverGoesOnWithOnePassAndFailsWithoutBoth) {
  bluetooth->paired = unexpected(std::string("bus gone"));
  bluetooth->inquiry = [] { return std::vector<DiscoveredDevice>{{"aabbccddeeff", "Nearby QMX40", false, false, false}}; };
  auto answer = call("discover");
  ASSERT_TRUE(answer.ok);
  // One event after the paired pass, still scanning and empty because that pass failed, and one
  // with the final list. A single failed pass is logged and does not fail the command.
  ASSERT_EQ(sink->events().size(), 2u);
  EXPECT_EQ(sink->events()[0].payload["scanning"], true);
  EXPECT_EQ(sink->events()[0].payload["devices"], ordered_json::array());
  EXPECT_EQ(sink->events()[1].payload["scanning"], false);
  EXPECT_EQ(sink->events()[1].payload["devices"], answer.value);
  EXPECT_EQ(answer.value.size(), 1u);
  ASSERT_EQ(log->count("some discovery paths failed"), 1);
  EXPECT_TRUE(log->any_contains("paired: bus gone"));
  EXPECT_TRUE(log->any_contains("Nearby QMX40[unpaired]"));

  // Both passes failing: one event (scanning), the joined texts, the last list kept.
  bluetooth->inquiry = []() -> std::vector<DiscoveredDevice> { throw std::runtime_error("radio jammed"); };
  // An exception from the inquiry is caught and its text joined to that of the paired pass, in the
  // order the passes run.
  EXPECT_EQ(call("discover").value, error("discovery_failed", "paired: bus gone; unpaired: radio jammed"));
  ASSERT_EQ(sink->events().size(), 3u);
  EXPECT_EQ(sink->events()[2].payload["scanning"], true);
  // Still the device of the earlier discovery, so the page can go on to pair what it last listed.
  EXPECT_EQ((*state->try_lock())->last_discovery, (std::set<std::string>{"aabbccddeeff"}));
}

TEST_F(ConnectionTest, PairOnlyWhatTheLastDiscoveryListed) {
  EXPECT_EQ(call("pair", {{"device_id", "AA:BB:CC:DD:EE:FF"}}).value, error("device_not_discovered"));
  // Nothing has been discovered yet, but the answer is not device_not_discovered: the dongle route
  // is turned down before the list is looked at.
  EXPECT_EQ(call("pair", {{"device_id", "dongle:00:11:22:33:44:55"}}).value,
            error("invalid_argument", "device_id: a dongle route needs no pairing"));

  bluetooth->inquiry = [] { return std::vector<DiscoveredDevice>{{"aabbccddeeff", "Nearby QMX40", false, false, false}}; };
  ASSERT_TRUE(call("discover").ok);
  // Discovery listed "aabbccddeeff". The check compares reduced forms, so this spelling matches,
  // while the Bluetooth side gets the id as the page wrote it.
  EXPECT_EQ(call("pair", {{"device_id", "AA:BB:CC:DD:EE:FF"}}).value, nullptr);
  EXPECT_EQ(bluetooth->pair_calls, (std::vector<std::string>{"AA:BB:CC:DD:EE:FF"}));

  bluetooth->pair_result = unexpected(TransportError::connect_failed("pairing refused"));
  EXPECT_EQ(call("pair", {{"device_id", "aabbccddeeff"}}).value, error("pair_failed", "connect failed: pairing refused"));
  // A missing argument is answered with a plain string, not the record of code and detail that the
  // command's own refusals use.
  EXPECT_EQ(call("pair", json::object()).value,
            "invalid args `device_id` for command `pair`: command pair missing required key device_id");
}

}  // namespace
}  // namespace tamri::commands::test
