// The headset firmware update commands through the command table: whole updates (over
// Bluetooth and through the dongle's stream, with the stream's failures), check_firmware,
// stage_firmware_file, the event forwarding, confirm, abort and upgrade_active.
#include "upgrade_fixture.h"

#include "core/debug_text.h"

namespace tamri::commands::test {
namespace {

TEST_F(UpgradeTest, AStagedFileUpdatesTheHeadsetThroughItsReboot) {
  connect();
  const auto file = upgrade_file(3000);
  auto staged = stage(file);
  ASSERT_TRUE(staged.ok) << staged.value.dump();
  auto parsed = firmware::parse_upgrade_file(file);
  EXPECT_EQ(staged.value, (ordered_json{{"size", file.size()}, {"sha256", parsed->sha256}, {"variant", parsed->variant}}));
  sim::UpgradeScript s;
  s.image = file;
  s.request_size = 1200;
  s.reboot_down = 60ms;
  sim->script_upgrade(s);
  auto started = call("start_upgrade", json{{"branch_id", "file"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(started.value, nullptr);
  EXPECT_TRUE(active());
  auto end = wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "upgrade://state") << end->payload.dump();
  EXPECT_EQ(end->payload, (ordered_json{{"state", "completed"}}));
  EXPECT_TRUE(sim->upgrade_record().committed_whole);
  EXPECT_TRUE(settles_inactive());
  EXPECT_EQ(log->count("installing a firmware file without a Tamri signature"), 1);
  // Each percent reaches the page once, in rising order, the keys in ascending order.
  std::vector<std::uint32_t> percents;
  for (const auto& e : upgrade_events())
    if (e.name == "upgrade://progress") {
      std::vector<std::string> keys;
      for (const auto& [k, v] : e.payload.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"bytes_sent", "percent", "total"}));
      percents.push_back(e.payload["percent"].get<std::uint32_t>());
    }
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100u);
  EXPECT_TRUE(std::adjacent_find(percents.begin(), percents.end()) == percents.end());
  // The staged file stays for a later update.
  EXPECT_TRUE(stage(upgrade_file(10)).ok);
}

TEST_F(UpgradeTest, ABranchIsCheckedDownloadedVerifiedAndInstalled) {
  connect();
  const auto image = upgrade_file(2000, 7);
  serve_branch(image);
  auto check = call("check_firmware");
  ASSERT_TRUE(check.ok) << check.value.dump();
  EXPECT_EQ(check.value["update_available"], true);
  EXPECT_EQ(check.value["current_version"], "3.4.0");
  ASSERT_EQ(check.value["branches"].size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : check.value["branches"][1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "description_fi", "description_de",
                                            "latest_version", "firmware_path"}));
  sim::UpgradeScript s;
  s.image = image;
  s.request_size = 700;
  sim->script_upgrade(s);
  ASSERT_EQ(call("start_upgrade", json{{"branch_id", "stable"}}).value, nullptr);
  auto end = wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "upgrade://state") << end->payload.dump();
  EXPECT_TRUE(sim->upgrade_record().committed_whole);
}

TEST_F(UpgradeTest, CheckFirmwareRefusals) {
  EXPECT_EQ(call("check_firmware").value, error("no_device_connected"));
  // A name that names no model: refused before any request goes out.
  connect("AA:BB:CC:DD:EE:FF", "Office Speaker");
  const auto requests = server.requests().size();
  EXPECT_EQ(call("check_firmware").value, error("unsupported_model", "Office Speaker"));
  EXPECT_EQ(server.requests().size(), requests);
  call("disconnect");
  // No manifest on the server: the fetch error's text, without the start's "manifest: ".
  connect();
  EXPECT_EQ(call("check_firmware").value, error("firmware_check_failed", "http status 404 Not Found"));
  const auto manifest = "/tamri-firmwares/qmx702/qmx702_firmware-manifest-debug-test.json";
  tamri::test::Route broken;
  broken.body = R"({"branches":[{"id":"stable"}]})";
  server.set(manifest, broken);
  EXPECT_EQ(call("check_firmware").value,
            error("firmware_check_failed", "failed to parse JSON: missing field `name`"));
  EXPECT_EQ(log->count("command failed"), 4);
  EXPECT_FALSE(active());
}

