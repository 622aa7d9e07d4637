// The firmware check and the upgrade job on the service, against the simulated dongle
// and a signed bundle folder: refusals, the plan a start consumes, the event order, the
// read-back, aborts, an internal fault, and the keep-awake request around the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <tuple>
#include <vector>

#include "dongle-dfu/failure_reason.h"
#include "dongle/commands.h"
#include "dongle/service_fixture.h"
#include "dongle/upgrade/job.h"
#include "support/rsa_signer.h"
#include "support/scratch.h"

namespace tamri::dongle_test {
namespace {

test::RsaSigner& signer() {
  static test::RsaSigner key(4096);
  return key;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

class RecordingPower final : public PowerRequest {
 public:
  // While `slow` is set, block_sleep() stays in its call (as a logind call may for up to
  // 5 s) until answer() is called.
  expected<void, std::string> block_sleep() override {
    std::unique_lock lock(mutex);
    calls.push_back("block");
    answered.wait(lock, [&] { return !slow; });
    return {};
  }
  void answer() {
    {
      std::lock_guard lock(mutex);
      slow = false;
    }
    answered.notify_all();
  }
  void allow_sleep() override {
    std::lock_guard lock(mutex);
    calls.push_back("allow");
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::condition_variable answered;
  bool slow = false;
  std::vector<std::string> calls;
};

// A bucket that offers `manifest` but whose package never arrives (or whose fetch throws).
class StuckBucket final : public BucketSource {
 public:
  StuckBucket(bool throws, SignedFile manifest) : throws_(throws), manifest_(std::move(manifest)) {}
  boost::asio::awaitable<expected<SignedFile, std::string>> fetch_manifest() override { co_return manifest_; }
  boost::asio::awaitable<expected<SignedFile, std::string>> fetch_package(std::string, std::uint64_t) override {
    if (throws_) throw std::runtime_error("bucket exploded");
    co_await runtime::sleep_for(std::chrono::hours(1));
    co_return unexpected(std::string("never"));
  }

 private:
  bool throws_;
  SignedFile manifest_;
};

// A bucket whose manifest answer (none) waits until the test opens its gate.
class GatedBucket final : public BucketSource {
 public:
  boost::asio::awaitable<expected<SignedFile, std::string>> fetch_manifest() override {
    ++asked;
    if (!opened) co_await gate.wait();
    co_return unexpected(std::string("no manifest here"));
  }
  boost::asio::awaitable<expected<SignedFile, std::string>> fetch_package(std::string, std::uint64_t) override {
    co_return unexpected(std::string("no package here"));
  }
  runtime::Notify gate;
  std::atomic<bool> opened{false};  // once opened, no fetch waits
  std::atomic<int> asked{0};
};

class UpgradeJobTest : public ServiceTest {
 protected:
  void SetUp() override {
    image.resize(900);
    std::mt19937 gen(3);
    for (auto& b : image) b = static_cast<std::uint8_t>(gen());
    firmware_key = *FirmwarePublicKey::from_der(signer().public_der());
    resource_folder = scratch.path();
    power = std::make_shared<RecordingPower>();
  }

  // A signed manifest with release `version` for dongles at 3.7, in the bundle.
  void write_bundle(const std::string& version = "3.8.0") {
    const auto folder = scratch.path() / "dongle-firmware";
    const std::string path = "zorpel-dongle/fw/3.8/dongle.bin";
    const std::string manifest = R"({"schema":1,"model":"zorpel-dongle","releases":[{"version":")" + version +
                                 R"(","build_id":"b1","channel":"production","packages":[{"from":["3.7"],)"
                                 R"("trust_anchor":"adk_reference","path":")" +
                                 path + R"(","sha256":")" + firmware::sha256_hex(image) + R"(","size":)" +
                                 std::to_string(image.size()) + "}]}]}";
    const std::vector<std::uint8_t> bytes(manifest.begin(), manifest.end());
    bundle_manifest = SignedFile{bytes, signer().sign(bytes)};
    write_file(folder / "firmware-manifest.json", bytes);
    write_file(folder / "firmware-manifest.json.sig", bundle_manifest.signature);
    write_file(folder / path, image);
    write_file(folder / (path + ".sig"), signer().sign(image));
  }

  // `version`: how the dongle answers the version requests from its attachment on.
  void start_service(std::optional<sim::SimVersionReply> version = std::nullopt) {
    auto options = scaled_options();
    // The periods shortened; the limits an answer must beat far above the simulated
    // dongle's answer times.
    options.driver.io_timeout = scaled(5s);
    options.driver.abort_wait = scaled(300ms);  // an abort ends the run either way
    options.driver.reboot_limit = scaled(5s);
    options.driver.reopen_tick = scaled(20ms);
    options.driver.status_wait = scaled(5s);
    options.driver.read_slice = scaled(10ms);
    options.driver.read_pause = scaled(1ms);
    options.driver.retry_pause = scaled(100ms);
    options.readback_limit = readback_limit;
    options.readback_pause = scaled(20ms);
    options.version_wait = version_wait;
    options.power = [p = power] { return std::shared_ptr<PowerRequest>(p); };
    if (tunnels) options.tunnels = tunnels;
    make_service(options);
    plug();
    if (tunnels) {  // a dongle that offers its tunnel
      auto info = sim::consumer_info();
      info.capabilities |= 1U << 10;
      dongle->set_info(info);
    }
    if (version) dongle->set_version_reply(*version);
    sim::SimUpdateProfile profile;
    profile.reboot_time = 40ms;
    dongle->set_update_profile(profile);
    pass();
  }

  std::string check() {
    auto answer = run(rt, dongle_check_firmware(service, default_text()));
    return answer ? json::dump(*answer) : "error " + answer.error().code() + " " + answer.error().detail().value_or("");
  }

  std::string start(std::string id = default_text()) {
    auto answer = run(rt, start_dongle_upgrade(service, std::move(id)));
    return answer ? "ok" : answer.error().code() + " " + answer.error().detail().value_or("");
  }

  // Waits for the final state event; its payload.
  std::string final_state() {
    std::string payload;
    wait_until(
        [&] {
          for (const auto& e : sink->events())
            if (e.name == "dongle_upgrade://state" && e.payload != R"({"state":"running"})") payload = e.payload;
          return !payload.empty();
        },
        10s);
    wait_until([&] { return !service->upgrade_running(); });
    return payload;
  }

  std::vector<std::string> upgrade_events() {
    std::vector<std::string> out;
    for (const auto& e : sink->events())
      if (e.name.rfind("dongle_upgrade://", 0) == 0) out.push_back(e.name.substr(17) + " " + e.payload);
    return out;
  }

  std::vector<std::uint8_t> image;
  SignedFile bundle_manifest;  // the one write_bundle() wrote
  test::ScratchDir scratch;
  std::shared_ptr<RecordingPower> power;
  std::shared_ptr<TunnelAccess> tunnels;  // none: no tunnel
  // The next start_service()'s limits that a test may expect to run out.
  std::chrono::steady_clock::duration readback_limit = scaled(5s);
  std::chrono::steady_clock::duration version_wait = scaled(5s);
};

// The tunnels of a dongle without a headset session: the watcher's target read goes
// through a temporary tunnel, whose status read stays open until the test lets it end.
class HeldTargetRead final : public TunnelAccess {
 public:
  std::atomic<bool> reading{false};
  std::atomic<bool> released{false};
  runtime::Notify release;
  NoTunnels locks;

