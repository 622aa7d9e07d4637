// Fuzzes a whole control session over a scripted link: the input scripts what the
// dongle's control collection delivers (raw reports, answers to the last request with
// any status and payload, silences) until the link is pulled out, and the session must
// start, serve a few commands and end without fault.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "dongle/control/control.h"
#include "fuzz/fuzz_input.h"
#include "runtime/runtime.h"

using namespace tamri;
using namespace tamri::dongle;

namespace {

class ScriptedDevice final : public dongle_hid::RawHidDevice {
 public:
  explicit ScriptedDevice(std::vector<std::uint8_t> script) : script_(std::move(script)) {}

  tamri::expected<std::size_t, dongle_hid::LinkError> write(std::span<const std::uint8_t> report) override {
    std::lock_guard lock(mutex_);
    if (report.size() >= 8) {
      last_opcode_ = report[3];
      last_id_ = static_cast<std::uint16_t>(report[4] | report[5] << 8);
    }
    return report.size();
  }

  tamri::expected<std::size_t, dongle_hid::LinkError> read_timeout(std::span<std::uint8_t> buffer, int) override {
    std::lock_guard lock(mutex_);
    fuzz::Reader in{script_.data(), script_.size(), at_};
    if (in.empty()) return tamri::unexpected(dongle_hid::LinkError::disconnected());
    const std::uint8_t step = in.byte();
    std::vector<std::uint8_t> report;
    switch (step % 4) {
      case 0: return std::size_t{0};
      case 1: report = in.bytes(in.byte() % 64); break;
      default: {
        // An answer to the last request: response or event, any status and payload.
        const std::uint8_t kind = step % 4 == 2 ? 2 : 3;
        const auto payload = in.bytes(in.byte() % 56);
        report = {0x22, 2, kind, kind == 2 ? last_opcode_ : in.byte(), static_cast<std::uint8_t>(last_id_),
                  static_cast<std::uint8_t>(last_id_ >> 8), in.byte(), static_cast<std::uint8_t>(payload.size())};
        report.insert(report.end(), payload.begin(), payload.end());
        report.resize(63);
      }
    }
    at_ = in.at;
    const std::size_t n = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), n, buffer.begin());
    return n;
  }

  tamri::expected<std::size_t, dongle_hid::LinkError> send_feature_report(std::span<const std::uint8_t> r) override {
    return r.size();
  }
  std::optional<std::vector<std::uint8_t>> report_descriptor() override { return std::nullopt; }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> script_;
  std::size_t at_ = 0;
  std::uint8_t last_opcode_ = 0;
  std::uint16_t last_id_ = 0;
};

runtime::Runtime& fuzz_runtime() {
  static auto* rt = new runtime::Runtime();
  return *rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SessionTimings timings;
  timings.reply = std::chrono::milliseconds(2);
  timings.mode_completion = std::chrono::milliseconds(3);
  timings.pairing_completion = std::chrono::milliseconds(3);
  timings.mute_set_reply = std::chrono::milliseconds(2);
  timings.pump.read_wait = std::chrono::milliseconds(0);
  auto device = std::make_unique<ScriptedDevice>(std::vector<std::uint8_t>(data, data + size));
  dongle_hid::HidLink link(std::move(device), dongle_hid::kControlInputId);
  auto& rt = fuzz_runtime();
  auto session = start_control_session(std::move(link), timings, {}, rt.executor());
  fuzz::check(session.has_value());
  auto s = *session;
  (void)rt.block_on([s]() -> boost::asio::awaitable<void> {
    (void)co_await s->set_mode(DongleMode::Gaming, TransportPolicy::Le);
    (void)co_await s->start_pairing();
    (void)co_await s->read_peer();
    (void)co_await s->set_local_mic_mute(true);
    co_await s->close();
  }());
  fuzz::check(s->ended());
  return 0;
}
