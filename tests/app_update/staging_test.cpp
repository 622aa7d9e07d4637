// The staging channel's commands: channel answer, check, install with progress, and the
// pending-update slot between them.
#include "app_update/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "fake_feed.h"
#include "fake_packages.h"
#include "json/json.h"
#include "support/capture_sink.h"
#include "support/dispatch_call.h"
#include "support/minisign_signer.h"
#include "support/program_bytes.h"
#include "support/scratch.h"
#include "support/unprivileged.h"

namespace tamri::app_update {
namespace {
namespace fs = std::filesystem;

// Drives the staging commands through an in-process dispatcher, with a fake feed, a map as the
// environment and a scratch file as the installed program. A check reads the channel variable and
// the updater configuration, asks the staging address and leaves a newer release in the shared
// StagingUpdate slot. An install takes that release out, downloads and verifies it, then replaces
// the file, sending percentages as events. So a check must come before an install, and the tests
// show that a slot is empty by installing and expecting no_pending_update. The table covers the
// percentage arithmetic on its own.
TEST(Progress, Table) {
  // `pieces` are chunk sizes in order of arrival, `total` the announced length if there is one,
  // `sent` the percentages returned. A chunk that does not move the percentage returns nothing, so
  // `sent` can be shorter than `pieces`.
  struct Case {
    std::vector<std::uint64_t> pieces;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> sent;
  };
  // For a thousand one-byte chunks of 1000: the first is 1/1000, rounded down to 0 and still sent,
  // then each tenth byte gives the next number, 101 values in total.
  std::vector<std::uint64_t> every;
  for (std::uint64_t p = 0; p <= 100; ++p) every.push_back(p);
  // The count may overrun the total: 600 of 1000 is 60, 1200 is held at 100, and 1800 is 100
  // again, so it is not sent twice. With no total, or a total of 0, there is nothing to divide by
  // and nothing is sent. Of 300 bytes, one and two are both 0 percent and the third makes 1.
  const std::vector<Case> cases = {
      {{300, 300, 400}, 1000, {30, 60, 100}},
      {std::vector<std::uint64_t>(1000, 1), 1000, every},
      {{600, 600, 600}, 1000, {60, 100}},
      {{10, 10}, std::nullopt, {}},
      {{10, 10}, 0, {}},
      {{1, 1, 1}, 300, {0, 1}},
  };
  for (const auto& c : cases) {
    // The tracker carries the running sum and the last percentage from chunk to chunk, so a
    // download needs a fresh one.
    ProgressTracker tracker;
    std::vector<std::uint64_t> sent;
    for (auto piece : c.pieces)
      if (auto percent = tracker.on_chunk(piece, c.total)) sent.push_back(*percent);
    EXPECT_EQ(sent, c.sent) << c.pieces.size();
  }
  ProgressTracker huge;
  // Just under half, so 49 after rounding down. Multiplying the count by 100 in 64 bits would wrap
  // around here and give 0.
  EXPECT_EQ(huge.on_chunk(UINT64_MAX / 2, UINT64_MAX), 49u);
}

constexpr std::string_view kStable = "https://storage.example/tamri-desktop-app-linux/latest.json";
// The configuration names kStable; this is the address derived from it, with `staging/` put in
// front of the last path segment.
constexpr std::string_view kStaging = "https://storage.example/tamri-desktop-app-linux/staging/latest.json";
constexpr std::string_view kStagingPayloadUrl = "https://storage.example/tamri-app-1.7.0-rc.1";

class StagingCommands : public ::testing::Test {
 protected:
  StagingCommands() {
    test::write_file(target, "old program");
    ::chmod(target.c_str(), 0755);
    // Tests start on the staging channel; those about the stable one change the variable
    // themselves.
    env.set("TAMRI_APP_UPDATE_CHANNEL", "staging");
    // The application's states and the fixture share one slot, so a test can hand the same slot to
    // a command function it calls directly.
    calls.app->states().manage(state);
    StagingServices services;
    // Passed by address: a later env.set is seen by the next command without registering again.
    services.env = &env;
    // Parsed again when the command asks for it, which lets a test swap plugins_text between two
    // checks.
    services.plugins = [this] { return json::parse(plugins_text).value(); };
    // The builder starts out with the stable address, and the check has to replace it with the
    // staging one. The running version is 1.5.0, so an offer must be newer than that.
    services.builder = [this] {
      auto settings = test::unpackaged_settings(signer.public_key_setting(), "1.5.0", target);
      settings.packages = packages;
      return UpdaterBuilder(std::move(settings), {std::string(kStable)}, feed);
    };
    register_commands(calls.dispatcher, std::move(services));
  }

