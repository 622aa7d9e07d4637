// The connection commands' test bench: the command table with the connection commands on
// a runtime, a recording page, a scripted Bluetooth side, a fake dongle side, scaled
// waits and a simulated headset behind the links the Bluetooth side opens.
#pragma once

#include <functional>
#include <future>
#include <deque>

#include "api/dispatcher.h"
#include "commands/connection.h"
#include "session/session_fixture.h"
#include "session/session_options.h"

namespace tamri::commands::test {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using session::test::CapturingLog;
using session::test::RecordingSink;
using tamri::test::scaled;
using LinkResult = expected<transport::OpenedLink, transport::TransportError>;

// One scripted outcome of a link opening.
using OpenStep = std::function<awaitable<LinkResult>()>;

inline OpenStep fail_with(transport::TransportError error) {
  return [error]() -> awaitable<LinkResult> { co_return unexpected(error); };
}
inline OpenStep hang() {
  return []() -> awaitable<LinkResult> {
    co_await runtime::sleep_for(1h);
    co_return unexpected(transport::TransportError::transport("never"));
  };
}

class FakeBluetooth final : public BluetoothSide {
 public:
  AdapterState adapter = AdapterState::On;
  expected<std::vector<DiscoveredDevice>, std::string> paired = std::vector<DiscoveredDevice>{};
  std::function<std::vector<DiscoveredDevice>()> inquiry = [] { return std::vector<DiscoveredDevice>{}; };
  expected<void, transport::TransportError> pair_result;
  // Each open takes the next step; with none left, `otherwise` answers.
  std::deque<OpenStep> steps;
  OpenStep otherwise = fail_with(transport::TransportError::device_unreachable("no headset"));

  std::vector<std::string> opened;
  std::vector<runtime::Clock::time_point> opened_at;
  std::vector<std::string> pair_calls;

  awaitable<AdapterState> adapter_state() override { co_return adapter; }
  awaitable<expected<std::vector<DiscoveredDevice>, std::string>> list_paired_headsets() override { co_return paired; }
  std::vector<DiscoveredDevice> inquiry_scan() override { return inquiry(); }
  expected<void, transport::TransportError> pair_device(const std::string& id) override {
    pair_calls.push_back(id);
    return pair_result;
  }
  awaitable<LinkResult> open_link(std::string device_id) override {
    opened.push_back(device_id);
    opened_at.push_back(runtime::Clock::now());
    OpenStep step = otherwise;
    if (!steps.empty()) {
      step = std::move(steps.front());
      steps.pop_front();
    }
    co_return co_await step();
  }
};

class ScriptedConnector final : public session::LinkConnector {
 public:
  std::deque<OpenStep> steps;
  OpenStep otherwise = fail_with(transport::TransportError::disconnected("tunnel closed"));
  std::vector<std::string> opened;
  awaitable<LinkResult> open(std::string device_id, bool) override {
    opened.push_back(device_id);
    OpenStep step = otherwise;
    if (!steps.empty()) {
      step = std::move(steps.front());
      steps.pop_front();
    }
    co_return co_await step();
  }
};

class FakeDongles final : public DongleSide {
 public:
  bool upgrade_running = false;
  std::vector<DongleHeadset> headsets;
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>();
  bool is_upgrade_running() override { return upgrade_running; }
  std::vector<DongleHeadset> connected_dongle_headsets() override { return headsets; }
  std::shared_ptr<session::LinkConnector> dongle_connector() override { return connector; }
};

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
};

