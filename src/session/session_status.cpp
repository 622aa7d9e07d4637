// Session state texts and the status record's JSON.
#include "session/session_status.h"

#include <array>

#include <fmt/format.h>

namespace tamri::session {

namespace {

// Gives a session state its page text, its log form and its place in the status JSON. Both tables
// are indexed by the state's kind, so their entries must follow the order of SessionState::Kind
// and change together. Lost is the one kind that adds its reason and whether it was expected.
constexpr std::array<std::string_view, 7> kTexts = {"connecting", "handshaking", "ready", "leased",
                                                    "reconnecting", "lost",      "closed"};
constexpr std::array<std::string_view, 7> kNames = {"Connecting", "Handshaking", "Ready", "Leased",
                                                    "Reconnecting", "Lost",      "Closed"};

}  // namespace

std::string_view state_text(const SessionState& state) { return kTexts[static_cast<std::size_t>(state.kind)]; }

std::string debug_text(const SessionState& state) {
  std::string out(kNames[static_cast<std::size_t>(state.kind)]);
  if (state.kind == SessionState::Kind::Lost) {
    // The reason in its quoted, escaped form.
    out += fmt::format(" {{ reason: {}, expected: {} }}", nlohmann::json(state.reason).dump(), state.expected);
  }
  return out;
}

nlohmann::ordered_json session_status_json(const SessionStatus& status) {
  nlohmann::ordered_json j = {
      {"sessionId", status.session_id}, {"deviceId", status.device_id}, {"state", state_text(status.state)}};
  // Other states leave both keys out rather than writing null.
  if (status.state.kind == SessionState::Kind::Lost) {
    j["reason"] = status.state.reason;
    j["expected"] = status.state.expected;
  }
  return j;
}

}  // namespace tamri::session
