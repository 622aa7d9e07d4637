// The time-outs and limits of one session, chosen once at connect from the route.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamri::session {

struct SessionOptions {
  using Duration = std::chrono::milliseconds;

  Duration request_timeout = std::chrono::seconds(10);
  Duration legacy_probe_timeout = std::chrono::seconds(3);
  Duration probe_timeout = std::chrono::seconds(5);
  Duration write_timeout = std::chrono::seconds(5);
  Duration disconnect_timeout = std::chrono::seconds(2);
  Duration battery_poll_interval = std::chrono::seconds(60);
  Duration live_poll_interval = std::chrono::seconds(3);
  Duration reconnect_budget = std::chrono::seconds(15);
  Duration reconnect_pause = std::chrono::seconds(2);
  Duration lease_drain_timeout = std::chrono::seconds(2);
  Duration post_reboot_wait = std::chrono::seconds(10);
  Duration post_reboot_window = std::chrono::seconds(240);
  Duration post_reboot_retry_pause = std::chrono::seconds(3);
  Duration drop_window = std::chrono::seconds(60);
  // A drop this soon after the headset acknowledged a factory or settings reset is the
  // reset itself: the session closes instead of reconnecting.
  Duration reset_drop_window = std::chrono::seconds(3);
  std::size_t max_in_flight = 4;  // 0 acts as 1
  std::size_t max_drops = 4;
  std::uint32_t reconnect_attempts = 3;
  bool request_protocol_v4 = false;
  bool via_dongle = false;

  bool operator==(const SessionOptions&) const = default;
};

// The defaults, or the dongle route's longer limits when the device id is exactly
// "dongle:" followed by a six-part Bluetooth address.
SessionOptions session_options_for_route(std::string_view device_id);

}  // namespace tamri::session
