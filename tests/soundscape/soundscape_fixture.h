// A soundscape world for integration tests: XDG folders in a scratch folder, an
// in-process HTTPS server with its own CA (the storage origin mapped onto it), a
// runtime for the tasks, the command table, and recorders for events and the player.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "api/app.h"
#include "api/dispatcher.h"
#include "json/json.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "runtime/runtime.h"
#include "soundscape/commands.h"
#include "soundscape/soundscapes.h"
#include "support/capture_sink.h"
#include "support/https_server.h"
#include "support/live_tasks.h"
#include "support/scratch.h"
#include "support/time_scale.h"

namespace tamri::soundscape::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Event {
  std::string name;
  json::OrderedValue payload;
};

class RecordingEmitter final : public api::EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    // Test-side reading: the payload keeps its key order.
    auto payload = json::OrderedValue::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return unexpected(std::string("not JSON: ") + payload_json);
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload)});
    return {};
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class RecordingPlayer final : public PlayerControl {
 public:
  std::optional<std::string> loaded;
  std::atomic<int> stops{0};
  std::optional<std::string> loaded_track() const override { return loaded; }
  void stop() override { ++stops; }
};

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

inline std::string pattern_bytes(std::size_t size, int seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 7) & 0xff);
  return out;
}

class SoundscapeFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kManifestPath = "/tamri-soundscapes/soundscapes-manifest.json";

  SoundscapeFixture() {
    env->set("HOME", dir.path().string());
    env->set("XDG_CONFIG_HOME", (dir / "config").string());
    env->set("XDG_DATA_HOME", (dir / "data").string());
    env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
    test::write_file(dir / "url-map.json",
                     R"({")" + std::string(default_storage_origin()) + R"(": ")" + server.origin() + R"("})");
    env->set("TAMRI_TEST_URL_MAP", (dir / "url-map.json").string());
    options.folders = std::make_shared<platform::LinuxFolders>(*env);
    options.environment = env;
    // Only the bounds that tests wait out are shrunk. Setting up a connection (TCP, then
    // TLS with the whole system CA store read in) keeps the program's bounds: under a
    // sanitizer on a loaded machine it alone has taken seconds.
    options.download_stall_timeout = test::scaled(5000ms);
    options.delete_retry_wait = 1ms;
    options.spawn = [this](boost::asio::awaitable<void> task) { rt.spawn(std::move(task)); };
  }

  ~SoundscapeFixture() override { rt.stop(); }

  // Builds the state from `options` and registers it with the app.
  Soundscapes& start() {
    state = std::make_shared<Soundscapes>(options);
    state->set_player_factory([this] {
      ++players_started;
      return player;
    });
    app->states().manage(state);
    register_soundscape_commands(dispatcher);
    return *state;
  }

  fs::path local() const { return dir / "data" / "com.tamri.desktop" / "soundscapes"; }
  fs::path roaming() const { return dir / "config" / "com.tamri.desktop"; }

  // Calls a command through the table; its reply (ok, JSON text) comes through the future.
  std::future<std::pair<bool, std::string>> send(const std::string& name, json::Value args = json::Value::object()) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    api::Reply reply([promise](api::ReplyStatus status, std::string text) {
      promise->set_value({status == api::ReplyStatus::Ok, std::move(text)});
    });
    api::Call call{name, std::move(args), std::move(reply)};
    if (!dispatcher.dispatch(std::move(call)))
      std::move(call.reply).fail_text("Command " + call.command + " not found");
    return future;
  }

  // Calls a command through the table and waits for its reply.
  std::pair<bool, json::Value> call(const std::string& name, json::Value args = json::Value::object()) {
    auto future = send(name, std::move(args));
    if (future.wait_for(test::scaled(10s)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {false, nullptr};
    }
    auto answer = future.get();
    last_text = answer.second;
    return {answer.first, *json::parse(answer.second)};
  }

  // Waits until `done` holds (polling; every wait here ends well within a second), at
  // most `limit` (scaled).
  template <class F>
  bool wait_for(F done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(limit);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool wait_idle() {
    return wait_for([this] { return test::live_tasks(rt) == 0; });
  }

  // Serves `bytes` at `path` and answers the asset that names them.
  Asset serve(const std::string& path, const std::string& bytes, std::size_t chunk = 0) {
    test::Route route;
    route.body = bytes;
    route.chunk_size = chunk;
    server.set(path, route);
    return Asset{server.url(path), bytes.size(), sha256_hex(bytes)};
  }

  static json::OrderedValue asset_json(const Asset& a) {
    json::OrderedValue out = json::OrderedValue::object();
    out["url"] = a.url;
    out["bytes"] = a.bytes;
    out["sha256"] = a.sha256;
    return out;
  }
  static std::string manifest_text(const std::vector<ManifestTrack>& tracks) {
    json::OrderedValue m = json::OrderedValue::object();
    m["version"] = 1;
    m["tracks"] = json::OrderedValue::array();
    for (const auto& t : tracks) {
      json::OrderedValue j = json::OrderedValue::object();
      j["id"] = t.id;
      j["title"] = t.title;
      j["audio"] = asset_json(t.audio);
      if (t.artwork) j["artwork"] = asset_json(*t.artwork);
      m["tracks"].push_back(std::move(j));
    }
    return json::dump_pretty(m);
  }
  void serve_manifest(const std::string& text) {
    test::Route route;
    route.body = text;
    server.set(std::string(kManifestPath), route);
  }
  std::vector<std::string> log_lines(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.message == message) out.push_back(r.line());
    return out;
  }

  // The JSON text of the last reply, as sent.
  std::string last_text;
  test::ScopedCapture capture;
  test::ScratchDir dir;
  test::TestHttpsServer server{dir.path()};
  std::shared_ptr<platform::MapEnvironment> env = std::make_shared<platform::MapEnvironment>();
  SoundscapeOptions options;
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<api::App> app = std::make_shared<api::App>(events);
  std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
  std::atomic<int> players_started{0};
  std::shared_ptr<Soundscapes> state;
  runtime::Runtime rt;
  api::Dispatcher dispatcher{app, nullptr, rt.executor()};
};

}  // namespace tamri::soundscape::test_support
