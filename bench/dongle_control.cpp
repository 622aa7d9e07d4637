// A control request's round trip through the link pump and the control session,
// against the in-process simulated dongle.
#include <benchmark/benchmark.h>

#include <thread>

#include "dongle/backend/backend.h"
#include "dongle/control/control.h"
#include "runtime/runtime.h"
#include "sim/sim_hid_bus.h"

namespace {

using namespace tamri;

void BM_ControlRequestRoundTrip(benchmark::State& state) {
  runtime::Runtime rt;
  auto bus = sim::SimHidBus::create();
  auto dongle = sim::SimDongle::create();
  // The argument picks the node form, 0 for Separate and 1 for Shared; plugging in comes before
  // the open below, which looks for this dongle.
  bus->plug(dongle, state.range(0) ? sim::NodeForm::Shared : sim::NodeForm::Separate);
  auto backend = dongle::HidBackend::create(
      [bus]() -> tamri::expected<std::unique_ptr<dongle_hid::RawHidContext>, std::string> { return bus->context(); });
  auto link = (*backend)->open_hid_path(dongle_protocol::DongleId{{0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}},
                                        dongle::LinkKind::Control);
  // Atomic because the state callback may set it from a runtime thread while this one spins. The
  // first state reported, whatever it holds, ends the wait, keeping session start-up out of the
  // timed loop.
  std::atomic<bool> ready{false};
  auto session = dongle::start_control_session(std::move(*link), {}, [&](const dongle::ControlState&) { ready = true; },
                                               rt.executor());
  while (!ready) std::this_thread::yield();
  for (auto _ : state) {
    // Blocking here keeps one request in flight at a time, so the time includes the hand-over to
    // the runtime and back.
    auto peer = rt.block_on((*session)->read_peer());
    if (!peer || !*peer) state.SkipWithError("GET_PEER failed");
  }
  // Closing needs the runtime still running, and comes before `ready`, which the callback holds by
  // reference, goes out of scope.
  rt.block_on((*session)->close());
}
BENCHMARK(BM_ControlRequestRoundTrip)->Arg(0)->Arg(1)->ArgName("shared")->Unit(benchmark::kMicrosecond);

}  // namespace
