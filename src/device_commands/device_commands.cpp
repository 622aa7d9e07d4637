/*
 * Carries out the headset commands: it checks arguments, finds the current session's client and
 * sends requests or reads state through the session layer. Commands that depend on a headset
 * feature take their row from kGatedCommands and run their body inside with_gate, which supplies
 * the client and the session record; the others look up the client or the state themselves. Number
 * arguments are checked before the session is looked up, while limits that depend on the headset
 * are checked after the gate, against the record it returned. Session outcomes become answers
 * through answer and refuse. register_device_commands ties the command names to these functions,
 * and the JSON readers at the end decode the mode, source and code arguments.
 */
#include "device_commands/device_commands.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "api/argument_checks.h"
#include "core/expected.h"
#include "logging/log.h"
#include "protocol/auracast_source_json.h"
#include "protocol/encoders.h"
#include "protocol/features.h"
#include "protocol/gaia.h"
#include "protocol/headset_model.h"
#include "session/client.h"
#include "session/handshake.h"
#include "session/session_info.h"

namespace tamri::device_commands {

namespace {

constexpr const char* kLogTarget = "tamri_app_lib::device_commands";

using session::Outcome;
using session::SessionClient;
using session::SessionError;
using session::SessionInfoPtr;
namespace feature = protocol::feature;

// The current session's client, or "not_connected" with no detail.
boost::asio::awaitable<expected<SessionClient, api::CommandError>> current_session_client(
    session::SessionManager& sessions, std::string_view command) {
  auto client = co_await sessions.session_client();
  if (!client) co_return unexpected(api::log_command_failure(command, "not_connected"));
  co_return std::move(*client);
}

// The one conversion from a session outcome to a command's answer; refuse wraps a bare error as a
// failed outcome and takes the same path.
Answer answer(std::string_view command, Outcome outcome) {
  return api::device_command_result(command, std::move(outcome));
}
Answer refuse(std::string_view command, SessionError error) { return answer(command, unexpected(std::move(error))); }
// The same, for a body that has nothing to wait for.
boost::asio::awaitable<Answer> refused(std::string_view command, SessionError error) {
  // Being a coroutine gives a refusal the same return type as send, so a body that is a plain
  // lambda can return either one. The error is taken by value and so lives in this coroutine's
  // frame until it is awaited.
  co_return refuse(command, std::move(error));
}

// The commands that talk to the headset, each with the feature gate it passes: the
// feature and the least version it needs. `note` is logged once the session is found,
// before the gate.
struct GatedCommand {
  // Has to equal the name passed to gated; the same text is the command name given to answer and
  // refuse.
  std::string_view command;
  std::uint8_t feature = 0;
  std::uint8_t min_version = 0;
  // Left empty, nothing is logged; only the two resets set it.
  std::string_view note = {};
};

// The version is a lower bound for one feature, so commands of the same feature can differ: the
// auracast commands ask for version 2 of kTamri, the name prefix and the resets for version 3.
// Commands without a row, such as eq_select_set and refresh_device, do not pass through with_gate.
constexpr GatedCommand kGatedCommands[] = {
    {"anc_set_mode", feature::kAudioCuration, 1},
    {"anc_set_transparency_step", feature::kAudioCuration, 1},
    {"eq_set_band_gain", feature::kMusicProcessing, 1},
    {"eq_set_gains", feature::kMusicProcessing, 1},
    {"multipoint_set", feature::kHandsetService, 1},
    {"prompt_volume_set", feature::kTamri, 1},
    {"auracast_scan_start", feature::kTamri, 2},
    {"auracast_scan_stop", feature::kTamri, 2},
    {"auracast_join", feature::kTamri, 2},
    {"auracast_set_code", feature::kTamri, 2},
    {"auracast_leave", feature::kTamri, 2},
    {"device_name_set_prefix", feature::kTamri, 3},
    {"device_reset_pairings", feature::kTamri, 3, "user requested reset pairings"},
    {"device_factory_reset", feature::kTamri, 3, "user requested factory reset"},
};

// Runs at compile time. A name without a row reaches the throw, which is not allowed in a constant
// expression, so a misspelled command stops the build instead of failing at run time. The result
// refers into the static table and stays valid however long a command is suspended.
consteval const GatedCommand& gated(std::string_view command) {
  for (const auto& row : kGatedCommands)
    if (row.command == command) return row;
  throw "no such gated command";
}

// The prologue every gated command shares, after its own argument checks: the current
// session's client ("not_connected" with no detail when there is none), the note, then
// the gate. `body(client, info)` does the rest with the record the gate returned.
template <class Body>
boost::asio::awaitable<Answer> with_gate(session::SessionManager& sessions, const GatedCommand& row, Body body) {
  auto client = TAMRI_CO_TRY(co_await current_session_client(sessions, row.command));
  // A request that the gate then turns down still leaves this line in the log; one made without a
  // session does not.
  if (!row.note.empty()) TLOG_INFO(row.note);
  auto gate = session::session_with_feature(client, row.feature, row.min_version);
  if (!gate) co_return refuse(row.command, gate.error());
  // The body is awaited here and not handed back, because it uses client by reference and its
  // captures live in the body object; both belong to this coroutine's frame. Returning the
  // awaitable unawaited would leave it with dangling references.
  co_return co_await body(client, std::move(*gate));
}

// Sends one request and answers with its outcome.
boost::asio::awaitable<Answer> send(SessionClient& client, std::string_view command, session::SessionRequest request) {
  // The client is only borrowed, so the result of send has to be awaited while the caller's client
  // is alive; bodies run by with_gate meet this.
  auto outcome = co_await session::request_ack(client, std::move(request));
  co_return answer(command, std::move(outcome));
}

// A gated command with one request and nothing read from the state.
boost::asio::awaitable<Answer> gated_request(session::SessionManager& sessions, const GatedCommand& row,
                                             protocol::GaiaPacket packet) {
  // Capturing the packet by reference works because this coroutine stays suspended, with the
  // packet in its frame, until with_gate is done. The packet is moved out, so the body can run
  // only once.
  co_return co_await with_gate(sessions, row, [&row, &packet](SessionClient& client, const SessionInfoPtr&) {
    return send(client, row.command, session::SessionRequest::user(std::move(packet)));
  });
}

// The session's recognised model, none for another.
std::optional<protocol::HeadsetModel> model_of(const protocol::SessionInfo& info) {
  // A session that reports no model and one whose model text is not recognised both end up as
  // none, and callers treat them alike.
  if (!info.model) return std::nullopt;
  return protocol::parse_headset_model(*info.model);
}

// False for an unknown model too, so a caller that must tell unknown from other models has to ask
// model_of first, as gain_range does.
bool is_qmx40(const protocol::SessionInfo& info) {
  const auto model = model_of(info);
  return model && protocol::headset_model_name(*model) == "QMX40";
}

// The gain range of the model; none for an unrecognised one (no clamping).
std::optional<std::pair<float, float>> gain_range(const protocol::SessionInfo& info) {
  // This test has to come first: is_qmx40 is also false for an unknown model, which would
  // otherwise get the range of -5 to 5. A gain of 4 becomes 3 on a QMX40, stays 4 on another
  // recognised model, and a gain of 9 passes unchanged on an unknown one.
  if (!model_of(info)) return std::nullopt;
  if (is_qmx40(info)) return std::make_pair(-5.0F, 3.0F);
  return std::make_pair(-5.0F, 5.0F);
}

// Pulls the gain to the nearer end and reports nothing, so the caller gets no sign that the value
// was changed. With a range of -5 to 3, -7 gives -5 and 3.5 gives 3, while -5 and 3 themselves
// pass.
float clamp_gain(float gain, const std::optional<std::pair<float, float>>& range) {
  if (!range) return gain;
  if (gain < range->first) return range->first;
  if (gain > range->second) return range->second;
  return gain;
}

// Shared by eq_select_set and eq_set_custom_enabled. It needs only a client; no feature gate is
// applied at this level, and the outcome of select_eq_set is the answer.
boost::asio::awaitable<Answer> select_set(session::SessionManager& sessions, std::string_view command,
                                          std::uint8_t set) {
  auto client = TAMRI_CO_TRY(co_await current_session_client(sessions, command));
  auto outcome = co_await session::select_eq_set(client, set);
  co_return answer(command, std::move(outcome));
}

boost::asio::awaitable<Answer> reset_answer(SessionClient& client, std::string_view command, std::uint16_t word) {
  // The key is built from the vendor and the command word, and together with an empty payload it
  // is all that tells one reset from the other.
  const std::uint32_t key = session::make_request_key(protocol::kVendorGaia, word);
  session::Bytes no_payload;
  auto outcome = co_await session::request_expecting_reset(client, std::move(no_payload), key);
  co_return answer(command, std::move(outcome));
}

// A reset: the headset drops the link in place of the acknowledgement, which counts as
// success only for a reset that reached it; the session call decides that.
boost::asio::awaitable<Answer> reset(session::SessionManager& sessions, const GatedCommand& row, std::uint16_t word) {
  // The row can be captured by reference because it lies in the static table; the word is a plain
  // number and is copied.
  co_return co_await with_gate(sessions, row, [&row, word](SessionClient& client, const SessionInfoPtr&) {
    return reset_answer(client, row.command, word);
  });
}

}  // namespace

boost::asio::awaitable<expected<json::OrderedValue, api::CommandError>> get_device_snapshot(
    session::SessionManager& sessions) {
  constexpr std::string_view command = "get_device_snapshot";
  auto info = co_await sessions.current_device_state();
  if (!info) co_return unexpected(api::api_error_code(command, info.error()));
  // The first dereference opens the expected value, the second the record it points to. The JSON
  // text is made from this local copy.
  const protocol::SessionInfo copy = **info;
  auto text = session::session_info_json(copy);
  // A record that cannot be written as JSON is reported as "internal", with the writer's error as
  // the detail; a missing state keeps the session's own error code.
  if (!text) co_return unexpected(api::log_command_failure(command, "internal", text.error()));
  co_return json::OrderedValue::parse(*text);
}

Awaitable set_live_polling(session::SessionManager& sessions, bool enabled) {
  constexpr std::string_view command = "set_live_polling";
  auto client = TAMRI_CO_TRY(co_await current_session_client(sessions, command));
  session::SessionCommand message{session::command::SetLivePolling{enabled}};
  // Success means that the message was delivered to the session, not that polling has already
  // changed. A failed delivery is reported as if there were no session.
  auto delivered = co_await client.commands.send(std::move(message));
  if (!delivered) co_return refuse(command, SessionError::not_connected());
  co_return Answer{};
}

Awaitable refresh_device(session::SessionManager& sessions) {
  constexpr std::string_view command = "refresh_device";
  auto client = TAMRI_CO_TRY(co_await current_session_client(sessions, command));
  using K = session::SessionState::Kind;
  // Only Ready goes on to the reads; a leased session answers busy, one still being set up or
  // reconnecting answers not ready, and a lost or closed one not connected. There is no default,
  // so a kind added without a case would fall out of the switch and be treated like Ready.
  switch (session::read_refresh_outcome(client).kind) {
    case K::Ready: break;
    case K::Leased: co_return refuse(command, SessionError::device_busy());
    case K::Connecting:
    case K::Handshaking:
    case K::Reconnecting: co_return refuse(command, SessionError::session_not_ready());
    case K::Lost:
    case K::Closed: co_return refuse(command, SessionError::not_connected());
  }
  // The result has three outcomes: an error refuses the command, true ends it with success and no
  // further reading, and false lets the feature state be read as well.
  auto blocked = co_await session::read_device_identity(client);
  if (!blocked) co_return refuse(command, blocked.error());
  if (*blocked) co_return Answer{};
  auto outcome = co_await session::read_feature_state(client);
  co_return answer(command, std::move(outcome));
}

Awaitable anc_set_mode(session::SessionManager& sessions, protocol::AncMode mode) {
  // Being static, the row can be used inside the lambda without a capture and outlives each
  // suspension. The other commands that name their row this way rely on the same thing.
  static constexpr const auto& row = gated("anc_set_mode");
  co_return co_await with_gate(sessions, row, [mode](SessionClient& client, SessionInfoPtr info) -> Awaitable {
    namespace ac = protocol::audio_curation;
    // Checked before the first request, so a QMX40 refuses transparency without having its noise
    // control switched on along the way.
    if (mode == protocol::AncMode::Transparency && is_qmx40(*info))
      co_return refuse(row.command, SessionError::feature_not_supported());
    // This refers into the record behind info. The lambda takes info by value, so its frame holds
    // on to the record across the awaits below.
    const auto& anc = info->state.anc;
    const bool want_on = mode != protocol::AncMode::Off;
    // An unknown state counts as different, so the request is sent. If the record already says on,
    // asking for Anc skips this step; if it says off, asking for Off sends nothing at all and
    // still succeeds.
    if (!anc.enabled || *anc.enabled != want_on) {
      auto packet = protocol::encode_ac_state_set(ac::kAncControl, static_cast<std::uint8_t>(want_on ? 1 : 0));
      auto request = session::SessionRequest::user(std::move(packet));
      auto outcome = co_await session::request_ack(client, std::move(request));
      // A failure here ends the command, so the mode is not sent after a switch that was not
      // accepted.
      if (!outcome) co_return answer(row.command, std::move(outcome));
    }
    // Off has no mode of its own to set, so the mode stored in the record plays no part.
    if (mode == protocol::AncMode::Off) co_return Answer{};
    const std::uint8_t target = mode == protocol::AncMode::Anc ? ac::kModeAnc : ac::kModeTransparency;
    // Compares with the record the gate returned. As above, an unknown mode is sent, and one
    // already in place is not sent again.
    if (!anc.mode || *anc.mode != target) {
      auto request = session::SessionRequest::user(protocol::encode_ac_mode_set(target));
      auto outcome = co_await session::request_ack(client, std::move(request));
      if (!outcome) co_return answer(row.command, std::move(outcome));
    }
    if (mode == protocol::AncMode::Transparency) {
      // Read last, and also when no request was needed because transparency was already on. Its
      // outcome is the command's answer, so a failed read fails the command although the mode has
      // been set by then.
      auto outcome = co_await session::read_leakthrough_config(client);
      co_return answer(row.command, std::move(outcome));
    }
    co_return Answer{};
  });
}

Awaitable anc_set_transparency_step(session::SessionManager& sessions, json::Value step_value) {
  static constexpr const auto& row = gated("anc_set_transparency_step");
  auto step = TAMRI_CO_TRY(api::number_to_u8(step_value, row.command, "step"));
  co_return co_await with_gate(sessions, row, [step](SessionClient& client, SessionInfoPtr info) {
    const auto& config = info->state.anc.leakthrough_config;
    // Without a config the limit is 255, the largest value the byte can hold, so only step 0 is
    // refused. With 10 steps, 1 to 10 pass and 0 and 11 are refused.
    const unsigned max = config ? config->steps : 255U;
    if (step == 0 || step > max)
      return refused(row.command, SessionError::invalid_argument(fmt::format("transparency step {} outside 1..={}", step, max)));
    auto packet = protocol::encode_leakthrough_step(step);
    return send(client, row.command, session::SessionRequest::user(std::move(packet), session::CoalesceClass::TransparencyStep));
  });
}

Awaitable eq_select_set(session::SessionManager& sessions, json::Value set_value) {
  constexpr std::string_view command = "eq_select_set";
  // The value arrives as raw JSON and is narrowed to a byte here, before the session lookup, so a
  // bad number is reported even with no headset connected.
  auto set = TAMRI_CO_TRY(api::number_to_u8(set_value, command, "set"));
  co_return co_await select_set(sessions, command, set);
}

Awaitable eq_set_custom_enabled(session::SessionManager& sessions, bool enabled) {
  // Switching off selects set 0, not the set that was in use before the custom one.
  const std::uint8_t set = enabled ? protocol::kEqUserSet : 0;
  co_return co_await select_set(sessions, "eq_set_custom_enabled", set);
}

Awaitable eq_set_band_gain(session::SessionManager& sessions, json::Value band_value, json::Value gain_value) {
  static constexpr const auto& row = gated("eq_set_band_gain");
  auto band = TAMRI_CO_TRY(api::number_to_u8(band_value, row.command, "band"));
  auto gain = TAMRI_CO_TRY(api::check_number_range(gain_value, row.command, "gain_db"));
  co_return co_await with_gate(sessions, row, [band, gain](SessionClient& client, SessionInfoPtr info) {
    const auto& band_count = info->state.eq.band_count;
    // Bands count from 0: with a band count of 5, band 4 passes and band 5 is refused. When the
    // count is not known this check is skipped and the encoder is the only one left to object.
    if (band_count && band >= *band_count)
      return refused(row.command, SessionError::invalid_argument(fmt::format("band {}", band)));
    // The encoder takes a first band and a list of gains, so a single band is sent as a list of
    // one. The gain is clamped, not refused: 4 dB on a QMX40 goes out as 3 dB.
    const float gains[1] = {clamp_gain(gain, gain_range(*info))};
    auto packet = protocol::encode_user_eq_gains(band, gains);
    if (!packet) return refused(row.command, api::session_invalid_argument(packet.error()));
    // The band number goes along with the coalesce class, so that gains for different bands can be
    // told apart; eq_set_gains uses a class of its own without a number.
    return send(client, row.command,
                session::SessionRequest::user(std::move(*packet), session::CoalesceClass::EqBandGain, band));
  });
}

Awaitable eq_set_gains(session::SessionManager& sessions, std::vector<json::Value> gain_values) {
  static constexpr const auto& row = gated("eq_set_gains");
  std::vector<float> gains;
  gains.reserve(gain_values.size());
  for (std::size_t i = 0; i < gain_values.size(); ++i) {
    // The index is put into the argument name, so a bad third value is reported as gains[2]. The
    // first bad value ends the command before a session is looked up.
    auto gain = TAMRI_CO_TRY(api::check_number_range(gain_values[i], row.command, fmt::format("gains[{}]", i)));
    gains.push_back(gain);
  }
  // The gains stay in the outer coroutine's frame, which is suspended while the body runs; the
  // body clamps them in place.
  co_return co_await with_gate(sessions, row, [&gains](SessionClient& client, SessionInfoPtr info) {
    const auto& band_count = info->state.eq.band_count;
    // Only too many gains are refused here. The list starts at band 0, so three gains for five
    // bands pass this check and address bands 0 to 2.
    if (band_count && gains.size() > *band_count)
      return refused(row.command,
                     SessionError::invalid_argument(fmt::format("{} gains for {} bands", gains.size(), *band_count)));
    // Looked up once, since the model cannot differ between the gains of one list.
    const auto range = gain_range(*info);
    for (auto& gain : gains) gain = clamp_gain(gain, range);
    auto packet = protocol::encode_user_eq_gains(0, gains);
    if (!packet) return refused(row.command, api::session_invalid_argument(packet.error()));
    return send(client, row.command, session::SessionRequest::user(std::move(*packet), session::CoalesceClass::EqGains));
  });
}

Awaitable multipoint_set(session::SessionManager& sessions, bool enabled) {
  // Nothing here depends on the headset's state, so the packet can be built before the session is
  // known and gated_request does the rest.
  auto packet = protocol::encode_multipoint_set(static_cast<std::uint8_t>(enabled ? 1 : 0));
  co_return co_await gated_request(sessions, gated("multipoint_set"), std::move(packet));
}

Awaitable prompt_volume_set(session::SessionManager& sessions, json::Value volume_value, bool preview) {
  static constexpr const auto& row = gated("prompt_volume_set");
  auto volume = TAMRI_CO_TRY(api::number_to_i8(volume_value, row.command, "volume_db"));
  co_return co_await with_gate(sessions, row, [volume, preview](SessionClient& client, SessionInfoPtr info) {
    // Both ends are allowed: with a range of -10 to 0, -10 passes and -11 is refused. If the
    // session has no range, any value that fits the signed byte is sent. Unlike the equalizer
    // gains, a value outside is refused and not clamped.
    if (const auto& range = info->state.prompt_volume; range && (volume < range->min_db || volume > range->max_db))
      return refused(row.command, SessionError::invalid_argument(fmt::format("prompt volume {} dB outside {}..={}",
                                                                             volume, range->min_db, range->max_db)));
    // The preview flag travels in the same packet as the volume, as 1 or 0, so no second request
    // is needed for it.
    auto packet = protocol::encode_prompt_volume(volume, static_cast<std::uint8_t>(preview ? 1 : 0));
    return send(client, row.command, session::SessionRequest::user(std::move(packet), session::CoalesceClass::PromptVolume));
  });
}

Awaitable auracast_scan_start(session::SessionManager& sessions) {
  static constexpr const auto& row = gated("auracast_scan_start");
  co_return co_await with_gate(sessions, row, [](SessionClient& client, const SessionInfoPtr&) -> Awaitable {
    // A new scan starts from an empty list and no error.
    session::StateEdit clear{session::ClearAuracastScan{}};
    // The edit is awaited before the request goes out, so it cannot wipe entries that the new scan
    // brings in. If the edit fails, no scan is started.
    auto edited = co_await session::edit_state(client, std::move(clear));
    if (!edited) co_return answer(row.command, std::move(edited));
    co_return co_await send(client, row.command, session::SessionRequest::user(protocol::encode_broadcast_scan(20)));
  });
}

Awaitable auracast_scan_stop(session::SessionManager& sessions) {
  // Stopping a scan needs no state edit, so the list of found sources is left as it is by this
  // command.
  auto packet = protocol::gaia_request(protocol::cmd::kBroadcastScanStop);
  co_return co_await gated_request(sessions, gated("auracast_scan_stop"), std::move(packet));
}

Awaitable auracast_leave(session::SessionManager& sessions) {
  auto packet = protocol::gaia_request(protocol::cmd::kBroadcastLeave);
  co_return co_await gated_request(sessions, gated("auracast_leave"), std::move(packet));
}

Awaitable auracast_join(session::SessionManager& sessions, protocol::AuracastSource source,
                        std::optional<std::string> code) {
  static constexpr const auto& row = gated("auracast_join");
  // The source and the code belong to the outer coroutine's frame, which outlives the body, so
  // references are enough.
  co_return co_await with_gate(sessions, row, [&source, &code](SessionClient& client, const SessionInfoPtr&) -> Awaitable {
    std::optional<protocol::BroadcastCode> padded;
    // A missing code and an empty one mean the same: padded stays empty and the join is encoded
    // without a code.
    if (code && !code->empty()) {
      auto bytes = protocol::pad_broadcast_code(*code);
      if (!bytes) co_return refuse(row.command, api::session_invalid_argument(bytes.error()));
      padded = *bytes;
    }
    // Code and packet are both checked before the state is edited, so a join that cannot be
    // encoded changes nothing in the session's record.
    auto packet = protocol::encode_broadcast_join(source, padded);
    if (!packet) co_return refuse(row.command, api::session_invalid_argument(packet.error()));
    // The attempt marks the source being joined and forgets the last error.
    session::StateEdit joined{session::AuracastJoined{source}};
    auto edited = co_await session::edit_state(client, std::move(joined));
    if (!edited) co_return answer(row.command, std::move(edited));
    co_return co_await send(client, row.command, session::SessionRequest::user(std::move(*packet)));
  });
}

Awaitable auracast_set_code(session::SessionManager& sessions, std::string code) {
  static constexpr const auto& row = gated("auracast_set_code");
  co_return co_await with_gate(sessions, row, [&code](SessionClient& client, const SessionInfoPtr&) -> Awaitable {
    // Unlike in auracast_join, an empty code is not skipped; it goes to pad_broadcast_code, which
    // decides whether it is acceptable.
    auto padded = protocol::pad_broadcast_code(code);
    if (!padded) co_return refuse(row.command, api::session_invalid_argument(padded.error()));
    session::StateEdit clear{session::ClearAuracastError{}};
    // Done after the code has been accepted and before it is sent: a refused code leaves the old
    // error showing, and an error caused by the new code comes after the clearing.
    auto edited = co_await session::edit_state(client, std::move(clear));
    if (!edited) co_return answer(row.command, std::move(edited));
    co_return co_await send(client, row.command, session::SessionRequest::user(protocol::encode_broadcast_code(*padded)));
  });
}

Awaitable device_name_set_prefix(session::SessionManager& sessions, std::string prefix) {
  static constexpr const auto& row = gated("device_name_set_prefix");
  co_return co_await with_gate(sessions, row, [&prefix](SessionClient& client, SessionInfoPtr info) -> Awaitable {
    const auto& name = info->state.name;
    // The gate can pass and the record still lack a name entry. Without it there is no length
    // limit to encode against, so the command is refused.
    if (!name) co_return refuse(row.command, SessionError::feature_not_supported());
    // The limit comes from the session's record and not from a constant. Encoding before the
    // marking below keeps a prefix that is refused from leaving a change marked as pending.
    auto packet = protocol::encode_name_prefix(prefix, name->max_prefix_bytes);
    if (!packet) co_return refuse(row.command, api::session_invalid_argument(packet.error()));
    // Marked before sending, so the mark is already in place when the headset reacts. If marking
    // fails, the request is not sent.
    auto marked = co_await session::mark_name_change_pending(client);
    if (!marked) co_return answer(row.command, std::move(marked));
    co_return co_await send(client, row.command, session::SessionRequest::user(std::move(*packet)));
  });
}

Awaitable device_reset_pairings(session::SessionManager& sessions) {
  // Differs from device_factory_reset only in its table row and command word; the row supplies the
  // gate and the log note.
  co_return co_await reset(sessions, gated("device_reset_pairings"), protocol::cmd::kResetPairings);
}

Awaitable device_factory_reset(session::SessionManager& sessions) {
  co_return co_await reset(sessions, gated("device_factory_reset"), protocol::cmd::kFactoryReset);
}

void register_device_commands(api::Dispatcher& dispatcher) {
  using api::Arg;
  using api::State;
  using session::SessionManager;
  // One descriptor serves all the registrations. Commands get the manager by reference and use it
  // across suspensions, so it has to outlive them.
  const State<SessionManager> sessions{"sessions"};
  // The name is written out in this call and again in the command's own function or table row, so
  // a rename has to touch each place. The Arg entries follow the order of the lambda's parameters
  // after the manager.
  dispatcher.add_async("get_device_snapshot", [](SessionManager& s) { return get_device_snapshot(s); }, sessions);
  dispatcher.add_async("set_live_polling", [](SessionManager& s, bool on) { return set_live_polling(s, on); }, sessions,
                       Arg<bool>{"enabled"});
  dispatcher.add_async("refresh_device", [](SessionManager& s) { return refresh_device(s); }, sessions);
  dispatcher.add_async("anc_set_mode", [](SessionManager& s, AncModeArg m) { return anc_set_mode(s, m.mode); },
                       sessions, Arg<AncModeArg>{"mode"});
  // Numbers are taken as raw JSON, so that the command's own check decides on the value and
  // reports it under the command and argument name; booleans are decoded by the dispatcher's typed
  // argument.
  dispatcher.add_async("anc_set_transparency_step",
                       [](SessionManager& s, json::Value v) { return anc_set_transparency_step(s, std::move(v)); },
                       sessions, Arg<json::Value>{"step"});
  dispatcher.add_async("eq_select_set", [](SessionManager& s, json::Value v) { return eq_select_set(s, std::move(v)); },
                       sessions, Arg<json::Value>{"set"});
  dispatcher.add_async("eq_set_custom_enabled", [](SessionManager& s, bool on) { return eq_set_custom_enabled(s, on); },
                       sessions, Arg<bool>{"enabled"});
  dispatcher.add_async(
      "eq_set_band_gain",
      [](SessionManager& s, json::Value b, json::Value g) { return eq_set_band_gain(s, std::move(b), std::move(g)); },
      sessions, Arg<json::Value>{"band"}, Arg<json::Value>{"gain_db"});
  dispatcher.add_async("eq_set_gains",
                       [](SessionManager& s, std::vector<json::Value> g) { return eq_set_gains(s, std::move(g)); },
                       sessions, Arg<std::vector<json::Value>>{"gains"});
  dispatcher.add_async("multipoint_set", [](SessionManager& s, bool on) { return multipoint_set(s, on); }, sessions,
                       Arg<bool>{"enabled"});
  dispatcher.add_async(
      "prompt_volume_set",
      [](SessionManager& s, json::Value v, bool preview) { return prompt_volume_set(s, std::move(v), preview); },
      sessions, Arg<json::Value>{"volume_db"}, Arg<bool>{"preview"});
  dispatcher.add_async("auracast_scan_start", [](SessionManager& s) { return auracast_scan_start(s); }, sessions);
  dispatcher.add_async("auracast_scan_stop", [](SessionManager& s) { return auracast_scan_stop(s); }, sessions);
  // The code may be left out here, while auracast_set_code requires it. Its wrapper is taken off
  // before the call, and an absent code stays absent.
  dispatcher.add_async(
      "auracast_join",
      [](SessionManager& s, SourceArg source, std::optional<CodeArg> code) {
        std::optional<std::string> text;
        if (code) text = std::move(code->text);
        return auracast_join(s, std::move(source.source), std::move(text));
      },
      sessions, Arg<SourceArg>{"source"}, Arg<std::optional<CodeArg>>{"code"});
  dispatcher.add_async("auracast_set_code",
                       [](SessionManager& s, CodeArg code) { return auracast_set_code(s, std::move(code.text)); },
                       sessions, Arg<CodeArg>{"code"});
  dispatcher.add_async("auracast_leave", [](SessionManager& s) { return auracast_leave(s); }, sessions);
  dispatcher.add_async("device_name_set_prefix",
                       [](SessionManager& s, std::string prefix) { return device_name_set_prefix(s, std::move(prefix)); },
                       sessions, Arg<std::string>{"prefix"});
  dispatcher.add_async("device_reset_pairings", [](SessionManager& s) { return device_reset_pairings(s); }, sessions);
  dispatcher.add_async("device_factory_reset", [](SessionManager& s) { return device_factory_reset(s); }, sessions);
}

}  // namespace tamri::device_commands

