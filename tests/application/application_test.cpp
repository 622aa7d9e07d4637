// The application as the program assembles it (build_application), driven as the window's
// thread drives it: work that the page's calls start runs on the runtime's bounded pools,
// a call that the system gives no thread is answered, and waits on servers that never
// answer hold none of the threads that file work needs.
#include "lib.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/connection.h"
#include "json/json.h"
#include "platform/build_settings.h"
#include "runtime/runtime.h"
#include "support/dispatch_call.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/scratch.h"
#include "support/thread_limit.h"
#include "support/time_scale.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;

#ifdef TAMRI_TEST_SEAMS

std::string origin_of(std::string_view url) { return std::string(url.substr(0, url.find('/', 8))); }

// Sets environment variables for as long as it lives (the program reads its seams and
// folders from the process's environment).
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A listener on 127.0.0.1 that takes every connection and never says a word: a TLS
// client waits in its handshake until its own time-out.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1024) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd wait{listener_, POLLIN, 0};
        if (::poll(&wait, 1, 20) < 0 || stopping_) return;
        if (!(wait.revents & POLLIN)) continue;
        const int taken = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken < 0) continue;
        std::lock_guard lock(mutex_);
        taken_.push_back(taken);
      }
    });
  }
  ~SilentServer() { stop(); }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::size_t taken() const {
    std::lock_guard lock(mutex_);
    return taken_.size();
  }
  // Closes every connection and the listener: a client waiting on one fails at once.
  void stop() {
    if (stopping_.exchange(true)) return;
    thread_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (int fd : taken_) ::close(fd);
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<int> taken_;
};

// Answers counted as they come, from any thread (a late one, after the test, too).
class Answers {
 public:
  shell::ReplyHandle reply_for(std::string command) {
    return shell::ReplyHandle(std::move(command), [got = got_](const std::string&, bool ok, std::string text) {
      std::lock_guard lock(got->mutex);
      got->answers.emplace_back(ok, std::move(text));
    });
  }
  std::vector<std::pair<bool, std::string>> got() const {
    std::lock_guard lock(got_->mutex);
    return got_->answers;
  }
  std::size_t count() const { return got().size(); }

 private:
  struct Got {
    mutable std::mutex mutex;
    std::vector<std::pair<bool, std::string>> answers;
  };
  std::shared_ptr<Got> got_ = std::make_shared<Got>();
};

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class ApplicationTest : public ::testing::Test {
 protected:
  // Requests for the program's fixed origins go to `origin`, and its folders lie in the
  // scratch folder.
  void route_services_to(const std::string& origin, const std::optional<std::filesystem::path>& ca_file) {
    json::Value map = json::Value::object();
    for (auto url : {platform::kStorageOrigin, platform::kFeedbackRelayOrigin, platform::kUpdateEndpoint})
      map[origin_of(url)] = origin;
    const auto map_file = scratch / "url-map.json";
    std::ofstream(map_file) << json::dump(map);
    env.set("TAMRI_TEST_URL_MAP", map_file.string());
    if (ca_file) env.set("TAMRI_TEST_CA_FILE", ca_file->string());
    for (const char* folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      std::filesystem::create_directories(scratch / folder);
      std::filesystem::permissions(scratch / folder, std::filesystem::perms::owner_all);
      env.set(folder, (scratch / folder).string());
    }
  }

  void build() {
    application.emplace(build_application(
        events, [](std::function<void()> work) { work(); }, runtime.executor(),
        std::make_shared<commands::NoBluetooth>()));
  }

  // A call of the page's own commands, as the shell hands it over.
  void dispatch(Answers& answers, const std::string& name, const std::string& json) {
    EXPECT_TRUE(application->router->dispatch(name, shell::Payload::from_json(json), answers.reply_for(name)));
  }

  ~ApplicationTest() override {
    runtime.stop();
    application.reset();
  }

  test::ScratchDir scratch;
  ScopedEnvironment env;
  test::NullEmitter events;
  runtime::Runtime runtime;
  std::optional<Application> application;
};

