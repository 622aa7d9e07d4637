// Fuzzes a whole control session against a scripted dongle: the input scripts what the
// dongle's control collection delivers after each request (raw reports, answers to that
// request with any status and payload, events of any opcode), what the user asks for
// meanwhile, and when the dongle is pulled out. The session must start, serve what it is
// asked and end without fault.
//
// The fuzzer does the link pump's work itself, through the link, on the runtime thread
// the session runs on: no thread per input. Every wait of the session is zero, so a
// silent dongle times out at once and a command left pending runs into its deadline at
// once: no input waits in real time. An input asks for a few commands and the dongle says
// a few things at a time: longer runs of the same add little, and each step costs the
// sanitizers many allocations.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dongle/control/control.h"
#include "fuzz/fuzz_input.h"
#include "runtime/runtime.h"
#include "runtime/thread.h"

using namespace tamri;
using namespace tamri::dongle;

namespace {

// The dongle's control collection: each read takes the next step of the script (a
// silence, a raw report, or an answer to the last request written); past the script's
// end the dongle is gone.
class ScriptedDevice final : public dongle_hid::RawHidDevice {
 public:
  explicit ScriptedDevice(fuzz::Reader& in) : in_(in) {}

  tamri::expected<std::size_t, dongle_hid::LinkError> write(std::span<const std::uint8_t> report) override {
    if (in_.empty()) return tamri::unexpected(dongle_hid::LinkError::disconnected());
    if (report.size() >= 8) {
      last_opcode_ = report[3];
      last_id_ = static_cast<std::uint16_t>(report[4] | report[5] << 8);
    }
    return report.size();
  }

  tamri::expected<std::size_t, dongle_hid::LinkError> read_timeout(std::span<std::uint8_t> buffer, int) override {
    if (in_.empty()) return tamri::unexpected(dongle_hid::LinkError::disconnected());
    const std::uint8_t step = in_.byte();
    std::vector<std::uint8_t> report;
    switch (step % 4) {
      case 0: return std::size_t{0};
      case 1: report = in_.bytes(in_.byte() % 64); break;
      default: {
        // An answer to the last request: response or event, any status and payload.
        const std::uint8_t kind = step % 4 == 2 ? 2 : 3;
        const auto payload = in_.bytes(in_.byte() % 56);
        report = {0x22, 2, kind, kind == 2 ? last_opcode_ : in_.byte(), static_cast<std::uint8_t>(last_id_),
                  static_cast<std::uint8_t>(last_id_ >> 8), in_.byte(), static_cast<std::uint8_t>(payload.size())};
        report.insert(report.end(), payload.begin(), payload.end());
        report.resize(63);
      }
    }
    const std::size_t n = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), n, buffer.begin());
    return n;
  }

  tamri::expected<std::size_t, dongle_hid::LinkError> send_feature_report(std::span<const std::uint8_t> r) override {
    return r.size();
  }
  std::optional<std::vector<std::uint8_t>> report_descriptor() override { return std::nullopt; }

 private:
  fuzz::Reader& in_;
  std::uint8_t last_opcode_ = 0;
  std::uint16_t last_id_ = 0;
};

// The link pump's work, done on the session's own thread: each write goes out through the
// link, and what the dongle then has to say is read back without waiting.
struct ScriptedPump {
  dongle_hid::HidLink link;
  runtime::Sender<dongle_hid::PumpItem> reports;
  bool gone = false;

  // Up to eight reports, until the dongle is silent; its loss ends the pump.
  void read_back() {
    for (int n = 0; n < 8 && !gone; ++n) {
      auto read = link.read_link_report(dongle_hid::Wait::zero());
      if (!read) {
        gone = true;
        (void)reports.try_send(dongle_hid::PumpItem(tamri::unexpected(read.error())));
        return;
      }
      if (!*read) return;
      (void)reports.try_send(dongle_hid::PumpItem(std::move(**read)));
    }
  }
};

boost::asio::awaitable<void> play_pump(runtime::Receiver<dongle_hid::WriteRequest> requests,
                                       std::shared_ptr<ScriptedPump> pump) {
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) co_return;  // the session's pump is gone
    if (pump->gone) {
      (void)request->reply.send(tamri::unexpected(dongle_hid::LinkError::disconnected()));
      continue;
    }
    (void)request->reply.send(pump->link.write_link_report(request->bytes));
    pump->read_back();
  }
}

boost::asio::awaitable<void> run_session(fuzz::Reader& in) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto [request_tx, request_rx] = runtime::unbounded_channel<dongle_hid::WriteRequest>();
  auto [report_tx, report_rx] = runtime::unbounded_channel<dongle_hid::PumpItem>();
  auto played = std::make_shared<ScriptedPump>(ScriptedPump{
      dongle_hid::HidLink(std::make_unique<ScriptedDevice>(in), dongle_hid::kControlInputId), std::move(report_tx)});
  auto pump_task = runtime::spawn(executor, play_pump(std::move(request_rx), played));
  dongle_hid::LinkPump pump(std::move(request_tx), std::make_shared<std::atomic<bool>>(false), runtime::Thread(),
                            std::move(report_rx));

  SessionTimings timings;
  timings.reply = std::chrono::steady_clock::duration::zero();
  timings.mode_completion = std::chrono::steady_clock::duration::zero();
  timings.pairing_completion = std::chrono::steady_clock::duration::zero();
  timings.mute_set_reply = std::chrono::steady_clock::duration::zero();
  auto session = start_control_session_on_pump(std::move(pump), timings, {}, executor);

  // What the user asks for, one at a time, until the script ends (the dongle then goes).
  for (int asked = 0; asked < 16 && !in.empty() && !session->ended(); ++asked) {
    const std::uint8_t ask = in.byte();
    switch (ask % 5) {
      case 0: {
        const auto mode = static_cast<DongleMode>((ask >> 3) % 3);
        std::optional<TransportPolicy> transport;
        if (ask & 0x80) transport = static_cast<TransportPolicy>(1 + (ask >> 5) % 3);
        (void)co_await session->set_mode(mode, transport);
        break;
      }
      case 1: (void)co_await session->start_pairing(); break;
      case 2: (void)co_await session->read_peer(); break;
      case 3: (void)co_await session->set_local_mic_mute((ask & 0x80) != 0); break;
      default:
        // The dongle speaks up on its own.
        played->read_back();
        break;
    }
  }
  co_await session->close();
  fuzz::check(session->ended());
  (void)co_await pump_task.join();
}

runtime::Runtime& fuzz_runtime() {
  static auto* rt = new runtime::Runtime();
  return *rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in{data, size};
  auto done = fuzz_runtime().block_on(run_session(in));
  fuzz::check(done.has_value());
  return 0;
}