// The pauses shortened; the limits far above the times a connect, a stop and an update
// task's end take here (a test that expects one of them to run out shortens it, see
// ConnectionTest's `edit`).
inline ConnectionOptions scaled_options() {
  ConnectionOptions o;
  o.stop_wait = scaled(5s);
  o.bluetooth_pause = scaled(100ms);
  o.bluetooth_limit = scaled(10s);  // failing attempts end by their count first
  o.dongle_pause = scaled(40ms);
  o.ready_limit = scaled(10s);
  o.upgrade_task_wait = scaled(5s);
  o.session_options = [](std::string_view device_id) {
    auto options = session::test::fast_options();
    // A write through a dongle's tunnel may wait for the dongle's receipt and then ask for
    // it (the tunnel's own limits): as the program's options for that route do, the
    // session gives such a write longer than those.
    if (session::session_options_for_route(device_id).via_dongle) options.write_timeout = scaled(1500ms);
    return options;
  };
  return o;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The commands on the scripted Bluetooth side, or on `side` when one is given; `edit`
  // changes scaled_options() for the tests of a fixture.
  explicit ConnectionTest(std::shared_ptr<BluetoothSide> side = nullptr,
                          const std::function<void(ConnectionOptions&)>& edit = {}) {
    logging::replace_sink_for_tests(log);
    app->states().manage(state);
    app->states().manage(sessions);
    app->states().manage<DongleSide>(dongles);
    auto options = scaled_options();
    if (edit) edit(options);
    commands = std::make_shared<ConnectionCommands>(side ? std::move(side) : bluetooth, std::move(options));
    register_connection_commands(dispatcher, commands);
  }
  ~ConnectionTest() override {
    rt.stop();
    logging::replace_sink_for_tests(nullptr);
  }

  static runtime::RuntimeOptions runtime_options() {
    runtime::RuntimeOptions o;
    o.blocking_threads = 2;
    o.shutdown_grace = scaled(500ms);
    return o;
  }

  // Calls a command through the table; the future holds its one reply.
  std::future<Answer> call_async(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    api::Reply reply([promise](api::ReplyStatus status, std::string text) {
      promise->set_value(Answer{status == api::ReplyStatus::Ok, nlohmann::ordered_json::parse(text)});
    });
    EXPECT_TRUE(dispatcher.dispatch(api::Call{name, std::move(args), std::move(reply)}));
    return future;
  }

  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto future = call_async(name, std::move(args));
    if (future.wait_for(scaled(20s)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      std::abort();
    }
    return future.get();
  }

  // The headset answers every link the Bluetooth side opens.
  void headset_answers() {
    bluetooth->otherwise = [sim = sim]() -> awaitable<LinkResult> { co_return sim->attach_memory_link(); };
  }

  template <class T>
  T run(awaitable<T> task) {
    auto r = rt.block_on(std::move(task));
    if (!r) {
      ADD_FAILURE() << "task ended without a value: " << r.error().detail;
      std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  std::optional<ConnectedHeadset> record() {
    auto fields = state->try_lock();
    if (!fields) {
      ADD_FAILURE() << "the state is locked";
      return std::nullopt;
    }
    return (*fields)->connected_headset;
  }

  // "1:connecting", "1:lost:device_unreachable"
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events())
      if (e.name == "session://status") {
        std::string s = std::to_string(e.payload["sessionId"].get<std::uint64_t>()) + ":" +
                        e.payload["state"].get<std::string>();
        if (e.payload.contains("reason")) s += ":" + e.payload["reason"].get<std::string>();
        out.push_back(s);
      }
    return out;
  }

  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
  runtime::Runtime rt{runtime_options()};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<api::App> app = std::make_shared<api::App>(sink);
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<session::SessionManager> sessions = std::make_shared<session::SessionManager>();
  std::shared_ptr<FakeDongles> dongles = std::make_shared<FakeDongles>();
  std::shared_ptr<FakeBluetooth> bluetooth = std::make_shared<FakeBluetooth>();
  std::shared_ptr<ConnectionCommands> commands;
  api::Dispatcher dispatcher{app, nullptr, rt.executor()};
  std::shared_ptr<sim::SimHeadset> sim = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
};

// The error record a refused command answers with.
inline nlohmann::ordered_json error(std::string code, std::optional<std::string> detail = std::nullopt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = std::move(code);
  out["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace tamri::commands::test
