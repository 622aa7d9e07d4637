// The soundscape commands of the page, added to the command table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/command_error.h"
#include "api/dispatcher.h"
#include "json/json.h"

namespace tamri::soundscape {

class Soundscapes;

void register_soundscape_commands(api::Dispatcher& dispatcher);

// The command bodies, also for tests.
json::OrderedValue list_soundscapes(Soundscapes& state);
boost::asio::awaitable<json::OrderedValue> soundscape_artwork(Soundscapes& state, std::string id);
expected<void, api::CommandError> delete_downloads(api::App& app, Soundscapes& state);

}  // namespace tamri::soundscape
