// The shell's updater commands: check keeps the release, download and install apply
// it, and the combined command reports the download on "updater://download".
#include "app_update/updater_plugin.h"

#include <gtest/gtest.h>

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

constexpr std::string_view kPluginFeed = "https://storage.example/tamri-desktop-app-linux/latest.json";
constexpr std::string_view kPluginPayloadUrl = "https://storage.example/tamri-app";

class UpdaterPluginTest : public ::testing::Test {
 protected:
  UpdaterPluginTest() {
    test::write_file(target, "old");
    feed->piece = 400;
  }

  // The feed offers `version`, a build marked as that version.
  void publish(std::string_view version) {
    payload = test::program_bytes(version);
    json::OrderedValue doc = json::OrderedValue::object();
    doc["version"] = std::string(version);
    doc["url"] = std::string(kPluginPayloadUrl);
    doc["signature"] = signer.sign(payload);
    feed->serve(std::string(kPluginFeed), json::dump(doc));
    feed->serve(std::string(kPluginPayloadUrl), payload);
  }

  // The reply as (ok, JSON text).
  std::pair<bool, std::string> call(std::string_view command) {
    std::optional<std::pair<bool, std::string>> got;
    shell::ReplyHandle reply(std::string("plugin:updater|") + std::string(command),
                             [&](const std::string&, bool ok, std::string text) { got.emplace(ok, std::move(text)); });
    EXPECT_TRUE(plugin->run(command, shell::Payload{}, reply));
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::pair<bool, std::string>{false, "<no reply>"});
  }

  test::ScopedCapture capture;
  test::ScratchDir scratch;
  std::filesystem::path target = scratch / "tamri-app";
  std::shared_ptr<test::FakeFeed> feed = std::make_shared<test::FakeFeed>();
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  test::MinisignSigner signer;
  std::string payload;
  std::shared_ptr<UpdaterPlugin> plugin = std::make_shared<UpdaterPlugin>(
      [this] {
        return UpdaterBuilder(test::unpackaged_settings(signer.public_key_setting(), "1.5.0", target),
                              {std::string(kPluginFeed)}, feed);
      },
      events, [](std::function<void()> work) { work(); });
};

TEST_F(UpdaterPluginTest, CheckAnswersTheVersionOrNull) {
  publish("1.6.0");
  EXPECT_EQ(call("check"), (std::pair<bool, std::string>{true, R"({"version":"1.6.0","notes":null})"}));
  publish("1.5.0");
  EXPECT_EQ(call("check"), (std::pair<bool, std::string>{true, "null"}));
  feed->serve(std::string(kPluginFeed), "{}");
  EXPECT_EQ(call("check"),
            (std::pair<bool, std::string>{false, R"("Could not fetch a valid release JSON from the remote")"}));
  EXPECT_FALSE(plugin->run("unknown", shell::Payload{}, shell::ReplyHandle("x", [](const std::string&, bool, std::string) {})));
}

TEST_F(UpdaterPluginTest, DownloadAndInstallReportsTheDownload) {
  EXPECT_FALSE(call("download_and_install").first);  // nothing checked yet
  publish("1.6.0");
  ASSERT_TRUE(call("check").first);
  EXPECT_EQ(call("download_and_install"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(test::read_file(target), payload);
  std::vector<std::string> seen;
  for (const auto& [event, body] : events->events()) {
    EXPECT_EQ(event, "updater://download");
    seen.push_back(body);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"event":"Started","contentLength":1000})",
                                            R"({"event":"Progress","chunkLength":400})",
                                            R"({"event":"Progress","chunkLength":400})",
                                            R"({"event":"Progress","chunkLength":200})", R"({"event":"Finished"})"}));
}

TEST_F(UpdaterPluginTest, DownloadThenInstall) {
  EXPECT_EQ(call("install").first, false);
  publish("1.6.0");
  ASSERT_TRUE(call("check").first);
  EXPECT_EQ(call("download"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(call("install"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(test::read_file(target), payload);
  EXPECT_FALSE(call("install").first);  // the download was used up
}

TEST_F(UpdaterPluginTest, FailedDownloadKeepsTheProgram) {
  publish("1.6.0");
  ASSERT_TRUE(call("check").first);
  feed->serve(std::string(kPluginPayloadUrl), payload + "!");
  auto failed = call("download_and_install");
  EXPECT_EQ(failed, (std::pair<bool, std::string>{false, R"("the signature does not match the file")"}));
  EXPECT_EQ(test::read_file(target), "old");
}

TEST_F(UpdaterPluginTest, AProgramThisUserCannotReplaceIsNotDownloaded) {
  publish("1.6.0");
  ASSERT_TRUE(call("check").first);
  const std::size_t asked = feed->requests.size();
  test::open_to_all(scratch.path());
  std::filesystem::permissions(scratch.path(), std::filesystem::perms(0555));
  auto refused = test::as_unprivileged([&] { return call("download_and_install"); });
  std::filesystem::permissions(scratch.path(), std::filesystem::perms::all);
  EXPECT_EQ(refused, (std::pair<bool, std::string>{
                         false, "\"" + target.string() + " cannot be replaced by this user (its folder " +
                                    scratch.path().string() +
                                    " is not writable: Permission denied): a program installed for the whole system "
                                    "is updated by its package manager\""}));
  EXPECT_EQ(feed->requests.size(), asked);
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_TRUE(events->events().empty());
}

}  // namespace
}  // namespace tamri::app_update