  void let_go() {
    released = true;
    release.notify_one();
  }
  bool dongle_registry_contains(const dongle_protocol::DongleId&) override { return false; }
  std::optional<TargetRecord> dongle_registry_take(const dongle_protocol::DongleId&) override { return std::nullopt; }
  std::shared_ptr<runtime::Mutex<>> dongle_registry_get(const dongle_protocol::DongleId& id) override {
    return locks.dongle_registry_get(id);
  }
  std::shared_ptr<TunnelChannel> dongle_registry_get_arc(const dongle_protocol::DongleId&) override { return nullptr; }
  boost::asio::awaitable<std::optional<TargetRecord>> refresh_dongle_target(const dongle_protocol::DongleId&) override {
    co_return std::nullopt;
  }
  expected<std::shared_ptr<TunnelChannel>, transport::TransportError> start_tunnel_link(
      std::unique_ptr<RoutedLink> link) override {
    return holding_tunnel(std::move(link));
  }
  boost::asio::awaitable<expected<TargetRecord, transport::TransportError>> read_dongle_status(TunnelChannel&) override {
    reading = true;
    while (!released) co_await release.wait();
    co_return TargetRecord{dongle_protocol::PageCheck::WrongPageForPayloadType, 0};
  }
  boost::asio::awaitable<void> close_tunnel_link(std::shared_ptr<TunnelChannel> tunnel) override {
    tunnel.reset();  // the collection closes here, as the pump stops
    co_return;
  }
  std::shared_ptr<session::LinkConnector> connector(RouteOpener opener, PeerQuery peer) override {
    return locks.connector(std::move(opener), std::move(peer));
  }
};

TEST_F(UpgradeJobTest, CheckStartAndReadBack) {
  write_bundle();
  start_service();
  EXPECT_EQ(check(), R"({"current":"3.7","latest":"3.8","decision":"update","source":"bundled"})");
  EXPECT_EQ(start(), "ok");
  EXPECT_EQ(final_state(), R"({"state":"completed"})");
  const auto events = upgrade_events();
  ASSERT_GE(events.size(), 8u);
  EXPECT_EQ(events[0], R"(state {"state":"running"})");
  EXPECT_EQ(events[1], R"(phase {"phase":"preparing"})");
  EXPECT_EQ(events[2], R"(phase {"phase":"connecting"})");
  EXPECT_EQ(events[3], R"(phase {"phase":"transferring"})");
  EXPECT_EQ(events.back(), R"(state {"state":"completed"})");
  std::vector<std::string> phases;
  for (const auto& e : events)
    if (e.rfind("phase", 0) == 0) phases.push_back(e);
  EXPECT_EQ(phases.back(), R"(phase {"phase":"committing"})");
  EXPECT_TRUE(std::find(events.begin(), events.end(), R"(progress {"sent":900,"total":900})") != events.end());
  const auto record = dongle->update_record();
  EXPECT_TRUE(record.committed);
  EXPECT_EQ(record.image, image);
  EXPECT_EQ(power->seen(), (std::vector<std::string>{"block", "allow"}));
  EXPECT_FALSE(service->dongle_upgrade_blocks_close());

  // The start consumed the plan; the stale mark makes the next check read the version.
  EXPECT_EQ(start(), "no_update_decision last check of " + default_text() + " was not \"update\"");
  EXPECT_EQ(check(), R"({"current":"3.8","latest":"3.8","decision":"up_to_date","source":"bundled"})");
  EXPECT_EQ(start(), "no_update_decision last check of " + default_text() + " was not \"update\"");
}

// The page closes the headset's route through the dongle and starts the dongle's update at
// once; the watcher, seeing the route change, reads the dongle's target meanwhile through
// a temporary tunnel. That read is no headset connection: the start is not refused. The
// update waits until the read has closed its tunnel before it talks to the dongle.
TEST_F(UpgradeJobTest, AStartDuringTheWatchersTargetReadWaitsForTheReadAndCompletes) {
  auto held = std::make_shared<HeldTargetRead>();
  tunnels = held;
  write_bundle();
  start_service();
  ASSERT_TRUE(wait_until([&] { return has_event("dongle://live"); }));
  EXPECT_EQ(check(), R"({"current":"3.7","latest":"3.8","decision":"update","source":"bundled"})");
  {
    auto route = service->open_dongle_route(default_id());  // the headset connected, then let go
    ASSERT_TRUE(route);
  }
  struct LetGo {
    HeldTargetRead& read;
    ~LetGo() { read.let_go(); }
  } let_go{*held};
  auto watched = rt.spawn(watcher_pass(service));
  ASSERT_TRUE(wait_until([&] { return held->reading.load(); }));
  const auto asked = dongle->update_requests().size();

  EXPECT_EQ(start(), "ok");
  EXPECT_FALSE(wait_until([&] { return dongle->update_requests().size() != asked; }, 300ms))
      << "the update talked to the dongle while the watcher's tunnel was open";
  held->let_go();
  EXPECT_EQ(final_state(), R"({"state":"completed"})");
  EXPECT_TRUE(dongle->update_record().committed);
  auto joined = rt.block_on(watched.join());
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined) << "the watcher's pass ended";
}

TEST_F(UpgradeJobTest, Refusals) {
  write_bundle();
  start_service();
  const std::string lower = "ba:98:76:54:32:10";
  EXPECT_EQ(start("zz"), "invalid_argument device_id: zz");  // the given text as given
  EXPECT_EQ(start(lower), "no_update_decision last check of " + default_text() + " was not \"update\"");
  EXPECT_EQ(start("01:02:03:04:05:06"), "no_update_decision 01:02:03:04:05:06 is not attached");
  auto aborted = abort_dongle_upgrade(*service);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().code(), "no_upgrade_running");
  EXPECT_FALSE(aborted.error().detail());

