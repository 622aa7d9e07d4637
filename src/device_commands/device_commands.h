// The headset feature commands: each reads or changes one setting of the connected
// headset through the current session and answers null or a CommandError; the new
// state reaches the page as "device://update", never in the answer. Only
// get_device_snapshot answers with data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/command_error.h"
#include "api/dispatcher.h"
#include "core/expected.h"
#include "json/json.h"
#include "protocol/device_state.h"
#include "session/manager.h"

namespace tamri::device_commands {

using Answer = expected<void, api::CommandError>;
using Awaitable = boost::asio::awaitable<Answer>;

// The `mode` argument: only the exact texts "anc", "transparency" and "off".
struct AncModeArg {
  protocol::AncMode mode = protocol::AncMode::Off;
};
// The `source` argument of auracast_join: the six fields, object or array form.
struct SourceArg {
  protocol::AuracastSource source;
};
// A broadcast code as the page sends it. A refusal of a mistyped value names only its
// JSON type, so a code never shows in an error text.
struct CodeArg {
  std::string text;
};

boost::asio::awaitable<expected<json::OrderedValue, api::CommandError>> get_device_snapshot(
    session::SessionManager& sessions);
Awaitable set_live_polling(session::SessionManager& sessions, bool enabled);
Awaitable refresh_device(session::SessionManager& sessions);

Awaitable anc_set_mode(session::SessionManager& sessions, protocol::AncMode mode);
Awaitable anc_set_transparency_step(session::SessionManager& sessions, json::Value step);

Awaitable eq_select_set(session::SessionManager& sessions, json::Value set);
Awaitable eq_set_custom_enabled(session::SessionManager& sessions, bool enabled);
Awaitable eq_set_band_gain(session::SessionManager& sessions, json::Value band, json::Value gain_db);
Awaitable eq_set_gains(session::SessionManager& sessions, std::vector<json::Value> gains);

Awaitable multipoint_set(session::SessionManager& sessions, bool enabled);
Awaitable prompt_volume_set(session::SessionManager& sessions, json::Value volume_db, bool preview);

Awaitable auracast_scan_start(session::SessionManager& sessions);
Awaitable auracast_scan_stop(session::SessionManager& sessions);
Awaitable auracast_join(session::SessionManager& sessions, protocol::AuracastSource source,
                        std::optional<std::string> code);
Awaitable auracast_set_code(session::SessionManager& sessions, std::string code);
Awaitable auracast_leave(session::SessionManager& sessions);

Awaitable device_name_set_prefix(session::SessionManager& sessions, std::string prefix);
Awaitable device_reset_pairings(session::SessionManager& sessions);
Awaitable device_factory_reset(session::SessionManager& sessions);

// Registers the 19 commands, each a task taking the managed state "sessions".
void register_device_commands(api::Dispatcher& dispatcher);

}  // namespace tamri::device_commands

namespace tamri::json {
template <>
struct Reader<device_commands::AncModeArg> {
  static expected<device_commands::AncModeArg, Error> read(const Value& value);
};
template <>
struct Reader<device_commands::SourceArg> {
  static expected<device_commands::SourceArg, Error> read(const Value& value);
};
template <>
struct Reader<device_commands::CodeArg> {
  static expected<device_commands::CodeArg, Error> read(const Value& value);
};
}  // namespace tamri::json