  // The staging feed offers `version`, a build marked as that version.
  void publish_staging(std::string_view version) {
    // Kept in the fixture for comparison with the installed file. The signature below covers
    // exactly these bytes, so serving others at the payload address afterwards makes verification
    // fail.
    payload = test::program_bytes(version);
    json::OrderedValue doc = json::OrderedValue::object();
    doc["version"] = std::string(version);
    doc["url"] = std::string(kStagingPayloadUrl);
    doc["signature"] = signer.sign(payload);
    feed->serve(std::string(kStaging), json::dump(doc));
    feed->serve(std::string(kStagingPayloadUrl), payload);
  }

  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    // Other events are passed over; the order of emission is kept.
    for (const auto& [event, payload] : calls.emitter->events())
      if (event == "app-update://progress") out.push_back(payload);
    return out;
  }

  test::ScopedCapture capture;
  test::ScratchDir scratch;
  fs::path target = scratch / "tamri-app";
  std::shared_ptr<test::FakePackageFiles> packages = std::make_shared<test::FakePackageFiles>();
  platform::MapEnvironment env;
  std::string plugins_text = std::string(R"({"updater":{"endpoints":[")") + std::string(kStable) + R"("]}})";
  std::shared_ptr<StagingUpdate> state = std::make_shared<StagingUpdate>();
  std::shared_ptr<test::FakeFeed> feed = std::make_shared<test::FakeFeed>();
  test::MinisignSigner signer;
  std::string payload;
  // Declared last and so destroyed first: the registered services point at env and capture the
  // fixture, which must still be there while the commands exist.
  test::InlineDispatcher calls;
};

// No command is registered anew between the calls, so a channel remembered from the first one
// would fail here. An unset variable means stable.
TEST_F(StagingCommands, ChannelFollowsTheVariableAtEachCall) {
  EXPECT_EQ(calls.call("update_channel").json, R"("staging")");
  env.set("TAMRI_APP_UPDATE_CHANNEL", "stable");
  EXPECT_EQ(calls.call("update_channel").json, R"("stable")");
  env.unset("TAMRI_APP_UPDATE_CHANNEL");
  EXPECT_EQ(calls.call("update_channel").json, R"("stable")");
}

TEST_F(StagingCommands, CheckThenInstallWithProgress) {
  publish_staging("1.7.0-rc.1");
  auto checked = calls.call("staging_update_check");
  EXPECT_EQ(checked.json, R"("1.7.0-rc.1")");
  // The builder was given kStable, so this shows that the check put the derived address in its
  // place.
  EXPECT_EQ(feed->requests.at(0), kStaging);

  auto installed = calls.call("staging_update_install");
  EXPECT_EQ(installed.json, "null");
  EXPECT_EQ(test::read_file(target), payload);
  // Pieces of 300, 300, 300 and 100 bytes of 1000.
  EXPECT_EQ(progress(), (std::vector<std::string>{R"({"percent":30})", R"({"percent":60})", R"({"percent":90})",
                                                  R"({"percent":100})"}));

  // A successful install also uses up the slot; a second one needs a new check.
  EXPECT_EQ(calls.call("staging_update_install").json, R"({"code":"no_pending_update","detail":null})");
  auto lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "staging update available version=1.7.0-rc.1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "staging update installed"), lines.end());
}

TEST_F(StagingCommands, StableChannelRefusesAndKeepsThePendingUpdate) {
  publish_staging("1.7.0");
  EXPECT_EQ(calls.call("staging_update_check").json, R"("1.7.0")");
  // The padded value does not count as staging, and the refusal comes before the slot is touched.
  env.set("TAMRI_APP_UPDATE_CHANNEL", " stable ");
  EXPECT_EQ(calls.call("staging_update_check").json, R"({"code":"not_on_staging_channel","detail":null})");
  // The slot still holds the update: the install is not refused for the channel.
  EXPECT_EQ(calls.call("staging_update_install").json, "null");
}

TEST_F(StagingCommands, NothingFoundOrFailedCheckEmptiesTheSlot) {
  publish_staging("1.7.0");
  EXPECT_EQ(calls.call("staging_update_check").json, R"("1.7.0")");
  // The offer equals the running version 1.5.0. That is a successful check with the answer null,
  // yet it drops the 1.7.0 found before.
  publish_staging("1.5.0");
  EXPECT_EQ(calls.call("staging_update_check").json, "null");
  EXPECT_EQ(calls.call("staging_update_install").json, R"({"code":"no_pending_update","detail":null})");

  for (long status : {200, 404}) {  // a document that does not read; none at all
    // The slot is filled again in each round, so that the refused install at the end is the work
    // of the failed check and not of the round before.
    publish_staging("1.7.0");
    EXPECT_EQ(calls.call("staging_update_check").json, R"("1.7.0")");
    feed->serve(std::string(kStaging), "not a release", status);
    EXPECT_EQ(calls.call("staging_update_check").json,
              R"({"code":"update_check_failed","detail":"Could not fetch a valid release JSON from the remote"})");
    EXPECT_EQ(calls.call("staging_update_install").json, R"({"code":"no_pending_update","detail":null})");
  }

  // A feed not reached at all fails with a text of its own.
  publish_staging("1.7.0");
  EXPECT_EQ(calls.call("staging_update_check").json, R"("1.7.0")");
  // The fake feed treats an address it serves nothing at as a server that cannot be reached,
  // unlike a 404, which is an answer.
  feed->resources.erase(std::string(kStaging));
  EXPECT_EQ(calls.call("staging_update_check").json,
            fmt::format(R"({{"code":"update_check_failed","detail":"{}: Could not connect to {}"}})", kServerUnreached,
                        kStaging));
  EXPECT_EQ(calls.call("staging_update_install").json, R"({"code":"no_pending_update","detail":null})");

  // Nor is a server error "no release": it fails with the status.
  for (const auto& [status, text] : {std::pair<long, std::string_view>{503, "503 Service Unavailable"},
                                     {500, "500 Internal Server Error"}, {502, "502 Bad Gateway"},
                                     {429, "429 Too Many Requests"}}) {
    publish_staging("1.7.0");
    EXPECT_EQ(calls.call("staging_update_check").json, R"("1.7.0")");
    // The body plays no part in the answer: the text is made from the status, 429 included
    // although it is not in the 5xx range.
    feed->serve(std::string(kStaging), "busy", status);
    EXPECT_EQ(calls.call("staging_update_check").json,
              fmt::format(R"({{"code":"update_check_failed","detail":"The update server answered with an error: {}"}})",
                          text));
    EXPECT_EQ(calls.call("staging_update_install").json, R"({"code":"no_pending_update","detail":null})");
  }
}

TEST_F(StagingCommands, ConfigurationAndUpdaterRefusals) {
  // The code tells which step refused. Reading the configuration gives update_config_invalid; an
  // empty list gets past that and fails in building the updater; an http address has the expected
  // shape, is turned into its staging form and is then rejected for its protocol, which is why the
  // message names the derived address.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", R"({"code":"update_config_invalid","detail":"no updater config"})"},
      {R"({"updater":{"endpoints":[1]}})", R"({"code":"update_config_invalid","detail":"endpoint is not a string"})"},
      {R"({"updater":{"endpoints":["x"]}})", R"({"code":"update_config_invalid","detail":"unexpected endpoint shape: x"})"},
      {R"({"updater":{"endpoints":[]}})", R"({"code":"updater_build_failed","detail":"the updater has no endpoints"})"},
      {R"({"updater":{"endpoints":["http://storage.example/a/latest.json"]}})",
       R"({"code":"staging_endpoint_rejected","detail":"the update endpoint http://storage.example/a/staging/latest.json does not use the https protocol"})"},
  };
  for (const auto& [plugins, answer] : cases) {
    plugins_text = plugins;
    EXPECT_EQ(calls.call("staging_update_check").json, answer) << plugins;
  }
}

TEST_F(StagingCommands, FailedInstallDiscardsTheUpdateAndKeepsTheProgram) {
  publish_staging("1.7.0");
  EXPECT_EQ(calls.call("staging_update_check").json, R"("1.7.0")");
  // The slot still holds the release with the signature of the original bytes, so the longer file
  // is downloaded and then fails verification.
  feed->serve(std::string(kStagingPayloadUrl), payload + "tampered");
  auto failed = calls.call("staging_update_install");
  EXPECT_EQ(failed.json, R"({"code":"update_install_failed","detail":"the signature does not match the file"})");
  EXPECT_EQ(test::read_file(target), "old program");
  // The release is not kept for another try: after a failed install the user has to check again.
  EXPECT_EQ(calls.call("staging_update_install").json, R"({"code":"no_pending_update","detail":null})");
}

TEST_F(StagingCommands, AProgramThisUserCannotReplaceFailsTheInstallBeforeItsDownload) {
  publish_staging("1.7.0");
  EXPECT_EQ(calls.call("staging_update_check").json, R"("1.7.0")");
  // Counted after the check, so that a request made by the install would show as a difference.
  const std::size_t asked = feed->requests.size();
  test::open_to_all(scratch.path());
  // Readable and searchable but not writable. The program file's own mode does not help, as
  // putting a new file in its place needs write permission on the folder.
  fs::permissions(scratch.path(), fs::perms(0555));
  StagingServices services;
  // The builder is enough here: the channel and the configuration matter to the check, which has
  // already run through the dispatcher.
  services.builder = [this] {
    return UpdaterBuilder(test::unpackaged_settings(signer.public_key_setting(), "1.5.0", target),
                          {std::string(kStable)}, feed);
  };
  auto failed = test::as_unprivileged([&] { return staging_update_install(*state, services, *calls.emitter); });
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the folder read-only.
  fs::permissions(scratch.path(), fs::perms::all);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "update_install_failed");
  EXPECT_EQ(failed.error().detail(), target.string() + " cannot be replaced by this user (its folder " +
                                         scratch.path().string() +
                                         " is not writable: Permission denied): a program installed for the whole "
                                         "system is updated by its package manager");
  EXPECT_EQ(feed->requests.size(), asked);
  EXPECT_EQ(test::read_file(target), "old program");
  EXPECT_TRUE(progress().empty());
  // The refusal came before the download, but the release had already been taken from the slot.
  EXPECT_EQ(calls.call("staging_update_install").json, R"({"code":"no_pending_update","detail":null})");
}

TEST_F(StagingCommands, AProgramAPackageInstalledFailsTheInstallAsOneThisUserCannotReplace) {
  // Whoever runs it: the scratch folder and the program are this user's to replace.
  publish_staging("1.7.0");
  EXPECT_EQ(calls.call("staging_update_check").json, R"("1.7.0")");
  const std::size_t asked = feed->requests.size();
  // Recorded under the canonical path, since ownership is asked for the real file even when the
  // program is reached through a link.
  packages->own(fs::canonical(target), "tamri-app");
  // Built and dumped as JSON so that the path in the text is escaped as in the command's answer;
  // the ordered object keeps code before detail.
  json::OrderedValue refusal = json::OrderedValue::object();
  refusal["code"] = "update_install_failed";
  refusal["detail"] = fs::canonical(target).string() +
                      " cannot be replaced by this user (the package tamri-app installed it): a program installed "
                      "for the whole system is updated by its package manager";
  EXPECT_EQ(calls.call("staging_update_install").json, json::dump(refusal));
  EXPECT_EQ(feed->requests.size(), asked);
  EXPECT_EQ(test::read_file(target), "old program");
  EXPECT_TRUE(progress().empty());
}

}  // namespace
}  // namespace tamri::app_update