  EXPECT_EQ(check(), R"({"current":"3.7","latest":"3.8","decision":"update","source":"bundled"})");
  {
    auto route = service->register_dongle_route(default_id(), dongle_hid::HidLink(nullptr, 0x24));
    EXPECT_EQ(start(lower), "dongle_headset_connected " + default_text());
  }
  service->set_headset_busy_probe([] { return true; });
  EXPECT_EQ(start(lower), "upgrade_running headset firmware update");
}

TEST_F(UpgradeJobTest, RunningJobRefusesAndAbortsDuringTheDownload) {
  write_bundle();
  bucket = std::make_shared<StuckBucket>(false, bundle_manifest);
  start_service();
  EXPECT_EQ(check(), R"({"current":"3.7","latest":"3.8","decision":"update","source":"bucket"})");
  EXPECT_EQ(start(), "ok");
  EXPECT_EQ(start(), "upgrade_running " + default_text());
  EXPECT_EQ(start("01:02:03:04:05:06"), "upgrade_running " + default_text());
  EXPECT_EQ(check(), "error upgrade_running ");
  EXPECT_TRUE(service->dongle_upgrade_blocks_close());
  ASSERT_TRUE(abort_dongle_upgrade(*service));
  EXPECT_EQ(final_state(), R"({"state":"failed","reason":"user_aborted"})");
  EXPECT_TRUE(dongle->update_requests().empty() || !dongle->update_record().committed);
}

