// Shared fixture of the session tests: a runtime, scaled-down options, a recording
// event sink, a capturing log sink and a simulated headset.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "support/capture_sink.h"
#include "support/co_assert.h"
#include "support/eventually.h"
#include "support/time_scale.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "session/client.h"
#include "session/event_sink.h"
#include "session/forward.h"
#include "session/lease.h"
#include "session/manager.h"
#include "sim/sim_headset.h"


namespace tamri::session::test {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using tamri::test::scaled;

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingSink : public EventSink {
 public:
  tamri::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), nlohmann::ordered_json::parse(payload_json)});
    return {};
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "session://status:ready", "device://snapshot", "device://update:battery"
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == "session://status") out.push_back(e.name + ":" + e.payload["state"].get<std::string>());
      else if (e.name == "device://update") out.push_back(e.name + ":" + e.payload["type"].get<std::string>());
      else out.push_back(e.name);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// Every record, kept in memory; TAMRI_TEST_LOG set also prints them as they come.
class CapturingLog : public tamri::test::CaptureSink {
 public:
  void write(logging::Level level, std::string_view target, std::string_view message,
             std::initializer_list<logging::Field> fields) noexcept override {
    if (std::getenv("TAMRI_TEST_LOG")) {
      std::string text;
      for (const auto& f : fields) text += std::string(f.name) + "=" + f.value + " ";
      std::fprintf(stderr, "[%s] %.*s %s\n", std::string(target).c_str(), int(message.size()), message.data(),
                   text.c_str());
    }
    CaptureSink::write(level, target, message, fields);
  }
  int count(std::string_view message) const {
    int n = 0;
    for (const auto& r : records()) n += r.message == message;
    return n;
  }
  bool any_contains(std::string_view needle) const {
    for (const auto& line : lines())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
};

// The periods shortened; the limits of a request, a probe, a write, a lease's drain, a
// reconnect and the post-reboot reconnect far above the simulated headset's answer times
// (see silent_options(); a test that expects a reconnect to run out shortens its own).
inline SessionOptions fast_options() {
  SessionOptions o;
  o.request_timeout = scaled(3s);
  o.legacy_probe_timeout = scaled(3s);
  o.probe_timeout = scaled(3s);
  // A write through a dongle's tunnel waits for the simulated dongle's HID pump, which a
  // busy machine slows down as much as any reply: the limit is scaled like the others, and
  // the tests that stall the headset's end quote it from the scaled value.
  o.write_timeout = scaled(3s);
  o.disconnect_timeout = scaled(3s);
  o.battery_poll_interval = 1h;
  o.live_poll_interval = scaled(40ms);
  o.reconnect_budget = scaled(5s);
  o.reconnect_pause = scaled(30ms);
  o.lease_drain_timeout = scaled(3s);
  o.post_reboot_wait = scaled(30ms);
  o.post_reboot_window = scaled(5s);
  o.post_reboot_retry_pause = scaled(30ms);
  o.drop_window = scaled(10s);
  return o;
}

// For a test whose headset leaves requests, probes, writes or a lease's drain unanswered:
// the limits it expects to run out are short.
inline SessionOptions silent_options() {
  SessionOptions o = fast_options();
  o.request_timeout = scaled(300ms);
  o.legacy_probe_timeout = scaled(100ms);
  o.probe_timeout = scaled(150ms);
  o.write_timeout = scaled(200ms);
  o.lease_drain_timeout = scaled(150ms);
  return o;
}

// The limit of a stop_session that a test expects to end cleanly: far above the time a
// session takes to close.
inline std::chrono::milliseconds stop_limit() { return scaled(std::chrono::milliseconds(5000)); }

inline constexpr const char* kDevice = "AA:BB:CC:DD:EE:01";

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { logging::replace_sink_for_tests(log); }
  ~SessionTest() override {
    rt.stop();
    logging::replace_sink_for_tests(nullptr);
  }