// The headset's session is lost (it went away and did not come back), but the headset is
// still the connected one: the check answers with the version recorded at connect.
TEST_F(UpgradeTest, CheckFirmwareAnswersFromTheConnectRecordOnceTheSessionIsGone) {
  connect();
  serve_branch(upgrade_file(10));
  bluetooth->otherwise = fail_with(transport::TransportError::device_unreachable("switched off"));
  sim->drop_link();
  auto lost = [&] {
    for (const auto& e : sink->events())
      if (e.name == "session://status" && e.payload["state"] == "lost") return true;
    return false;
  };
  ASSERT_TRUE(tamri::test::eventually(lost, 10s, 5ms));
  auto check = call("check_firmware");
  ASSERT_TRUE(check.ok) << check.value.dump();
  EXPECT_EQ(check.value["current_version"], "3.4.0");
  EXPECT_EQ(check.value["update_available"], true);
  EXPECT_EQ(check.value["branches"].size(), 2u);
}

TEST_F(UpgradeTest, StagingRefusesWhatIsNoRawUpgradeFileAndWhileAnUpdateRuns) {
  auto json_body = call("stage_firmware_file", json{{"bytes", "APPUHDR0"}});
  EXPECT_EQ(json_body.value, error("firmware_file_invalid", "not a raw body"));
  const std::string no_header = "no APPUHDR header: not a Qualcomm DFU upgrade file";
  EXPECT_EQ(stage({}).value, error("firmware_file_invalid", no_header));
  auto header_only = upgrade_file(0);
  header_only.resize(20);
  EXPECT_EQ(stage(header_only).value, error("firmware_file_invalid", "the file does not end with the APPUPFTR footer"));
  auto cut = upgrade_file(50);
  cut.resize(cut.size() - 13);
  EXPECT_EQ(stage(cut).value, error("firmware_file_invalid", "section at byte 20 runs past the end of the file"));
  EXPECT_EQ((*state->try_lock())->staged_firmware, nullptr);

  const auto first = upgrade_file(30, 1);
  ASSERT_TRUE(stage(first).ok);
  // An update task that has not finished: a new file is refused, an invalid one is still
  // reported as invalid, and the staged file stays.
  auto channel = runtime::channel<gaia_runtime::DriverMessage>(UpgradeTask::kInputCapacity);
  auto gate = std::make_shared<runtime::Notify>();
  auto task = runtime::spawn(rt.executor(), [](std::shared_ptr<runtime::Notify> g) -> awaitable<void> { co_await g->wait(); }(gate));
  runtime::Notify abort_notify;
  (*state->try_lock())->upgrade_task.emplace(UpgradeTask{channel.first, abort_notify, std::move(task)});
  EXPECT_EQ(stage(upgrade_file(40, 2)).value, error("upgrade_already_running"));
  EXPECT_EQ(stage({}).value, error("firmware_file_invalid", no_header));
  EXPECT_EQ(*(*state->try_lock())->staged_firmware, first);
  // Once its task has finished, staging is accepted again.
  gate->notify_one();
  EXPECT_TRUE(settles_inactive());
  const auto second = upgrade_file(40, 2);
  auto accepted = stage(second);
  ASSERT_TRUE(accepted.ok) << accepted.value.dump();
  EXPECT_EQ(accepted.value["size"], second.size());
  EXPECT_EQ(*(*state->try_lock())->staged_firmware, second);
}