namespace tamri::json {

// Matches the exact lower-case words, so "ANC" is refused as an unknown variant that lists the
// three accepted ones. A value that is not text gets a type error instead.
expected<device_commands::AncModeArg, Error> Reader<device_commands::AncModeArg>::read(const Value& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "anc") return device_commands::AncModeArg{protocol::AncMode::Anc};
    if (text == "transparency") return device_commands::AncModeArg{protocol::AncMode::Transparency};
    if (text == "off") return device_commands::AncModeArg{protocol::AncMode::Off};
    return unexpected(unknown_variant(text, {"anc", "transparency", "off"}));
  }
  return unexpected(invalid_type(value, "one of `anc`, `transparency`, `off`"));
}

// The parser gives a plain reason, which is wrapped as a data error so that it fits the reader's
// error type.
expected<device_commands::SourceArg, Error> Reader<device_commands::SourceArg>::read(const Value& value) {
  auto source = protocol::auracast_source_from_json(value);
  if (!source) return unexpected(Error{ErrorKind::Data, std::move(source).error()});
  return device_commands::SourceArg{std::move(*source)};
}

// Takes text of any length, the empty one included; whether it can serve as a code is settled
// later by pad_broadcast_code. The error names the JSON type and not the value, so the code itself
// is not repeated.
expected<device_commands::CodeArg, Error> Reader<device_commands::CodeArg>::read(const Value& value) {
  if (value.is_string()) return device_commands::CodeArg{value.get<std::string>()};
  return unexpected(Error{ErrorKind::Data, fmt::format("invalid type: {}, expected a string", value.type_name())});
}

}  // namespace tamri::json
