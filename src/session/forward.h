// The state forwarder: turns a session's status watch, session-info watch and update
// broadcast into the page's events "session://status", "device://snapshot" and
// "device://update".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/task.h"
#include "session/event_sink.h"
#include "session/manager.h"
#include "session/session_status.h"

namespace tamri::session {

inline constexpr const char* kStatusEvent = "session://status";
inline constexpr const char* kSnapshotEvent = "device://snapshot";
inline constexpr const char* kUpdateEvent = "device://update";

// The SessionStatus payload text.
std::string session_status_text(std::uint64_t session_id, const std::string& device_id, const SessionState& state);

// Emits "session://status" (the connect command announces Connecting this way).
void emit_session_status(EventSink& sink, std::uint64_t session_id, const std::string& device_id,
                         const SessionState& state);

// Subscribes to the session's state now and forwards it until the session ends.
runtime::TaskHandle<void> spawn_state_forwarder(const runtime::Executor& executor, std::shared_ptr<EventSink> sink,
                                                const SessionHandle& handle);

}  // namespace tamri::session