TEST_F(UpgradeTest, TheForwarderEmitsEachChangeAndRecordsTheQuestion) {
  auto pending = std::make_shared<PendingConfirm>();
  auto forwarder = std::make_shared<UpgradeEventForwarder>(sink, pending);
  namespace ev = gaia_runtime::upgrade_event;
  std::vector<gaia_runtime::UpgradeEvent> sequence;
  for (std::uint32_t p : {0u, 0u, 1u, 1u, 1u, 2u, 6u, 5u}) sequence.push_back(ev::Progress{p * 10, 1000, p});
  sequence.push_back(ev::Confirm{protocol::ConfirmKind::WarningFileDifferent});
  sequence.push_back(ev::Failed{"user_aborted", std::nullopt});
  sequence.push_back(ev::Failed{"link_lost", std::string("gone")});
  sequence.push_back(ev::Completed{});
  run([](std::shared_ptr<UpgradeEventForwarder> f, std::vector<gaia_runtime::UpgradeEvent> events) -> awaitable<void> {
    for (auto& e : events) co_await f->deliver(std::move(e));
  }(forwarder, sequence));
  std::vector<std::string> seen;
  for (const auto& e : sink->events()) seen.push_back(e.name + " " + e.payload.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(upgrade://progress {"bytes_sent":0,"percent":0,"total":1000})",
                      R"(upgrade://progress {"bytes_sent":10,"percent":1,"total":1000})",
                      R"(upgrade://progress {"bytes_sent":20,"percent":2,"total":1000})",
                      R"(upgrade://progress {"bytes_sent":60,"percent":6,"total":1000})",
                      R"(upgrade://progress {"bytes_sent":50,"percent":5,"total":1000})",
                      R"(upgrade://confirm {"kind":"warning_file_different"})",
                      R"(upgrade://error {"detail":null,"reason":"user_aborted"})",
                      R"(upgrade://error {"detail":"gone","reason":"link_lost"})",
                      R"(upgrade://state {"state":"completed"})",
                  }));
  auto held = pending->try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(**held, ConfirmKind::WarningFileDifferent);
  EXPECT_EQ(log->count("firmware upgrade cancelled by the user"), 1);
  EXPECT_EQ(log->count("firmware upgrade failed"), 1);
}

// A question ends with its update: an update that asked about the battery and failed
// unanswered leaves nothing for the next update's abort to answer, so that abort stops
// the headset instead of letting it commit.
TEST_F(UpgradeTest, AnAbortAfterAnEarlierUpdatesUnansweredQuestionReachesTheHeadset) {
  connect();
  const auto file = upgrade_file(3000);
  ASSERT_TRUE(stage(file).ok);
  sim::UpgradeScript first;
  first.image = file;
  first.request_size = 1200;
  first.reboot_down = 60ms;
  first.warnings = {0x0021};
  first.faults = {{"warning_ack", sim::UpgradeFault::Kind::DeviceError, 0x0030}};
  sim->script_upgrade(first);
  ASSERT_EQ(start_when_ready("file").value, nullptr);
  auto failed = wait_end();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload, (ordered_json{{"detail", "0x0030"}, {"reason", "device_error"}}));
  ASSERT_TRUE(settles_inactive());
  EXPECT_FALSE(**(*state->try_lock())->pending_confirm->try_lock());

  // The next update gets as far as the commit request, which the headset holds back.
  sim::UpgradeScript second = first;
  second.warnings.clear();
  second.faults = {{"reboot", sim::UpgradeFault::Kind::Silence}};
  sim->script_upgrade(second);
  const auto from = upgrade_events().size();
  ASSERT_EQ(start_when_ready("file").value, nullptr);
  ASSERT_TRUE(wait_event(
      [](const RecordedEvent& e) { return e.name == "upgrade://phase" && e.payload["stage"] == "committing"; }, 10s, from));
  EXPECT_EQ(call("abort").value, nullptr);
  auto end = wait_end(10s, from);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->payload, (ordered_json{{"detail", nullptr}, {"reason", "user_aborted"}}));
  EXPECT_FALSE(sim->upgrade_record().committed);
}

