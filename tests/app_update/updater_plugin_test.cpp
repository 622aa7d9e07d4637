// The shell's updater commands: check keeps the release, download and install apply
// it, and the combined command reports the download on "updater://download".
#include "app_update/updater_plugin.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fake_feed.h"
#include "fake_packages.h"
#include "json/json.h"
#include "runtime/runtime.h"
#include "support/capture_sink.h"
#include "support/dispatch_call.h"
#include "support/minisign_signer.h"
#include "support/program_bytes.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/thread_limit.h"
#include "support/time_scale.h"
#include "support/unprivileged.h"

namespace tamri::app_update {
namespace {

// Runs the updater plugin's commands as the shell would, on a real runtime but against a fake feed
// and a scratch file as the program. A command is handed to `run`, its work goes to the runtime's
// network pool, and the reply comes back through a promise that the test waits on with a limit.
// The plugin keeps state between commands: a check must precede a download, and a download an
// install. The last tests swap in a feed that blocks, or take away the right to start threads, to
// show that calls are still answered.
constexpr std::string_view kPluginFeed = "https://storage.example/tamri-desktop-app-linux/latest.json";
constexpr std::string_view kPluginPayloadUrl = "https://storage.example/tamri-app";

// Calls `command` as the shell does, from the calling thread; the reply as (ok, JSON text).
std::future<std::pair<bool, std::string>> send(UpdaterPlugin& plugin, std::string_view command) {
  // Shared because the callback runs after `send` may have returned, on a pool thread. A promise
  // can be set once, so a second reply to the same call would throw.
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = promise->get_future();
  shell::ReplyHandle reply(std::string("plugin:updater|") + std::string(command),
                           [promise](const std::string&, bool ok, std::string text) {
                             promise->set_value({ok, std::move(text)});
                           });
  // True means that the command is known, not that it succeeded; failures arrive through the
  // reply.
  EXPECT_TRUE(plugin.run(command, shell::Payload{}, reply));
  return answer;
}

class UpdaterPluginTest : public ::testing::Test {
 protected:
  UpdaterPluginTest() {
    test::write_file(target, "old");
    // The published program has 1000 bytes, so a download arrives as 400, 400 and 200.
    feed->piece = 400;
  }

  // The feed offers `version`, a build marked as that version.
  void publish(std::string_view version) {
    // Tests compare the installed file with this copy, and the signature covers these bytes alone.
    payload = test::program_bytes(version);
    json::OrderedValue doc = json::OrderedValue::object();
    doc["version"] = std::string(version);
    doc["url"] = std::string(kPluginPayloadUrl);
    doc["signature"] = signer.sign(payload);
    feed->serve(std::string(kPluginFeed), json::dump(doc));
    feed->serve(std::string(kPluginPayloadUrl), payload);
  }

  // The reply as (ok, JSON text), once it has come.
  std::pair<bool, std::string> call(std::string_view command) {
    auto answer = send(*plugin, command);
    // A lost reply turns into a failed comparison here and does not hang the test run.
    if (answer.wait_for(test::scaled(std::chrono::seconds(10))) != std::future_status::ready)
      return {false, "<no reply>"};
    return answer.get();
  }

  // Runs `fn` with the network pool's one thread as a user who owns none of the test's
  // files (see support/unprivileged.h), as the calls that go there then run.
  template <class F>
  std::invoke_result_t<F&> with_unprivileged_worker(F fn) {
    // Without root the process is already bound by the file permissions, and it could not change
    // identity anyway.
    if (::geteuid() != 0) return fn();
    auto become = [this](unsigned id) {
      // On Linux setfsuid acts on the calling thread alone, so it has to run on the pool's thread,
      // and with one such thread the later command lands on the same one. Leaving user 0 also
      // drops that thread's file capabilities, which would otherwise let it write to a read-only
      // folder. The test's own thread stays root.
      EXPECT_TRUE(rt.block_on(runtime::run_network([id] {
        ::setfsgid(id);
        ::setfsuid(id);
      })));
    };
    become(test::kNobody);
    // Held in a variable so that the thread gets its identity back before the result is returned;
    // later calls would otherwise still run as the other user.
    auto result = fn();
    become(0);
    return result;
  }