TEST_F(UpgradeJobTest, InternalFaultClearsTheSlot) {
  write_bundle();
  bucket = std::make_shared<StuckBucket>(true, bundle_manifest);
  start_service();
  EXPECT_EQ(check(), R"({"current":"3.7","latest":"3.8","decision":"update","source":"bucket"})");
  EXPECT_EQ(start(), "ok");
  EXPECT_EQ(final_state(), R"({"state":"failed","reason":"internal_error"})");
  EXPECT_EQ(count_logs("upgrade task panicked"), 1u);
  EXPECT_FALSE(service->upgrade_running());
}

TEST_F(UpgradeJobTest, EndingTheKeepAwakeNeverHoldsUpTheRuntime) {
  // The run ends at once (an internal fault) while the keep-awake thread is still in its
  // sleep-block call: ending the guard waits for that thread, but other tasks go on.
  write_bundle();
  bucket = std::make_shared<StuckBucket>(true, bundle_manifest);
  power->slow = true;
  start_service();
  EXPECT_EQ(check(), R"({"current":"3.7","latest":"3.8","decision":"update","source":"bucket"})");
  EXPECT_EQ(start(), "ok");
  ASSERT_TRUE(wait_until([&] { return count_logs("upgrade task panicked") == 1; }, 5000ms));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([](std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
    *flag = true;
    co_return;
  }(ran));
  EXPECT_TRUE(wait_until([&] { return ran->load(); }, 5000ms)) << "the runtime waited for the keep-awake thread";
  EXPECT_TRUE(service->upgrade_running()) << "the upgrade ends only once the keep-awake thread has ended";
  power->answer();
  EXPECT_EQ(final_state(), R"({"state":"failed","reason":"internal_error"})");
  EXPECT_EQ(power->seen(), (std::vector<std::string>{"block", "allow"}));
}

