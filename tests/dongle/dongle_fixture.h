// Shared pieces of the dongle tests: a runtime, a simulated bus with one dongle, the
// HID backend over it, and a capturing log sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "dongle/backend/backend.h"
#include "runtime/runtime.h"
#include "sim/sim_hid_bus.h"
#include "support/capture_sink.h"
#include "support/time_scale.h"

namespace tamri::dongle_test {
using namespace tamri::dongle;

using namespace std::chrono_literals;
using sim::NodeForm;
using test::scaled;

inline const char* form_name(NodeForm form) { return form == NodeForm::Shared ? "shared node" : "separate nodes"; }

inline std::shared_ptr<HidBackend> backend_on(const std::shared_ptr<sim::SimHidBus>& bus) {
  auto backend = HidBackend::create(
      [bus]() -> tamri::expected<std::unique_ptr<dongle_hid::RawHidContext>, std::string> { return bus->context(); });
  return backend ? *backend : nullptr;
}

inline dongle_protocol::DongleId default_id() {
  return dongle_protocol::DongleId{{0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
}

}  // namespace tamri::dongle_test