// The page's updater checks against a feed that takes the connection and never answers:
// their work waits on the network pool's few threads, not on a thread of its own each,
// and every call is answered once the feed goes away.
TEST_F(ApplicationTest, UpdaterCallsRunOnBoundedThreads) {
  SilentServer feed;
  route_services_to(feed.origin(), std::nullopt);
  build();
  const std::size_t before = threads_of_this_process();
  Answers answers;
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(application->updater->run("check", {}, answers.reply_for("check")));
  const std::size_t bound = runtime::RuntimeOptions{}.network_threads;
  ASSERT_TRUE(test::eventually([&] { return feed.taken() >= bound; }));
  EXPECT_LE(threads_of_this_process(), before + bound);
  EXPECT_EQ(answers.count(), 0u);
  feed.stop();
  ASSERT_TRUE(test::eventually([&] { return answers.count() == 300; }, 60s));
  for (const auto& [ok, text] : answers.got()) EXPECT_FALSE(ok) << text;
}

// The system gives the program no more threads (a process limit, in a child process): the
// page's updater calls are answered with the reason, and the program goes on.
TEST_F(ApplicationTest, UpdaterCallsWithoutAThreadAreAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [this] {
    build();
    if (!test::refuse_new_threads()) std::_Exit(2);
    Answers answers;
    for (int i = 0; i < 300; ++i) (void)application->updater->run("check", {}, answers.reply_for("check"));
    const bool all = test::eventually([&] { return answers.count() == 300; });
    const auto got = answers.got();
    std::fprintf(stderr, "answered=%d first=%s\n", all, got.empty() ? "" : got[0].second.c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "answered=1 first=\"no thread for the update: Resource temporarily unavailable\"");
}

// Feedback reports, board fetches and a staging check wait on servers that take their
// requests and never answer; a preset save meanwhile (file work) answers at once.
TEST_F(ApplicationTest, FileWorkIsNotHeldByWaitsOnServers) {
  test::ScratchDir certs;
  test::TestHttpsServer server(certs.path());
  test::Route silent;
  silent.hold_answer = true;
  silent.status = 404;
  server.set("/", silent);
  server.set("/tamri-app-game-rankings/sweeper/top100.json", silent);
  server.set("/tamri-desktop-app-linux/staging/latest.json", silent);
  route_services_to(server.origin(), server.ca_file());
  env.set("TAMRI_APP_UPDATE_CHANNEL", "staging");
  build();

  Answers held;
  const std::string report = R"({"req":{"name":"Ann","email":"ann@example.com","message":"hello","attachment":null}})";
  for (int i = 0; i < 6; ++i) dispatch(held, "send_feedback", report);
  for (int i = 0; i < 2; ++i) dispatch(held, "leaderboard_fetch", "{}");
  dispatch(held, "staging_update_check", "{}");
  // At least as many waits as the blocking pool has threads have reached their servers.
  ASSERT_TRUE(test::eventually([&] { return server.requests().size() >= runtime::RuntimeOptions{}.blocking_threads; }));

  Answers saved;
  dispatch(saved, "eq_presets_set", R"({"presets":[]})");
  EXPECT_TRUE(test::eventually([&] { return saved.count() == 1; }, 5s)) << "the save waited behind the servers";
  EXPECT_EQ(held.count(), 0u);
  if (saved.count() == 1) EXPECT_EQ(saved.got()[0], (std::pair<bool, std::string>{true, "null"}));

  // The servers answer from now on, the held requests too.
  for (const char* path : {"/", "/tamri-app-game-rankings/sweeper/top100.json", "/tamri-desktop-app-linux/staging/latest.json"})
    server.set(path, test::route(404, ""));
  server.release_stalls();
  EXPECT_TRUE(test::eventually([&] { return held.count() == 9; }, 60s));
}

#else

TEST(ApplicationTest, NeedsTheTestSeams) { GTEST_SKIP() << "the program's services are reached through test seams"; }

#endif

}  // namespace
}  // namespace tamri
