// start_upgrade's preparation: its refusals in their order, aborts and disconnects between
// its steps, the link preparation's and the dongle lease's refusals, and for each step that
// fails what the preparation gives back.
#include "commands/upgrade_preparation.h"

#include "upgrade_fixture.h"

#include <boost/asio/this_coro.hpp>

#include "session/lease.h"

namespace tamri::commands::test {
namespace {

// Drives start_upgrade through the command table against a simulated headset, a test HTTP server
// and a scripted dongle, and compares the JSON answers with the refusals expected. Tests that must
// act in the middle of the preparation stall a download, act while the command is pending, and
// release the stall before reading the answer. Refusals are followed by a look at active(),
// because a preparation that ends must not leave the state marked busy. The last test bypasses the
// command and awaits UpgradePreparation's steps itself, so that a fault can be put directly before
// a chosen step.
TEST_F(UpgradeTest, RefusalsInTheirOrderLeaveNothingActive) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string branch;
    ordered_json expected;
  };
  // The rows build on each other: a row's prepare changes only what differs from the row before,
  // so they cannot be reordered or run alone. The first row also has no headset connected, which
  // shows that the dongle check comes before the connection check.
  std::vector<Case> cases = {
      {"dongle update first", [&] { dongles->upgrade_running = true; }, "stable",
       error("upgrade_already_running", "dongle update")},
      {"no headset", [&] { dongles->upgrade_running = false; }, "stable", error("no_device_connected")},
      {"nothing staged", [&] { connect(); }, "file", error("unknown_branch", "file")},
      {"preparing", [&] { (*state->try_lock())->preparing = true; }, "stable", error("upgrade_already_running")},
      {"no manifest", [&] { (*state->try_lock())->preparing = false; }, "stable",
       error("firmware_download_failed", "manifest: http status 404 Not Found")},
      {"unknown branch", [&] { serve_branch(upgrade_file(10)); }, "STABLE", error("unknown_branch", "STABLE")},
      {"path outside the model", [&] { serve_branch(upgrade_file(10), "qmx40/fw.bin"); }, "stable",
       error("firmware_download_failed", "firmware path qmx40/fw.bin is not under the qmx702 model prefix")},
      {"signature", [&] {
         // Serving the branch again takes back the foreign path of the row before. The bad
         // signature is set afterwards, so that it is the one the download finds.
         serve_branch(upgrade_file(10));
         tamri::test::Route bad;
         bad.body = std::string(512, 'x');
         server.set("/tamri-firmwares/qmx702/fw-3.9.0.bin.sig", bad);
       },
       "stable", error("firmware_download_failed", "signature verification failed")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto answer = call("start_upgrade", json{{"branch_id", c.branch}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.expected);
    // In that row the test itself set the preparing flag, and active() counts it, so the state
    // rightly stays active until the next row clears the flag.
    if (c.name != "preparing") {
      EXPECT_FALSE(active());
    }
  }
  // An unknown model.
  call("disconnect");
  // The model is taken from the device name, and this one names none. The branch is still being
  // served, so the refusal cannot come from a missing manifest.
  connect("AA:BB:CC:DD:EE:FF", "Office Speaker");
  EXPECT_EQ(call("start_upgrade", json{{"branch_id", "stable"}}).value, error("unsupported_model", "Office Speaker"));
  EXPECT_FALSE(active());
}

TEST_F(UpgradeTest, AbortDuringTheDownloadCancelsBeforeTheTransfer) {
  connect();
  const auto image = upgrade_file(500);
  serve_branch(image);
  tamri::test::Route slow;
  slow.body = text_of(image);
  // The response stops part way and stays open until release_stalls, which holds the preparation
  // inside its image step.
  slow.stall_after = 10;
  server.set("/tamri-firmwares/qmx702/fw-3.9.0.bin", slow);
  sim->clear_log();
  auto pending = call_async("start_upgrade", json{{"branch_id", "stable"}});
  // The request's arrival proves that the preparation has claimed the state and is past the
  // manifest. An abort sent earlier could find no upgrade running and be refused.
  EXPECT_TRUE(tamri::test::eventually([&] { return server.hits("/tamri-firmwares/qmx702/fw-3.9.0.bin") > 0; }));
  EXPECT_TRUE(active());
  EXPECT_EQ(call("abort").value, nullptr);
  EXPECT_EQ(call("abort").value, nullptr);  // a second abort is answered alike
  // Released only after both aborts were answered, so the abort is on record before the image step
  // can complete.
  server.release_stalls();
  ASSERT_EQ(pending.wait_for(scaled(10s)), std::future_status::ready);
  EXPECT_EQ(pending.get().value, nullptr);
  auto events = upgrade_events();
  // An aborted preparation still answers with null, as a started one does; the page learns of the
  // abort from this event. Two aborts give one event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "upgrade://error");
  EXPECT_EQ(events[0].payload.dump(), R"({"detail":"cancelled before transfer","reason":"user_aborted"})");
  // 0x000D is the command whose refusal fails the payload negotiation in the tests below, so its
  // absence shows that the preparation stopped before that step.
  for (auto word : sim->received_words()) EXPECT_TRUE(word != 0x0C00 && word != 0x0C02 && word != 0x000D) << word;
  EXPECT_FALSE(active());
}

TEST_F(UpgradeTest, DisconnectDuringThePreparationOnlyLogs) {
  connect();
  serve_branch(upgrade_file(500));
  tamri::test::Route slow;
  slow.body = text_of(upgrade_file(500));
  slow.stall_after = 10;
  server.set("/tamri-firmwares/qmx702/fw-3.9.0.bin", slow);
  auto pending = call_async("start_upgrade", json{{"branch_id", "stable"}});
  EXPECT_TRUE(tamri::test::eventually([&] { return server.hits("/tamri-firmwares/qmx702/fw-3.9.0.bin") > 0; }));
  // Unlike an abort, a disconnect during the preparation sends no upgrade event: the pending
  // command answers null and a log record is the only trace.
  EXPECT_EQ(call("disconnect").value, nullptr);
  server.release_stalls();
  ASSERT_EQ(pending.wait_for(scaled(10s)), std::future_status::ready);
  EXPECT_EQ(pending.get().value, nullptr);
  EXPECT_TRUE(upgrade_events().empty());
  EXPECT_EQ(log->count("firmware upgrade preparation abandoned: device disconnected"), 1);
  EXPECT_FALSE(active());
}

TEST_F(UpgradeTest, APreparationThatEndsWhileTheLockIsHeldStillClears) {
  connect();
  tamri::test::Route slow;
  slow.body = "not json";
  // Stalled from the very start of the body, so the manifest request stays pending until the test
  // holds the state lock.
  slow.stall_after = 0;
  server.set("/tamri-firmwares/qmx702/qmx702_firmware-manifest-debug-test.json", slow);
  auto pending = call_async("start_upgrade", json{{"branch_id", "stable"}});
  EXPECT_TRUE(tamri::test::eventually([&] { return !server.requests().empty(); }));
  {
    // Taken before the stall is released, so that the preparation fails and answers while its
    // cleanup cannot get the lock.
    auto held = state->try_lock();
    ASSERT_TRUE(held);
    server.release_stalls();
    ASSERT_EQ(pending.wait_for(scaled(10s)), std::future_status::ready);
    EXPECT_FALSE(pending.get().ok);
    EXPECT_TRUE((*held)->preparing);  // the guard could not take the lock
  }
  // The flag can only be cleared once the block above has let go of the lock, which is after the
  // answer, so the test waits for it instead of looking once.
  EXPECT_TRUE(settles_inactive());
}

TEST_F(UpgradeTest, TheSessionsTransportAnswersDecideTheLinkPreparation) {
  connect();
  ASSERT_TRUE(stage(upgrade_file(100)).ok);
  // The staged file needs no download, so the preparation gets through its image step and this
  // refusal is what ends it.
  sim->override_command(0x000D, sim::error_reply(1, 1));
  auto rejected = call("start_upgrade", json{{"branch_id", "file"}});
  EXPECT_EQ(rejected.value["code"], "negotiation_failed");
  EXPECT_FALSE(rejected.value["detail"].get<std::string>().empty());
  EXPECT_FALSE(active());

  sim->override_command(0x000C, sim::reply_payload({3, 0, 0, 1}, 1));
  auto short_reply = call("start_upgrade", json{{"branch_id", "file"}});
  EXPECT_EQ(short_reply.value["code"], "negotiation_failed");
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(short_reply.value["detail"].get<std::string>().rfind("protocol error: max rx: ", 0), 0u)
      << short_reply.value.dump();
  EXPECT_FALSE(active());
  // No lease was taken: the session still serves requests.
  EXPECT_TRUE(call("start_upgrade", json{{"branch_id", "nope"}}).value["code"] == "firmware_download_failed");
}

TEST_F(UpgradeTest, TheDongleLeasesOutcomes) {
  // The simulator is captured by value because the connector keeps the closure and can call it
  // again for a later reconnect.
  dongles->connector->otherwise = [s = sim]() -> awaitable<LinkResult> { co_return s->attach_memory_link(); };
  auto answer = call("connect", json{{"device_id", "dongle:AA:BB:CC:DD:EE:FF"}, {"device_name", "Office QMX70.2"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_TRUE(stage(upgrade_file(100)).ok);
  using Kind = HeadsetUpgradeLease::Kind;
  struct Case {
    Kind kind;
    std::uint8_t status;
    ordered_json expected;
  };
  // Of the refusal statuses, 0x19 and 0x21 have codes of their own and another one, here 0x07,
  // falls back to dongle_lease_failed. A failed lease has no status to report, so its detail is
  // the transport error's text.
  for (const auto& c : {Case{Kind::Refused, 0x19, error("dongle_lease_call", "BEGIN refused (0x19)")},
                        Case{Kind::Refused, 0x21, error("upgrade_already_running", "BEGIN refused (0x21)")},
                        Case{Kind::Refused, 0x07, error("dongle_lease_failed", "BEGIN refused (0x07)")},
                        Case{Kind::Failed, 0, error("dongle_lease_failed", "disconnected: dongle tunnel closed")}}) {
    tunnel->lease = HeadsetUpgradeLease{};
    tunnel->lease.kind = c.kind;
    tunnel->lease.status = c.status;
    // The session's lease is taken before the dongle's, so each of these refusals also gives back
    // a session lease. The next start has to wait until the session is ready again.
    EXPECT_EQ(start_when_ready("file").value, c.expected);
    EXPECT_FALSE(active());
  }
  EXPECT_EQ(log->count("dongle refused the headset-upgrade lease"), 4);

  UpgradeTarget le;
  le.capabilities = 0x0002 | 0x10;  // LE without bit 0x20
  le.link_kind = 2;
  le.linked = 1;
  le.ready = 1;
  tunnel->target = le;
  EXPECT_EQ(start_when_ready("file").value, error("dongle_upgrade_unsupported"));
  // The same target with only bit 0x20 added passes the check, which pins the refusal above to
  // that one bit.
  le.capabilities |= 0x20;
  tunnel->target = le;
  // The loop left the lease at Failed, so it has to be granted explicitly for the update to run.
  tunnel->lease.kind = Kind::Granted;
  tunnel->lease.lease_id = 9;
  sim::UpgradeScript s;
  s.image = upgrade_file(100);
  sim->script_upgrade(s);
  EXPECT_EQ(start_when_ready("file").value, nullptr);
  auto end = wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "upgrade://state") << end->payload.dump();
  EXPECT_TRUE(settles_inactive());
  // One end for the one lease that was granted; the four that were not granted add none.
  EXPECT_EQ(tunnel->ended, 1);
}

TEST_F(DongleUpgradeTest, AClassicLinkWithoutStreamModeSendsChunksWithinTheFrameLimit) {
  tunnel_sim().edit([](sim::SimTunnelProfile& p) {
    p.route = 1;
    p.max_frame = 200;  // 200 - 13 = 187 image bytes per packet, below the headset's 251
  });
  connect_through_dongle();
  const auto file = upgrade_file(1500, 5);
  ASSERT_TRUE(stage(file).ok);
  sim::UpgradeScript s;
  s.image = file;
  sim->script_upgrade(s);
  EXPECT_EQ(call("start_upgrade", json{{"branch_id", "file"}}).value, nullptr);
  auto end = wait_end(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->payload, (ordered_json{{"state", "completed"}})) << end->payload.dump();
  EXPECT_TRUE(sim->upgrade_record().committed_whole);
  std::string chunk;
  // A later matching record overwrites an earlier one. If none was logged, chunk stays empty and
  // the comparison below fails.
  for (const auto& r : log->records())
    if (r.message == "starting firmware upgrade") chunk = r.field("chunk");
  EXPECT_EQ(chunk, "187");
  // On this route the dongle must not even be asked for stream mode.
  EXPECT_EQ(tunnel_sim().count(dp::ctrl_op::stream_v2), 0u);
}

TEST_F(DongleUpgradeTest, ARefusedStreamOptInEndsTheLeaseAndRefusesTheUpdate) {
  tunnel_sim().edit([](sim::SimTunnelProfile& p) { p.stream_refuse = true; });
  connect_through_dongle();
  ASSERT_TRUE(stage(upgrade_file(100)).ok);
  auto answer = call("start_upgrade", json{{"branch_id", "file"}});
  EXPECT_EQ(answer.value["code"], "dongle_upgrade_unsupported") << answer.value.dump();
  EXPECT_EQ(log->count("dongle stream opt-in failed"), 1);
  // The opt-in comes after BEGIN was granted, so the refusal has to be followed by an END. It is
  // waited for, as the simulated dongle may count it a little later than the answer.
  EXPECT_TRUE(tunnel_sim().wait_count(dp::ctrl_op::end, 1, 5000ms));
  EXPECT_FALSE(active());
}

TEST_F(DongleUpgradeTest, ARefusedLeaseAndAnUnfitTargetRefuseTheUpdate) {
  connect_through_dongle();
  ASSERT_TRUE(stage(upgrade_file(100)).ok);
  tunnel_sim().edit([](sim::SimTunnelProfile& p) { p.begin_statuses = {0x19}; });
  EXPECT_EQ(start_when_ready("file").value, error("dongle_lease_call", "BEGIN refused (0x19)"));
  EXPECT_EQ(log->count("dongle refused the headset-upgrade lease"), 1);
  EXPECT_FALSE(active());
  // Without capability 0x0002 the target cannot take an update.
  tunnel_sim().edit([](sim::SimTunnelProfile& p) { p.capabilities &= static_cast<std::uint16_t>(~0x0002); });
  EXPECT_EQ(start_when_ready("file").value, error("dongle_upgrade_unsupported"));
  // Still the one BEGIN from the first attempt: the target is checked before a lease is asked for,
  // so the second attempt sent none.
  EXPECT_EQ(tunnel_sim().count(dp::ctrl_op::begin), 1u);
}

TEST_F(DongleUpgradeTest, AnInvalidTargetPageRefusesAndAFailedReadSkipsTheCheck) {
  connect_through_dongle();
  ASSERT_TRUE(stage(upgrade_file(100)).ok);
  // The dongle answers the TARGET page read again with a page that breaks its rules
  // (schema 2): the target cannot be trusted to take the update.
  tunnel_sim().edit([](sim::SimTunnelProfile& p) {
    // The page has the right size, opcode and page kind, so it is taken for a TARGET page. Only
    // the schema byte, 2, makes it invalid.
    sim::Bytes page(dp::kTargetPageSize, 0);
    page[0] = dp::ctrl_op::status;
    page[10] = dp::status_page::target;
    page[11] = 2;
    p.target_page = page;
  });
  EXPECT_EQ(start_when_ready("file").value, error("dongle_upgrade_unsupported"));
  EXPECT_EQ(log->count("headset update refused: the dongle's target does not support it"), 1);
  EXPECT_EQ(tunnel_sim().count(dp::ctrl_op::begin), 0u);
  EXPECT_FALSE(active());

  // A read the dongle refuses skips the check with its warning: the update goes on to
  // the lease (refused here, which ends it).
  tunnel_sim().edit([](sim::SimTunnelProfile& p) {
    // The forced page has to go, so that the dongle answers the read with the refusal status
    // instead of a page.
    p.target_page.reset();
    p.target_status = 0x21;
    p.begin_statuses = {0x19};
  });
  EXPECT_EQ(start_when_ready("file").value, error("dongle_lease_call", "BEGIN refused (0x19)"));
  bool warned = false;
  for (const auto& r : log->records())
    if (r.message == "dongle tunnel: target not read again")
      warned = r.level == logging::Level::Warn && r.target == "tamri_app_lib::dongle::tunnel" &&
               r.field("error") == "refused: STATUS TARGET refused (0x21)";
  EXPECT_TRUE(warned);
  // The log was not cleared in between, so a count still at 1 means that the second attempt did
  // not refuse the target.
  EXPECT_EQ(log->count("headset update refused: the dongle's target does not support it"), 1);
  EXPECT_FALSE(active());
}

// The preparation driven step by step, one step made to fail in each row: what it held at
// that moment is what it gives back, all of it before the command answers (the session's
// lease ends, the dongle's lease ends), and nothing it never took; an abandon reports
// itself to the page. The last row launches: the preparation hands both on, and the
// update's task gives them back.
TEST_F(UpgradeTest, EachStepThatFailsGivesBackWhatTheStepsBeforeItTook) {
  dongles->connector->otherwise = [s = sim]() -> awaitable<LinkResult> { co_return s->attach_memory_link(); };
  auto connected = call("connect", json{{"device_id", "dongle:AA:BB:CC:DD:EE:FF"}, {"device_name", "Office QMX70.2"}});
  ASSERT_TRUE(connected.ok) << connected.value.dump();
  const auto file = upgrade_file(300);
  ASSERT_TRUE(stage(file).ok);

  // The values are indexes into the steps array below and must keep its order: Claim is 0 and
  // Launch is 10. Launched is 11, one past the last step, so in that row no step is expected to
  // fail.
  enum Step { Claim, Target, Image, AfterImage, Limit, AfterLimit, Link, AfterLink, Dongle, Stream, Launch, Launched };
  // The session's lease taken by someone else, so that the preparation's is refused.
  auto other_lease = std::make_shared<std::optional<session::LeasedLink>>();
  // The foreign lease is stored outside the coroutine, so that it is still held when the
  // preparation asks for its own.
  auto take_other_lease = [this, other_lease]() -> awaitable<void> {
    auto client = co_await sessions->session_client();
    auto grant = co_await session::begin_lease(client->commands);
    EXPECT_TRUE(grant);
    if (grant) *other_lease = session::link_lease_from_grant(rt.executor(), client->commands, std::move(*grant));
  };
  // Sets the flag that the abort command sets during a preparation. stop_point and launch both
  // turn it into an abandon.
  auto abort = [this]() -> awaitable<void> {
    (*state->try_lock())->abort_requested = true;
    co_return;
  };
  auto nothing = []() -> awaitable<void> { co_return; };
  // It has capability 0x0002, so the refusal comes from what the target leaves at its defaults.
  UpgradeTarget unfit;
  unfit.capabilities = 0x0002;
  struct Row {
    std::string name;
    Step fails_at;
    std::string branch;
    std::function<awaitable<void>()> arrange;  // just before that step
    ordered_json answer;
    bool session_lease;  // held when the step failed, and given back
    bool dongle_lease;
  };
  // An abandon and a successful launch both answer null, so the checks below also need fails_at to
  // tell them apart.
  const ordered_json abandoned = nullptr;
  // The last two columns follow the order of the steps: a session lease is held from AfterLink on,
  // and a dongle lease only once the dongle's step has passed. The launched row has false for both
  // because finish gives nothing back there.
  const Row rows[] = {
      {"a dongle update runs", Claim, "file", [this]() -> awaitable<void> { dongles->upgrade_running = true; co_return; },
       error("upgrade_already_running", "dongle update"), false, false},
      {"the target cannot carry it", Target, "file", [this, unfit]() -> awaitable<void> { tunnel->target = unfit; co_return; },
       error("dongle_upgrade_unsupported"), false, false},
      {"no manifest", Image, "stable", nothing, error("firmware_download_failed", "manifest: http status 404 Not Found"),
       false, false},
      {"abort after the image", AfterImage, "file", abort, abandoned, false, false},
      {"the transport refused", Limit, "file",
       [this]() -> awaitable<void> { sim->override_command(0x000D, sim::error_reply(1, 1)); co_return; },
       error("negotiation_failed", "the device rejected the command (command_not_supported)"), false, false},
      {"abort after the limit", AfterLimit, "file", abort, abandoned, false, false},
      {"the session is leased already", Link, "file", take_other_lease, error("device_busy"), false, false},
      {"abort after the lease", AfterLink, "file", abort, abandoned, true, false},
      {"the dongle refuses", Dongle, "file",
       [this]() -> awaitable<void> {
         tunnel->lease.kind = HeadsetUpgradeLease::Kind::Refused;
         tunnel->lease.status = 0x19;
         co_return;
       },
       error("dongle_lease_call", "BEGIN refused (0x19)"), true, false},
      {"abort before the launch", Launch, "file", abort, abandoned, true, true},
      {"launched", Launched, "file", nothing, abandoned, false, false},
  };
  // The last status event decides, since an earlier "ready" may have been followed by a new
  // handshake.
  auto session_ready = [this] {
    std::string last;
    for (const auto& e : sink->events())
      if (e.name == "session://status") last = e.payload["state"].get<std::string>();
    return last == "ready";
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A row that took the session's lease makes the session handshake again, and the next row's
    // steps need it ready.
    ASSERT_TRUE(tamri::test::eventually(session_ready, 10s, 5ms));
    // Undoes the faults of the rows before. The lease is granted by default, so that rows failing
    // after the dongle's step can reach theirs.
    dongles->upgrade_running = false;
    tunnel->target.reset();
    tunnel->lease = HeadsetUpgradeLease{};
    tunnel->lease.kind = HeadsetUpgradeLease::Kind::Granted;
    tunnel->lease.lease_id = 7;
    tunnel->ended = 0;
    sim->clear_overrides();
    sim::UpgradeScript script;
    script.image = file;
    sim->script_upgrade(script);
    log->clear();
    // Events pile up over the rows, unlike the log, so this row's events are those from this index
    // on.
    const auto events_before = upgrade_events().size();
    // The dongle lease's ends counted just before the answer was asked for, and at the answer.
    struct Held {
      int dongle_ended_before_answer = 0;
      int dongle_ended_at_answer = 0;
    } held;
    // The pointers are passed as arguments because a coroutine keeps its parameters in its own
    // frame, while captures would stay in the lambda object. They remain valid because run returns
    // only with the result.
    auto answer = run([](auto* t, const Row* r, Held* h) -> awaitable<api::CommandOutcome> {
      const auto executor = co_await boost::asio::this_coro::executor;
      UpgradePreparation p(t->upgrades->options(), *t->upgrades->options().catalogue, t->app->event_sink(), t->state,
                           *t->sessions, *t->dongles, r->branch, executor);
      // These wrappers only create the step's coroutine when called, so a row's arrange can run
      // after the earlier steps and before the failing one.
      const std::function<PreparationStep()> steps[] = {
          [&] { return p.claim(); },        [&] { return p.check_dongle_target(); },
          [&] { return p.obtain_image(); }, [&] { return p.stop_point(); },
          [&] { return p.negotiate_payload_limit(); }, [&] { return p.stop_point(); },
          [&] { return p.lease_session_link(); }, [&] { return p.stop_point(); },
          [&] { return p.lease_dongle(); },  [&] { return p.open_stream(); },
          [&] { return p.launch(); }};
      // Starts out as success, and the loop ends at the first step that fails, which is how finish
      // gets that step's stop reason.
      tamri::expected<void, PreparationStop> reached;
      for (int i = 0; i < static_cast<int>(std::size(steps)) && reached; ++i) {
        if (i == r->fails_at) co_await r->arrange();
        reached = co_await steps[i]();
        // Checks both sides: for the Dongle row, steps 0 to 7 must succeed and step 8 must fail.
        // An earlier failure shows up here with its step number.
        EXPECT_EQ(static_cast<bool>(reached), i != r->fails_at) << "step " << i;
      }
      // The steps themselves give nothing back; this count, checked to be 0 below, shows that the
      // release is left to finish.
      h->dongle_ended_before_answer = t->tunnel->ended;
      auto outcome = co_await p.finish(std::move(reached));
      // Read before the coroutine returns, so an end left to some later task would not be counted.
      h->dongle_ended_at_answer = t->tunnel->ended;
      co_return outcome;
    }(this, &row, &held));
    // An error of another kind would make the std::get below throw, so it stops the test here.
    ASSERT_TRUE(answer || std::holds_alternative<api::CommandError>(answer.error()));
    EXPECT_EQ(answer ? *answer : api::serialize_command_error(std::get<api::CommandError>(answer.error())), row.answer);
    EXPECT_EQ(held.dongle_ended_before_answer, 0);
    EXPECT_EQ(held.dongle_ended_at_answer, row.dongle_lease ? 1 : 0);
    if (row.session_lease) {
      EXPECT_TRUE(tamri::test::eventually([&] { return log->count("lease ended") == 1; }, 5s, 5ms));
    }
    const auto events = upgrade_events();
    // The size is compared first, since a row without new events has nothing at that index.
    const bool reported = events.size() > events_before && events[events_before].name == "upgrade://error" &&
                          events[events_before].payload["reason"] == "user_aborted";
    // True for abandoned rows only. A refusal is told by the answer alone, and the launched row
    // answers null without having been aborted.
    EXPECT_EQ(reported, row.answer == abandoned && row.fails_at != Launched);
    if (row.fails_at == Launched) {
      // The task holds both leases and gives them back at the update's end.
      auto end = wait_end(10s, events_before);
      ASSERT_TRUE(end);
      EXPECT_EQ(end->name, "upgrade://state") << end->payload.dump();
      EXPECT_TRUE(settles_inactive());
      // At the answer this count was still 0 for the launched row, so the one end seen here came
      // from the update's task.
      EXPECT_EQ(tunnel->ended, 1);
    }
    EXPECT_FALSE(active());
    // A session lease that was never taken was never given back either.
    if (!row.session_lease && row.fails_at != Launched) EXPECT_EQ(log->count("lease ended"), 0);
    // Let go only after the log was checked, as the end of this foreign lease could otherwise be
    // counted as the preparation's.
    other_lease->reset();
  }
}


}  // namespace
}  // namespace tamri::commands::test
