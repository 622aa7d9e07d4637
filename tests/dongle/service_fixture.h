// The dongle service over the simulated bus with scaled periods, a recording event sink
// and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.h"
#include "dongle/dongle_fixture.h"
#include "dongle/service.h"
#include "dongle/tunnels.h"
#include "support/capture_sink.h"

namespace tamri::dongle_test {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingSink final : public EventSink {
 public:
  expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload)});
    return {};
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// The watcher's periods shortened; the limits an answer must beat far above the simulated
// dongle's answer times (a test whose outcome is one of them running out shortens it).
inline DongleServiceOptions scaled_options() {
  DongleServiceOptions options;
  options.timings.reply = scaled(5s);
  options.timings.mode_completion = scaled(5s);
  options.timings.pairing_completion = scaled(5s);
  options.timings.mute_set_reply = scaled(5s);
  options.pass_spacing = scaled(20ms);
  // A pass soon after a restart must find it too early on a busy machine as well.
  options.restart_spacing = scaled(1s);
  options.version_wait = scaled(5s);
  return options;
}

// The id the default simulated serial "0123456789AB" gives.
// A tunnel that only holds its link open: for fakes that read nothing through it.
inline std::shared_ptr<TunnelChannel> holding_tunnel(std::unique_ptr<RoutedLink> link) {
  struct Held : TunnelChannel {
    std::unique_ptr<RoutedLink> link;
  };
  auto held = std::make_shared<Held>();
  held->link = std::move(link);
  return held;
}

inline std::string default_text() { return format_bt_address(default_id()); }

class ServiceTest : public ::testing::Test {
 protected:
  void make_service(DongleServiceOptions options = scaled_options()) {
    bus = sim::SimHidBus::create();
    DongleSetupParts parts;
    parts.hid_contexts = [bus = bus]() -> expected<std::unique_ptr<dongle_hid::RawHidContext>, std::string> {
      return bus->context();
    };
    parts.events = sink;
    parts.package_version = "1.0.0";
    parts.load_firmware_public_key = [key = firmware_key] {
      if (!key) return expected<FirmwarePublicKey, std::string>(unexpected(std::string("no key")));
      return expected<FirmwarePublicKey, std::string>(*key);
    };
    parts.build_firmware_http_client = [bucket = bucket](std::string_view) {
      return expected<std::shared_ptr<BucketSource>, std::string>(bucket);
    };
    parts.resource_folder = resource_folder;
    parts.options = std::move(options);
    service = setup_dongle(std::move(parts));
  }

  // The firmware sources the next make_service() gives the service.
  std::optional<FirmwarePublicKey> firmware_key;
  std::shared_ptr<BucketSource> bucket = std::make_shared<OfflineBucket>("unused");
  std::optional<std::filesystem::path> resource_folder;

  void plug(NodeForm form = NodeForm::Separate) {
    dongle = sim::SimDongle::create();
    bus->plug(dongle, form);
  }

  void pass() { ASSERT_TRUE(rt.block_on(watcher_pass(service))); }

  template <class P>
  bool wait_until(P predicate, std::chrono::milliseconds limit = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + scaled(limit);
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  bool has_event(const std::string& name) const {
    for (const auto& e : sink->events())
      if (e.name == name) return true;
    return false;
  }

  std::size_t count_logs(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.message == message;
    return n;
  }

  void TearDown() override {
    if (service) {
      // Every control session these tests open is the default dongle's.
      if (service->state().control(default_id())) rt.block_on(close_control_session(service, default_id()));
    }
    // The dongle reads every report with its own decoder; the program's must all fit.
    if (dongle) {
      EXPECT_EQ(dongle->refusals(), std::vector<sim::Refusal>{}) << "reports the dongle did not take";
    }
  }

  test::ScopedCapture logs;
  runtime::Runtime rt;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<sim::SimHidBus> bus;
  std::shared_ptr<sim::SimDongle> dongle;
  std::shared_ptr<DongleService> service;
};

// The task's value once it ran to its end on `rt` (a failed test if it was cut short).
template <class T>
T run(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto result = rt.block_on(std::move(task));
  if (!result) {
    ADD_FAILURE() << "task ended without a value: " << result.error().detail;
    std::abort();
  }
  return std::move(*result);
}

}  // namespace tamri::dongle_test
