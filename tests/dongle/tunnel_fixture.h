// The tunnel tests' fixture: a simulated dongle on the fake HID bus with a simulated
// headset behind its tunnel, scaled tunnel timings, and a runtime (destroyed first).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <type_traits>

#include "dongle/dongle_fixture.h"
#include "dongle/tunnel/tunnel.h"
#include "dongle/tunnel_stream/stream.h"
#include "protocol/frame.h"
#include "runtime/runtime.h"
#include "sim/sim_headset.h"
#include "support/capture_sink.h"

namespace tamri::transport {
inline void PrintTo(const TransportError& error, std::ostream* os) { *os << transport_error_text(error); }
}  // namespace tamri::transport

namespace tamri::dongle_test {

using namespace tamri::dongle::tunnel;
using boost::asio::awaitable;
using sim::Bytes;
namespace dp = dongle_protocol;

// The heartbeat's and the batch STATUS's periods shortened; the limits an answer must beat
// far above the simulated dongle's answer times (a test whose outcome is one of them
// running out shortens it).
inline TunnelOptions scaled_tunnel_options() {
  TunnelOptions o;
  o.ctrl_reply = scaled(5s);
  o.close_write = scaled(5s);
  o.link_up = scaled(5s);
  o.heartbeat = scaled(40ms);
  o.plain_receipt = scaled(5s);
  o.begin_completion = scaled(5s);
  o.cancel_drain = scaled(5s);
  o.status_wait = scaled(60ms);
  o.deadline_margin = scaled(5s);
  return dongle::tunnel_stream::with_stream_mode(o);
}

inline const dongle_protocol::DongleId kHeadset{{0xAA, 0xBB, 0xCC, 0x11, 0x22, 0x33}};

class TunnelFixture : public ::testing::Test {
 protected:
  TunnelFixture() {
    bus->plug(dongle, NodeForm::Separate);
    backend = backend_on(bus);
    headset = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
    dongle->tunnel().attach_headset(headset, rt.executor());
    logging::replace_sink_for_tests(logs);
  }
  ~TunnelFixture() override {
    rt.stop();
    logging::replace_sink_for_tests(nullptr);
  }

  sim::SimTunnel& sim() { return dongle->tunnel(); }

  std::unique_ptr<RoutedLink> open_route() {
    auto link = backend->open_hid_path(default_id(), LinkKind::Tunnel);
    EXPECT_TRUE(link);
    return std::make_unique<RoutedLink>(std::move(*link), routes, default_id());
  }

  std::shared_ptr<DongleTunnel> start() {
    auto started = start_tunnel_link(rt.executor(), open_route(), options);
    EXPECT_TRUE(started);
    return started ? *started : nullptr;
  }

  // A tunnel that stays open across the sessions the test opens and closes on it, as an
  // upgrade lease keeps one (without it the last session's close shuts the tunnel down).
  std::shared_ptr<DongleTunnel> start_kept() {
    auto tunnel = start();
    if (tunnel) tunnel->add_user();
    return tunnel;
  }

  RouteOpener opener() {
    return [this](const dongle_protocol::DongleId& id) -> expected<std::unique_ptr<RoutedLink>, RouteOpenError> {
      ++route_opens;
      if (refuse_route) return unexpected(RouteOpenError{false, "dongle update running"});
      auto link = backend->open_hid_path(id, LinkKind::Tunnel);
      if (!link) return unexpected(RouteOpenError{true, {}});
      return std::make_unique<RoutedLink>(std::move(*link), routes, id);
    };
  }
  PeerQuery peer_query() {
    return [this](dongle_protocol::DongleId) -> awaitable<expected<dongle_protocol::DongleId, TransportError>> {
      ++peer_queries;
      co_return kHeadset;
    };
  }

  template <class T>
  T run(awaitable<T> task) {
    auto r = rt.block_on(std::move(task));
    if constexpr (std::is_void_v<T>) {
      EXPECT_TRUE(r) << "the task died";
    } else {
      if (!r) {
        ADD_FAILURE() << "task ended without a value: " << r.error().detail;
        std::abort();
      }
      return std::move(*r);
    }
  }

  template <class P>
  bool wait_until(P predicate, std::chrono::milliseconds limit = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + scaled(limit);
    while (!predicate()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  bool logged(std::string_view message) const {
    for (const auto& r : logs->records())
      if (r.message == message) return true;
    return false;
  }
  std::string log_field(std::string_view message, std::string_view name) const {
    for (const auto& r : logs->records())
      if (r.message == message) return r.field(name);
    return {};
  }

  // A GAIA frame of vendor 0x001D.
  static Bytes gaia_frame(std::uint16_t word, Bytes payload = {}) {
    auto frame = protocol::encode_frame_v1(sim::gaia(word, std::move(payload)), false);
    return frame ? *frame : Bytes{};
  }

  std::shared_ptr<sim::SimHidBus> bus = sim::SimHidBus::create();
  std::shared_ptr<sim::SimDongle> dongle = sim::SimDongle::create();
  std::shared_ptr<HidBackend> backend;
  std::shared_ptr<RouteCounts> routes = std::make_shared<RouteCounts>();
  std::shared_ptr<test::CaptureSink> logs = std::make_shared<test::CaptureSink>();
  TunnelOptions options = scaled_tunnel_options();
  std::atomic<int> route_opens{0}, peer_queries{0};
  bool refuse_route = false;
  std::shared_ptr<sim::SimHeadset> headset;
  runtime::Runtime rt;
};

}  // namespace tamri::dongle_test
