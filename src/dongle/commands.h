// The page's dongle commands: the list of attached dongles, and the mode, pairing and
// microphone-mute changes through a dongle's control session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/dispatcher.h"
#include "dongle/service.h"

namespace tamri::dongle {

// How a refused `device_id` shows in the refusal's detail: in debug notation, so that
// what cannot be printed in it (a zero-width space after an address) shows, or as given
// (the update's start says it so).
enum class GivenText : bool { Quoted, AsGiven };

// A dongle command's `device_id`, the bare address text. Refused under `command`'s name:
// "invalid_argument" with "device_id: " and the received text as `shown` says.
expected<dongle_protocol::DongleId, api::CommandError> parse_device_id(std::string_view command,
                                                                       std::string_view text,
                                                                       GivenText shown = GivenText::Quoted);

json::OrderedValue list_dongles(DongleService& service);
boost::asio::awaitable<expected<json::OrderedValue, api::CommandError>> dongle_set_mode(
    DongleService& service, std::string device_id, std::string mode, std::optional<std::string> transport);
boost::asio::awaitable<expected<void, api::CommandError>> dongle_start_pairing(DongleService& service,
                                                                                std::string device_id);
boost::asio::awaitable<expected<json::OrderedValue, api::CommandError>> dongle_set_local_mic_mute(
    DongleService& service, std::string device_id, bool enabled);

// Reads the version, decides on the manifest, keeps the plan; answers the check's JSON.
boost::asio::awaitable<expected<json::OrderedValue, api::CommandError>> dongle_check_firmware(
    std::shared_ptr<DongleService> service, std::string device_id);

// Registers the dongle commands with the service under the context key "service".
void register_dongle_commands(api::Dispatcher& dispatcher);

}  // namespace tamri::dongle
