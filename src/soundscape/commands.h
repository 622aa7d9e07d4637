// The soundscape commands of the page, added to the command table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/command_error.h"
#include "api/dispatcher.h"
#include "api/events.h"
#include "json/json.h"

namespace tamri::soundscape {

class Soundscapes;

void register_soundscape_commands(api::Dispatcher& dispatcher);

// The command bodies, also for tests.
json::OrderedValue list_soundscapes(Soundscapes& state);
boost::asio::awaitable<json::OrderedValue> soundscape_artwork(Soundscapes& state, std::string id);
// "soundscape_delete_downloads": stops a loaded track, then deletes the files, waiting
// between the tries of a file that stays.
expected<void, api::CommandError> delete_downloads(api::EventEmitter& events, Soundscapes& state);

}  // namespace tamri::soundscape