TEST_F(UpgradeTest, ConfirmAbortAndUpgradeActiveByState) {
  EXPECT_EQ(call("confirm", json{{"kind", "Commit"}, {"proceed", true}}).value, error("unknown_confirm_kind", "Commit"));
  EXPECT_EQ(call("confirm", json{{"kind", "commit"}, {"proceed", true}}).value, error("no_upgrade_running"));
  EXPECT_EQ(call("abort").value, error("no_upgrade_running"));
  EXPECT_FALSE(active());

  (*state->try_lock())->preparing = true;
  EXPECT_EQ(call("confirm", json{{"kind", "commit"}, {"proceed", true}}).value, error("no_upgrade_running"));
  EXPECT_EQ(call("abort").value, nullptr);
  EXPECT_TRUE((*state->try_lock())->abort_requested);
  EXPECT_TRUE(active());
  (*state->try_lock())->preparing = false;

  // A task waiting for the battery question: abort answers it with a refusal.
  auto channel = runtime::channel<gaia_runtime::DriverMessage>(UpgradeTask::kInputCapacity);
  auto rx = std::make_shared<runtime::Receiver<gaia_runtime::DriverMessage>>(std::move(channel.second));
  auto gate = std::make_shared<runtime::Notify>();
  auto task = runtime::spawn(rt.executor(), [](std::shared_ptr<runtime::Notify> g) -> awaitable<void> { co_await g->wait(); }(gate));
  runtime::Notify abort_notify;
  {
    auto fields = *state->try_lock();
    fields->upgrade_task.emplace(UpgradeTask{channel.first, abort_notify, std::move(task)});
    *(*fields->pending_confirm->try_lock()) = ConfirmKind::BatteryLow;
  }
  EXPECT_TRUE(active());
  EXPECT_EQ(call("abort").value, nullptr);
  auto got = rx->try_recv();
  ASSERT_TRUE(got);
  auto* answer = std::get_if<gaia_runtime::driver_message::Confirm>(&*got);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, protocol::ConfirmKind::BatteryLow);
  EXPECT_FALSE(answer->proceed);
  EXPECT_FALSE(**(*state->try_lock())->pending_confirm->try_lock());
  // No question pending: the abort notifier fires.
  EXPECT_EQ(call("abort").value, nullptr);
  EXPECT_TRUE(run(abort_notify.wait_for(scaled(5s))));  // fired already: no wait
  EXPECT_EQ(call("confirm", json{{"kind", "in_progress"}, {"proceed", true}}).value, nullptr);
  // The task finished and its receiver is gone: inactive, and answers fail.
  gate->notify_one();
  rx.reset();
  EXPECT_TRUE(settles_inactive());
  EXPECT_EQ(call("confirm", json{{"kind", "commit"}, {"proceed", true}}).value,
            error("no_upgrade_running", "the upgrade task has ended"));
}

TEST_F(DongleUpgradeTest, AnImageCrossesStreamModeThroughTheRebootToCompleted) {
  connect_through_dongle();
  const auto file = upgrade_file(6000, 3);
  ASSERT_TRUE(stage(file).ok);
  sim::UpgradeScript s;
  s.image = file;
  s.request_size = 2500;
  sim->script_upgrade(s);
  EXPECT_EQ(call("start_upgrade", json{{"branch_id", "file"}}).value, nullptr);
  auto end = wait_end(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "upgrade://state") << end->payload.dump();
  EXPECT_EQ(end->payload, (ordered_json{{"state", "completed"}}));
  EXPECT_TRUE(sim->upgrade_record().committed_whole);
  EXPECT_EQ(sim->refusals(), std::vector<std::string>{}) << "every request and update packet fit its layout";
  EXPECT_GE(sim->upgrade_record().reboots, 1);
  EXPECT_TRUE(settles_inactive());
  // The lease was taken with BEGIN; the headset's reboot took it with the LE link, so the
  // reconnect took it again and opted the new session into stream mode again. The image
  // went in batches, and the lease ended.
  EXPECT_EQ(tunnel_sim().count(dp::ctrl_op::begin), 2u);
  EXPECT_EQ(log->count("dongle: headset-upgrade lease active"), 1);
  EXPECT_EQ(log->count("dongle: headset-upgrade lease taken again on a new link"), 1);
  EXPECT_EQ(tunnel_sim().count(dp::ctrl_op::stream_v2), 2u);
  EXPECT_GE(tunnel_sim().count(dp::ctrl_op::batch), 1u);
  EXPECT_TRUE(tunnel_sim().wait_count(dp::ctrl_op::end, 1, 5000ms));
  EXPECT_TRUE(tunnel_sim().violations().empty());
}