  test::ScopedCapture capture;
  test::ScratchDir scratch;
  std::filesystem::path target = scratch / "tamri-app";
  std::shared_ptr<test::FakeFeed> feed = std::make_shared<test::FakeFeed>();
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
  test::MinisignSigner signer;
  std::string payload;
  // The bound of one network thread lets a test act as another user on it.
  runtime::Runtime rt{runtime::RuntimeOptions{.blocking_threads = 1, .network_threads = 1}};
  // Comes after the runtime, whose executor it takes, and is therefore destroyed before it. The
  // factory reads the fixture's target, key and feed when it is called.
  std::shared_ptr<UpdaterPlugin> plugin = std::make_shared<UpdaterPlugin>(
      [this] {
        return UpdaterBuilder(test::unpackaged_settings(signer.public_key_setting(), "1.5.0", target),
                              {std::string(kPluginFeed)}, feed);
      },
      events, rt.executor());
};

TEST_F(UpdaterPluginTest, CheckAnswersTheVersionOrNull) {
  publish("1.6.0");
  EXPECT_EQ(call("check"), (std::pair<bool, std::string>{true, R"({"version":"1.6.0","notes":null})"}));
  // The same version as the running 1.5.0 is no update: the call succeeds with null.
  publish("1.5.0");
  EXPECT_EQ(call("check"), (std::pair<bool, std::string>{true, "null"}));
  // This is valid JSON but lacks the fields of a release, so the call fails. The error is itself a
  // JSON string, hence the quotes in the expected text.
  feed->serve(std::string(kPluginFeed), "{}");
  EXPECT_EQ(call("check"),
            (std::pair<bool, std::string>{false, R"("Could not fetch a valid release JSON from the remote")"}));
  // An unknown command is reported by the return value, so `send`, which expects true, cannot be
  // used for it.
  EXPECT_FALSE(plugin->run("unknown", shell::Payload{}, shell::ReplyHandle("x", [](const std::string&, bool, std::string) {})));
}

TEST_F(UpdaterPluginTest, DownloadAndInstallReportsTheDownload) {
  EXPECT_FALSE(call("download_and_install").first);  // nothing checked yet
  publish("1.6.0");
  ASSERT_TRUE(call("check").first);
  EXPECT_EQ(call("download_and_install"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(test::read_file(target), payload);
  std::vector<std::string> seen;
  // Started carries the announced length, and a Progress event the size of its own piece, not a
  // running sum: 400 + 400 + 200 = 1000.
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
  // The download is verified and kept aside; the program changes with the install.
  EXPECT_EQ(test::read_file(target), "old");
  EXPECT_EQ(call("install"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(test::read_file(target), payload);
  EXPECT_FALSE(call("install").first);  // the download was used up
}

TEST_F(UpdaterPluginTest, FailedDownloadKeepsTheProgram) {
  publish("1.6.0");
  ASSERT_TRUE(call("check").first);
  // One byte more than was signed. The check's release still has the old signature, so the
  // mismatch shows after the download.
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
  // Replacing the program needs write permission on its folder, which 0555 withholds from a user
  // other than root.
  std::filesystem::permissions(scratch.path(), std::filesystem::perms(0555));
  auto refused = with_unprivileged_worker([&] { return call("download_and_install"); });
  // Opened again before the comparisons, so that the scratch folder can be removed whatever they
  // find.
  std::filesystem::permissions(scratch.path(), std::filesystem::perms::all);
  EXPECT_EQ(refused, (std::pair<bool, std::string>{
                         false, "\"" + target.string() + " cannot be replaced by this user (its folder " +
                                    scratch.path().string() +
                                    " is not writable: Permission denied): a program installed for the whole system "
                                    "is updated by its package manager\""}));
  EXPECT_EQ(feed->requests.size(), asked);
  EXPECT_EQ(test::read_file(target), "old");
  // Not even Started is sent, as the refusal comes before the request for the payload.
  EXPECT_TRUE(events->events().empty());
}

// A feed whose every answer waits until the test lets it go: then a release document is
// not found, a download fails.
class HeldFeed final : public UpdateTransport {
 public:
  // Status 404 with an empty body, after the wait, makes the check end in the "valid release JSON"
  // error.
  expected<Answer, Failure> get(const std::string&) override {
    hold();
    return Answer{404, {}};
  }
  expected<void, std::string> download(const std::string&, const std::function<bool(std::optional<std::uint64_t>)>&,
                                       const std::function<bool(std::span<const std::uint8_t>)>&) override {
    hold();
    return unexpected(std::string("let go"));
  }

  std::promise<void> release;
  std::atomic<int> waiting{0};
  // The highest number of calls held at one time, which is what shows whether the pool's bound was
  // kept.
  std::atomic<int> most{0};

 private:
  // Counts the caller in, waits for `release` and counts it out. The wait has a limit of its own,
  // so a test that fails before releasing does not block its pool threads for good.
  void hold() {
    const int now = ++waiting;
    // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`: with
    // now = 2 and most = 1, another thread storing 3 first makes the exchange fail, seen becomes 3
    // and the loop ends with 3 kept.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    (void)released_.wait_for(test::scaled(std::chrono::seconds(30)));
    --waiting;
  }
  // Must stay below `release`, whose future it takes while being initialised. It is a shared
  // future because several threads wait on it, and it stays ready once set, so calls that start
  // later pass straight through.
  std::shared_future<void> released_ = release.get_future().share();
};

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  // Linux lists one entry per thread of the process in this folder.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// However many calls the page makes, their work runs on the network pool's few threads:
// the others wait their turn, and every call is answered.
TEST_F(UpdaterPluginTest, CallsWaitForTheBoundedPoolsThreads) {
  auto held = std::make_shared<HeldFeed>();
  // A runtime apart from the fixture's, which has a single network thread and could not show a
  // bound of three.
  runtime::Runtime own{runtime::RuntimeOptions{.network_threads = 3}};
  auto busy = std::make_shared<UpdaterPlugin>(
      [this, held] {
        return UpdaterBuilder(test::unpackaged_settings(signer.public_key_setting(), "1.5.0", target),
                              {std::string(kPluginFeed)}, held);
      },
      events, own.executor());
  // Taken once the runtime exists. The pool may start its threads later, so up to three more are
  // allowed for below.
  const std::size_t before = threads_of_this_process();
  std::vector<std::future<std::pair<bool, std::string>>> answers;
  for (int i = 0; i < 300; ++i) answers.push_back(send(*busy, "check"));
  // Waits until the pool is full: three calls are in the feed and the other 297 are queued, which
  // is the moment when a thread per call would show.
  ASSERT_TRUE(test::eventually([&] { return held->waiting.load() == 3; }));
  EXPECT_LE(threads_of_this_process(), before + 3);
  // Frees the three held calls; the queued ones then find the future ready and run through as
  // threads come free.
  held->release.set_value();
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(test::scaled(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_EQ(answer.get(), (std::pair<bool, std::string>{false, R"("Could not fetch a valid release JSON from the remote")"}));
  }
  // Exactly three: the pool was used to its bound and did not go past it.
  EXPECT_EQ(held->most.load(), 3);
}

// A call that the system gives no thread (a process limit, in a child process) is answered
// with the reason, and the program goes on.
TEST_F(UpdaterPluginTest, ACallWithoutAThreadIsAnsweredWithTheReason) {
  // This style starts the test program anew for the child and runs this test up to the
  // EXPECT_EXIT, where a plain fork would carry over just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  publish("1.6.0");
  auto child = [this] {
    // In the child, so that the limit does not touch other tests. Exit code 2 sets a limit that
    // could not be put in place apart from a wrong answer, as the parent expects 0.
    if (!test::refuse_new_threads()) std::_Exit(2);
    auto refused = call("check");
    const bool allowed = test::allow_new_threads();
    // The same plugin and runtime once threads are allowed again: one refusal must not leave the
    // pool unusable.
    auto later = call("check");
    // The parent sees only the child's exit code and its standard error, so the results travel as
    // text, matched below as a regular expression; that is why the braces there are escaped.
    std::fprintf(stderr, "refused=%d %s allowed=%d later=%s\n", refused.first, refused.second.c_str(), allowed,
                 later.second.c_str());
    // Stopped by hand because _Exit runs no destructors.
    rt.stop();
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "refused=0 \"no thread for the update: Resource temporarily unavailable\" allowed=1 "
              "later=\\{\"version\":\"1.6.0\",\"notes\":null\\}");
}

}  // namespace
}  // namespace tamri::app_update