TEST_F(UpgradeJobTest, ReadBackMismatchAndUnavailable) {
  struct Case {
    const char* name;
    std::function<void(sim::SimUpdateProfile&)> set;
    std::string state;
    bool read_back_runs_out = false;
  } cases[] = {
      {"another minor", [](auto& p) { p.new_minor = 9; }, R"({"state":"failed","reason":"readback_mismatch"})"},
      {"gone after the update",
       [](auto& p) {
         p.fault_step = sim::SimStep::Readback;
         p.fault = sim::SimFault::Unplug;
       },
       R"({"state":"failed","reason":"readback_unavailable"})", true},
      {"device error", [](auto& p) {
         p.fault_step = sim::SimStep::Sync;
         p.fault = sim::SimFault::DeviceError;
         p.device_error = 0x5;
       },
       R"({"state":"failed","reason":"device_error_0x05"})"},
  };
  write_bundle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    readback_limit = scaled(c.read_back_runs_out ? 500ms : 5000ms);
    start_service();
    sim::SimUpdateProfile profile;
    profile.reboot_time = 40ms;
    c.set(profile);
    dongle->set_update_profile(profile);
    EXPECT_EQ(check(), R"({"current":"3.7","latest":"3.8","decision":"update","source":"bundled"})");
    EXPECT_EQ(start(), "ok");
    EXPECT_EQ(final_state(), c.state);
    std::size_t finals = 0;
    for (const auto& e : upgrade_events()) finals += e.rfind("state", 0) == 0 && e != R"(state {"state":"running"})";
    EXPECT_EQ(finals, 1u);
    TearDown();
  }
}

// An address followed by characters that cannot be printed (a zero-width space, a
// non-breaking space, a byte-order mark) looks like an address wherever it is shown: each
// dongle command that takes a device_id refuses it with the received text in debug
// notation, which shows them, but the update's start, which gives it as received; the
// "command failed" warning of each carries that detail (its log field in debug notation).
TEST_F(UpgradeJobTest, EveryDongleCommandShowsARefusedDeviceIdInDebugNotation) {
  start_service();
  const std::string received = default_text() + "\u200B\u00A0\uFEFF";
  const std::string quoted = "device_id: \"" + default_text() + R"(\u{200b}\u{a0}\u{feff}")";
  const std::tuple<std::string, api::CommandError, std::string> refusals[] = {
      {"dongle_set_mode", run(rt, dongle_set_mode(*service, received, "hq", std::nullopt)).error(), quoted},
      {"dongle_start_pairing", run(rt, dongle_start_pairing(*service, received)).error(), quoted},
      {"dongle_set_local_mic_mute", run(rt, dongle_set_local_mic_mute(*service, received, true)).error(), quoted},
      {"check_firmware", run(rt, dongle_check_firmware(service, received)).error(), quoted},
      {"start_upgrade", run(rt, start_dongle_upgrade(service, received)).error(), "device_id: " + received},
  };
  std::vector<std::string> warned;
  for (const auto& r : logs.records())
    if (r.message == "command failed") warned.push_back(r.field("command"));
  for (const auto& [command, error, detail] : refusals) {
    EXPECT_EQ(error.code(), "invalid_argument") << command;
    EXPECT_EQ(error.detail(), detail) << command;
    EXPECT_NE(std::find(warned.begin(), warned.end(), command), warned.end()) << command;
  }
}

TEST_F(UpgradeJobTest, CheckWithoutKeyOrManifest) {
  firmware_key.reset();
  start_service();
  EXPECT_EQ(check(), R"({"current":"3.7","latest":null,"decision":"not_updatable","reason":"no_firmware_available","source":"bundled"})");
  EXPECT_EQ(count_logs("firmware public key not configured: no firmware can be verified"), 1u);
  EXPECT_EQ(count_logs("bundled manifest missing"), 0u);
  EXPECT_EQ(run(rt, dongle_check_firmware(service, "dongle:AA")).error().detail(), "device_id: \"dongle:AA\"");
  EXPECT_EQ(run(rt, dongle_check_firmware(service, "01:02:03:04:05:06")).error().code(), "dongle_not_found");
}