// The headset update over the dongle's stream when the stream fails: a batch the dongle
// never begins, a last batch that fails or never drains, and a link that offers no stream
// after the headset's reboot. Each update ends once, and the next one then completes.
TEST_F(DongleUpgradeTest, StreamFailuresEndTheUpdateOnceAndTheNextOneWorks) {
  struct Case {
    std::string name;
    std::function<void()> fault;
    ordered_json end;
    std::string warning;         // the driver's
    std::string warning_field;   // and its field
    std::string warning_value;
    std::optional<std::chrono::milliseconds> stream_wait;  // where the stream's wait is to run out
  };
  const ordered_json completed{{"state", "completed"}};
  // The stream's wait where it is to run out, and the texts that quote it. A batch that
  // never begins meets it at once; a last batch that never drains has to begin within it
  // first, so it is longer there. The tunnel's own wait for an answer is many times either.
  const auto unbegun_wait = scaled(300ms);
  const auto undrained_wait = scaled(1500ms);
  tunnel_options.ctrl_reply = scaled(10s);
  const Case cases[] = {
      // Each new link fails the same way although the headset answers on it: after the
      // sixth drop the update gives up, naming the stream's failure.
      {"batch never begun", [&] { tunnel_sim().edit([](auto& p) { p.silent_batch_begins = 1000; }); },
       ordered_json{{"detail", "the link dropped again right after each of 5 reconnects (last transport error: send "
                               "failed: batch at 0 not begun within " + duration_text(unbegun_wait) + ")"},
                    {"reason", "link_lost"}},
       "upgrade batch not begun", "error", "send failed: batch at 0 not begun within " + duration_text(unbegun_wait),
       unbegun_wait},
      // The stream closes its session, the link goes with it, and the headset, which has
      // the whole image, goes on after the reconnect.
      {"last batch fails", [&] { tunnel_sim().edit([](auto& p) { p.done_result = 1; }); }, completed,
       "the last upgrade batch did not complete", "error", "disconnected: dongle tunnel closed", std::nullopt},
      {"last batch never drains",
       [&] { tunnel_sim().edit([](auto& p) { p.silent_batch = true; p.silent_batch_statuses = 1000; }); }, completed,
       "the last upgrade batch did not complete", "error",
       "send failed: the last batch did not complete within " + duration_text(undrained_wait), undrained_wait},
      // The commit needs no stream: the update goes on in plain mode.
      {"no stream after the reboot",
       [&] {
         const auto rebooted = tunnel_sim().headset_reboots();
         tunnel_sim().edit([rebooted](auto& p) { p.stream_refused_from_reboot = rebooted + 1; });
       },
       completed, "no stream on the new link", "detail",
       "refused: STREAM_V2 opt-in: REFUSED(0x1a)", std::nullopt},
  };
  connect_through_dongle();
  const auto file = upgrade_file(3000, 3);
  ASSERT_TRUE(stage(file).ok);
  // One update with `fault` in place, and the stream's wait short where `stream_wait` says:
  // its end events.
  const auto fixture_wait = upgrades->options().stream_timeout;
  auto update = [&](const std::function<void()>& fault, std::optional<std::chrono::milliseconds> stream_wait) {
    use_options([&](UpgradeOptions& o) { o.stream_timeout = stream_wait ? *stream_wait : fixture_wait; });
    sim::UpgradeScript s;
    s.image = file;
    s.request_size = 4000;  // the whole image in one batch: the first is the last
    sim->script_upgrade(s);
    tunnel_sim().edit([](sim::SimTunnelProfile& p) {
      p.silent_batch_begins = 0;
      p.silent_batch_statuses = 0;
      p.silent_batch = false;
      p.done_result = 0;
      p.stream_refused_from_reboot.reset();
    });
    if (fault) fault();
    const auto seen = upgrade_events().size();
    // The session handshakes again after each update.
    EXPECT_TRUE(tamri::test::eventually([&] { return session_ready(); }, 10s, 5ms));
    auto answer = call("start_upgrade", json{{"branch_id", "file"}});
    EXPECT_EQ(answer.value, nullptr) << answer.value.dump();
    auto ends = [&] {
      std::vector<ordered_json> out;
      auto events = upgrade_events();
      for (std::size_t i = seen; i < events.size(); ++i)
        if (events[i].name == "upgrade://state" || events[i].name == "upgrade://error") out.push_back(events[i].payload);
      return out;
    };
    tamri::test::eventually([&] { return !ends().empty(); }, 30s, 5ms);
    EXPECT_TRUE(settles_inactive());
    return ends();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    auto ended = update(c.fault, c.stream_wait);
    ASSERT_EQ(ended.size(), 1u) << "the update ends once";
    EXPECT_EQ(ended[0], c.end);
    bool warned = false;
    for (const auto& r : log->records())
      if (r.message == c.warning && r.level == logging::Level::Warn && r.target == "tamri_app_lib::gaia_runtime::dfu")
        warned = r.field(c.warning_field) == c.warning_value;
    EXPECT_TRUE(warned) << c.warning;
    EXPECT_EQ(sim->upgrade_record().committed_whole, c.end == completed);

    auto next = update({}, std::nullopt);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], completed) << "a new update then works";
    EXPECT_TRUE(sim->upgrade_record().committed_whole);
  }
  EXPECT_EQ(sim->refusals(), std::vector<std::string>{});
  EXPECT_TRUE(tunnel_sim().violations().empty());
}

}  // namespace
}  // namespace tamri::commands::test