  static runtime::RuntimeOptions runtime_options() {
    runtime::RuntimeOptions o;
    o.blocking_threads = 1;
    o.shutdown_grace = scaled(500ms);
    return o;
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

  // A session on a fresh simulated headset, with its forwarder.
  struct Started {
    std::shared_ptr<sim::SimHeadset> sim;
    SessionHandle handle;
  };
  // `prepare` scripts the headset before the session sends anything.
  Started start(sim::HeadsetProfile profile = {}, SessionOptions options = fast_options(), bool socketpair = false,
                std::function<void(sim::SimHeadset&)> prepare = {}) {
    auto sim = std::make_shared<sim::SimHeadset>(rt.executor(), std::move(profile));
    if (prepare) prepare(*sim);
    sim->use_socketpair = socketpair;
    auto link = socketpair ? sim->attach_socketpair_link() : sim->attach_memory_link();
    auto handle = start_session(rt.executor(), 1, kDevice, "My QMX70.2", std::move(link), sim->connector(), options);
    spawn_state_forwarder(rt.executor(), sink, handle);
    return Started{std::move(sim), std::move(handle)};
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<CapturingLog> log = std::make_shared<CapturingLog>();
  runtime::Runtime rt{runtime_options()};
};

// Waits (at most `limit`, scaled) until the status watch shows a state of `kind`.
inline awaitable<bool> wait_for_state(runtime::WatchReceiver<SessionState> status, SessionState::Kind kind,
                                      std::chrono::milliseconds limit = 10s) {
  const auto deadline = runtime::Clock::now() + scaled(limit);
  for (;;) {
    if (status.borrow_and_update()->kind == kind) co_return true;
    if (runtime::Clock::now() >= deadline) co_return false;
    auto changed = co_await runtime::timeout(deadline - runtime::Clock::now(), status.changed());
    if (!changed || !*changed) co_return status.borrow()->kind == kind;
  }
}

// Polls `cond` every few milliseconds until it holds or `limit` (scaled) passes.
template <class F>
awaitable<bool> eventually(F cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = runtime::Clock::now() + scaled(limit);
  while (!cond()) {
    if (runtime::Clock::now() >= deadline) co_return false;
    co_await runtime::sleep_for(5ms);
  }
  co_return true;
}

// The session as a command sender holds it.
inline SessionClient client_of(const SessionHandle& h) { return SessionClient{h.commands, h.status, h.device_state}; }

// A firmware-update lease on the session's link; the test fails, and the task throws,
// when the session refuses it.
inline awaitable<LeasedLink> lease_of(const SessionHandle& h) {
  auto answer = co_await begin_lease(h.commands);
  EXPECT_TRUE(answer) << (answer ? "" : to_string(answer.error()));
  if (!answer) throw std::runtime_error("no lease");
  auto executor = co_await boost::asio::this_coro::executor;
  co_return link_lease_from_grant(executor, h.commands, std::move(*answer));
}

// A request sent from a task of its own, so several can be in flight at once.
inline runtime::TaskHandle<RequestAnswer> spawn_request(SessionClient client, SessionRequest request) {
  return runtime::spawn([](SessionClient c, SessionRequest r) -> awaitable<RequestAnswer> {
    co_return co_await session_request(c, std::move(r));
  }(std::move(client), std::move(request)));
}

// How often the simulated headset received the command `word`.
inline std::size_t count_word(const sim::SimHeadset& sim, std::uint16_t word) {
  std::size_t n = 0;
  for (auto w : sim.received_words()) n += w == word;
  return n;
}

inline SessionRequest user_request(std::uint16_t word, std::vector<std::uint8_t> payload = {}, std::uint8_t klass = 7) {
  SessionRequest r;
  r.payload = std::move(payload);
  r.key = make_request_key(protocol::kVendorGaia, word);
  r.coalesce_class = static_cast<CoalesceClass>(klass);
  r.origin = RequestOrigin::User;
  return r;
}

}  // namespace tamri::session::test
