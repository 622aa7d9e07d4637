// The GAIA handshake: the fixed sequence of requests with which a session gets to know
// a freshly attached headset before it is ready. Every request goes through a session
// client like any other; the actor decodes the replies into the device state, which
// the handshake reads back from the client's device-state watch.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "session/client.h"

namespace tamri::session {

boost::asio::awaitable<Outcome> run_handshake(SessionOptions options, SessionClient client);

// What runs the handshake of each newly attached link: run_handshake, unless a test puts
// another in its place.
using HandshakeRunner = std::function<boost::asio::awaitable<Outcome>(SessionOptions, SessionClient)>;

// One handshake request; a tolerated failure is logged and counts as success.
boost::asio::awaitable<Outcome> handshake_step(SessionClient& client, Bytes payload, std::uint32_t key,
                                               std::string_view label);
// The failure classes as a function: fatal kinds pass through, the rest are logged.
RequestAnswer log_handshake_step_failed(RequestAnswer answer, std::string_view label);

// Application version, serial number, variant, batteries, name; answers whether the
// firmware gate blocks the headset.
boost::asio::awaitable<tamri::expected<bool, SessionError>> read_device_identity(SessionClient& client);
boost::asio::awaitable<Outcome> read_feature_state(SessionClient& client);
boost::asio::awaitable<Outcome> read_leakthrough_config(SessionClient& client);

}  // namespace tamri::session
