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
// Stops a loaded track, then deletes the files on the blocking pool.
boost::asio::awaitable<expected<void, api::CommandError>> delete_downloads(std::shared_ptr<api::EventEmitter> events,
                                                                          std::shared_ptr<Soundscapes> state);

}  // namespace tamri::soundscape
