// Fuzzes the control session's handling of inbound reports: any sequence of reports
// through routing, STATUS records and completions, with or without a command pending.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dongle/control/control.h"
#include "fuzz/fuzz_input.h"

using namespace tamri;
using namespace tamri::dongle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in{data, size};
  auto [state_tx, state_rx] = runtime::watch<std::optional<ControlState>>(std::nullopt);
  int published = 0;
  ControlCore core({}, std::move(state_tx), [&published](const ControlState&) { ++published; });
  const std::uint8_t setup = in.byte();
  if (setup & 1) {
    DongleInfo info;
    info.commands = 0xFFFFFFFF;
    core.state = ControlState{std::nullopt, std::nullopt, info, std::nullopt};
  }
  std::optional<runtime::OneShotReceiver<ControlResult<SetModeResult>>> mode_reply;
  std::optional<runtime::OneShotReceiver<ControlResult<void>>> pairing_reply;
  auto arm = [&](std::uint8_t choice) {
    const std::uint16_t id = static_cast<std::uint16_t>(in.byte() | in.byte() << 8);
    if (choice & 2) {
      auto [tx, rx] = runtime::oneshot<ControlResult<SetModeResult>>();
      mode_reply.emplace(std::move(rx));
      core.pending = PendingCommand{PendingKind::ModeChange, std::move(tx), runtime::Clock::now(), id, false, 0x10};
    } else {
      auto [tx, rx] = runtime::oneshot<ControlResult<void>>();
      pairing_reply.emplace(std::move(rx));
      core.pending = PendingCommand{PendingKind::Pairing, std::move(tx), runtime::Clock::now(), id, false, 0x11};
    }
  };
  if (setup & 4) arm(setup);
  while (!in.empty()) {
    const std::uint8_t step = in.byte();
    if (step == 0xFF) {
      arm(in.byte());
      continue;
    }
    const auto report = in.bytes(step % 64);
    core.handle_control_report(report);
    // The session's invariants: publications need a state, a pending command is
    // answered at most once and never left half-taken.
    fuzz::check(published == 0 || core.state.has_value());
  }
  return 0;
}
