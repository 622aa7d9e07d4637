// The "default_output" command: where the desktop's default audio output goes — the
// maker's dongle, a Bluetooth audio device (with its address), something else, or a
// place that cannot be told.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/dispatcher.h"
#include "core/expected.h"
#include "json/json.h"

namespace tamri::commands {

namespace output_route {
struct Bluetooth {
  std::string address;  // 12 lower-case hex digits
  friend bool operator==(const Bluetooth&, const Bluetooth&) = default;
};
struct Dongle {
  friend bool operator==(const Dongle&, const Dongle&) = default;
};
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace output_route

using OutputRoute = std::variant<output_route::Bluetooth, output_route::Dongle, output_route::Other, output_route::Unknown>;

inline constexpr std::uint16_t kDongleVendorId = 0x0A12;
inline constexpr std::uint16_t kDongleProductId = 0x4007;

// Classifies a hardware id. Pure.
OutputRoute default_output_route(std::string_view hardware_id, std::uint16_t vendor_id, std::uint16_t product_id);
json::OrderedValue serialize_output_route(const OutputRoute& route);
// "bluetooth", "dongle", "other", "unknown"
std::string_view output_route_name(const OutputRoute& route);

// Where the hardware id comes from (the sound server in the program).
using HardwareIdReader = std::function<expected<std::string, std::string>()>;

// Blocking: reads the id and classifies it; Unknown when it cannot be read.
OutputRoute query_default_output(const HardwareIdReader& read);

// The command: the query on the blocking pool, then the route's JSON answer; never fails.
boost::asio::awaitable<json::OrderedValue> default_output(HardwareIdReader read);

// Registers "default_output" (a coroutine command).
void register_default_output_command(api::Dispatcher& dispatcher, HardwareIdReader read);

}  // namespace tamri::commands