TEST_F(UpgradeJobTest, ACheckWhoseVersionCannotBeReadFails) {
  write_bundle();
  sim::SimVersionReply silent;
  silent.silent = true;
  version_wait = scaled(500ms);  // each read of the version runs out
  start_service(silent);  // attached with its version unknown
  EXPECT_EQ(check(), "error version_query_failed " + default_text());
  EXPECT_EQ(count_logs("dongle version query failed"), 2u);  // at the attachment and by the check
  EXPECT_FALSE(has_event("dongle_upgrade://state"));
  // Nothing was kept for a start.
  EXPECT_EQ(start(), "no_update_decision last check of " + default_text() + " was not \"update\"");
  // Once the dongle answers, the check reads its version and records it.
  dongle->set_version_reply({});
  EXPECT_EQ(check(), R"({"current":"3.7","latest":"3.8","decision":"update","source":"bundled"})");
  std::string attached;
  for (const auto& e : sink->events())
    if (e.name == "dongle://attached") attached = e.payload;
  EXPECT_NE(attached.find(R"("firmware":{"kind":"version","major":3,"minor":7})"), std::string::npos) << attached;
}

// The dongle is pulled out and plugged in again while its check waits for the manifest:
// the check still answers, but keeps nothing for the new attachment, so a start finds no
// decision to act on.
TEST_F(UpgradeJobTest, ACheckThatOutlivesItsAttachmentKeepsNothing) {
  auto gated = std::make_shared<GatedBucket>();
  bucket = gated;
  write_bundle();
  start_service();
  auto pending = rt.spawn(dongle_check_firmware(service, default_text()));
  ASSERT_TRUE(wait_until([&] { return gated->asked.load() > 0; }));
  bus->unplug(*dongle);
  pass();
  plug();
  pass();
  gated->opened = true;
  gated->gate.notify_one();
  auto answer = pending.join_blocking();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().code();
  EXPECT_EQ(json::dump(**answer), R"({"current":"3.7","latest":"3.8","decision":"update","source":"bundled"})");
  EXPECT_EQ(start(), "no_update_decision last check of " + default_text() + " was not \"update\"");
  // A check of the new attachment keeps its decision again.
  EXPECT_EQ(check(), R"({"current":"3.7","latest":"3.8","decision":"update","source":"bundled"})");
  ASSERT_TRUE(service->state().claim_upgrade(default_id(), upgrade::CancelToken{}, [] { return false; }));
  service->state().end_upgrade(default_id());
}

TEST(ProgressObserverTest, OncePerWholePercent) {
  auto sink = std::make_shared<RecordingSink>();
  ProgressObserver observer(std::make_shared<DongleEventSink>(sink));
  observer.progress(0, 0);
  observer.progress(0, 0);
  EXPECT_EQ(sink->events().size(), 1u);
  ProgressObserver second(std::make_shared<DongleEventSink>(sink));
  sink->clear();
  second.progress(1, 1000);
  second.progress(2, 1000);
  second.progress(10, 1000);
  second.phase(dongle_dfu::DfuPhase::Transferring);
  second.phase(dongle_dfu::DfuPhase::Transferring);
  std::vector<std::string> payloads;
  for (const auto& e : sink->events()) payloads.push_back(e.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"sent":1,"total":1000})", R"({"sent":10,"total":1000})",
                                                R"({"phase":"transferring"})", R"({"phase":"transferring"})"}));
}

TEST(FailureReasonTest, DeviceErrors) {
  namespace f = dongle_dfu::failure;
  EXPECT_EQ(dongle_dfu::upgrade_failure_reason(f::DeviceError{0x21}), "device_error_0x21");
  EXPECT_EQ(dongle_dfu::upgrade_failure_reason(f::DeviceError{0x5}), "device_error_0x05");
  EXPECT_EQ(dongle_dfu::upgrade_failure_reason(f::DeviceError{0x1234}), "device_error_0x1234");
  EXPECT_EQ(dongle_dfu::upgrade_failure_reason(f::Protocol{"pdu_too_long"}), "protocol_pdu_too_long");
  EXPECT_EQ(dongle_dfu::upgrade_failure_reason(f::Protocol{"reboot_not_happening"}), "reboot_not_happening");
}

}  // namespace
}  // namespace tamri::dongle_test
