#include "device_commands/device_commands.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "api/argument_checks.h"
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

Answer answer(std::string_view command, Outcome outcome) {
  return api::device_command_result(command, std::move(outcome));
}
Answer refuse(std::string_view command, SessionError error) { return answer(command, unexpected(std::move(error))); }

// A feature command's request: no time-out of its own, counted for liveness, ordinary.
session::SessionRequest feature_request(protocol::GaiaPacket packet, session::CoalesceClass coalesce_class,
                                        std::uint8_t sub_key = 0) {
  session::SessionRequest request;
  request.payload = std::move(packet.payload);
  request.key = session::make_request_key(packet.vendor, packet.command);
  request.coalesce_class = coalesce_class;
  request.sub_key = sub_key;
  request.counts_for_liveness = true;
  request.expect_reset = false;
  request.origin = session::RequestOrigin::User;
  return request;
}

protocol::GaiaPacket empty_packet(std::uint16_t command) { return protocol::GaiaPacket{protocol::kVendorGaia, command, {}}; }

// The shared road of a command with one request and nothing read from the state:
// session client, feature gate, request, answer.
boost::asio::awaitable<Answer> gated_request(session::SessionManager& sessions, std::string_view command,
                                             std::uint8_t feature_id, std::uint8_t min_version,
                                             protocol::GaiaPacket packet, session::CoalesceClass coalesce_class) {
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  if (auto gate = session::session_with_feature(*client, feature_id, min_version); !gate)
    co_return refuse(command, gate.error());
  auto request = feature_request(std::move(packet), coalesce_class);
  auto outcome = co_await session::request_ack(*client, std::move(request));
  co_return answer(command, std::move(outcome));
}

// The session's recognised model, none for another.
std::optional<protocol::HeadsetModel> model_of(const protocol::SessionInfo& info) {
  if (!info.model) return std::nullopt;
  return protocol::parse_headset_model(*info.model);
}

bool is_qmx40(const protocol::SessionInfo& info) {
  const auto model = model_of(info);
  return model && protocol::headset_model_name(*model) == "QMX40";
}

// The gain range of the model; none for an unrecognised one (no clamping).
std::optional<std::pair<float, float>> gain_range(const protocol::SessionInfo& info) {
  if (!model_of(info)) return std::nullopt;
  if (is_qmx40(info)) return std::make_pair(-5.0F, 3.0F);
  return std::make_pair(-5.0F, 5.0F);
}

float clamp_gain(float gain, const std::optional<std::pair<float, float>>& range) {
  if (!range) return gain;
  if (gain < range->first) return range->first;
  if (gain > range->second) return range->second;
  return gain;
}

boost::asio::awaitable<Answer> select_set(session::SessionManager& sessions, std::string_view command,
                                          std::uint8_t set) {
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  auto outcome = co_await session::select_eq_set(*client, set);
  co_return answer(command, std::move(outcome));
}

boost::asio::awaitable<Answer> reset(session::SessionManager& sessions, std::string_view command,
                                     std::string_view log_message, std::uint16_t word) {
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  TLOG_INFO(log_message);
  if (auto gate = session::session_with_feature(*client, feature::kTamri, 3); !gate)
    co_return refuse(command, gate.error());
  // A drop in place of the acknowledgement counts as success only for a reset that
  // reached the headset; the session call decides that.
  session::Bytes payload;
  const std::uint32_t key = session::make_request_key(protocol::kVendorGaia, word);
  auto outcome = co_await session::request_expecting_reset(*client, std::move(payload), key);
  co_return answer(command, std::move(outcome));
}

}  // namespace

boost::asio::awaitable<expected<json::OrderedValue, api::CommandError>> get_device_snapshot(
    session::SessionManager& sessions) {
  constexpr std::string_view command = "get_device_snapshot";
  auto info = co_await sessions.current_device_state();
  if (!info) co_return unexpected(api::api_error_code(command, info.error()));
  const protocol::SessionInfo copy = **info;
  auto text = session::session_info_json(copy);
  if (!text) co_return unexpected(api::log_command_failure(command, "internal", text.error()));
  co_return json::OrderedValue::parse(*text);
}

Awaitable set_live_polling(session::SessionManager& sessions, bool enabled) {
  constexpr std::string_view command = "set_live_polling";
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  session::SessionCommand message{session::command::SetLivePolling{enabled}};
  auto delivered = co_await client->commands.send(std::move(message));
  if (!delivered) co_return refuse(command, SessionError::not_connected());
  co_return Answer{};
}

Awaitable refresh_device(session::SessionManager& sessions) {
  constexpr std::string_view command = "refresh_device";
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  using K = session::SessionState::Kind;
  switch (session::read_refresh_outcome(*client).kind) {
    case K::Ready: break;
    case K::Leased: co_return refuse(command, SessionError::device_busy());
    case K::Connecting:
    case K::Handshaking:
    case K::Reconnecting: co_return refuse(command, SessionError::session_not_ready());
    case K::Lost:
    case K::Closed: co_return refuse(command, SessionError::not_connected());
  }
  auto blocked = co_await session::read_device_identity(*client);
  if (!blocked) co_return refuse(command, blocked.error());
  if (*blocked) co_return Answer{};
  auto outcome = co_await session::read_feature_state(*client);
  co_return answer(command, std::move(outcome));
}

Awaitable anc_set_mode(session::SessionManager& sessions, protocol::AncMode mode) {
  constexpr std::string_view command = "anc_set_mode";
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  auto gate = session::session_with_feature(*client, feature::kAudioCuration, 1);
  if (!gate) co_return refuse(command, gate.error());
  const SessionInfoPtr info = std::move(*gate);
  if (mode == protocol::AncMode::Transparency && is_qmx40(*info))
    co_return refuse(command, SessionError::feature_not_supported());
  const auto& anc = info->state.anc;
  const bool want_on = mode != protocol::AncMode::Off;
  if (!anc.enabled || *anc.enabled != want_on) {
    auto request = feature_request(protocol::encode_ac_state_set(1, static_cast<std::uint8_t>(want_on ? 1 : 0)), session::CoalesceClass::Never);
    auto outcome = co_await session::request_ack(*client, std::move(request));
    if (!outcome) co_return answer(command, std::move(outcome));
  }
  if (mode == protocol::AncMode::Off) co_return Answer{};
  const std::uint8_t target = mode == protocol::AncMode::Anc ? 1 : 2;
  if (!anc.mode || *anc.mode != target) {
    auto request = feature_request(protocol::encode_ac_mode_set(target), session::CoalesceClass::Never);
    auto outcome = co_await session::request_ack(*client, std::move(request));
    if (!outcome) co_return answer(command, std::move(outcome));
  }
  if (mode == protocol::AncMode::Transparency) {
    auto outcome = co_await session::read_leakthrough_config(*client);
    co_return answer(command, std::move(outcome));
  }
  co_return Answer{};
}

Awaitable anc_set_transparency_step(session::SessionManager& sessions, json::Value step_value) {
  constexpr std::string_view command = "anc_set_transparency_step";
  auto step = api::number_to_u8(step_value, command, "step");
  if (!step) co_return unexpected(std::move(step).error());
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  auto gate = session::session_with_feature(*client, feature::kAudioCuration, 1);
  if (!gate) co_return refuse(command, gate.error());
  const auto& config = (*gate)->state.anc.leakthrough_config;
  const unsigned max = config ? config->steps : 255U;
  if (*step == 0 || *step > max)
    co_return refuse(command, SessionError::invalid_argument(fmt::format("transparency step {} outside 1..={}", *step, max)));
  auto request = feature_request(protocol::encode_leakthrough_step(*step), session::CoalesceClass::TransparencyStep);
  auto outcome = co_await session::request_ack(*client, std::move(request));
  co_return answer(command, std::move(outcome));
}

Awaitable eq_select_set(session::SessionManager& sessions, json::Value set_value) {
  constexpr std::string_view command = "eq_select_set";
  auto set = api::number_to_u8(set_value, command, "set");
  if (!set) co_return unexpected(std::move(set).error());
  co_return co_await select_set(sessions, command, *set);
}

Awaitable eq_set_custom_enabled(session::SessionManager& sessions, bool enabled) {
  co_return co_await select_set(sessions, "eq_set_custom_enabled", static_cast<std::uint8_t>(enabled ? 63 : 0));
}

Awaitable eq_set_band_gain(session::SessionManager& sessions, json::Value band_value, json::Value gain_value) {
  constexpr std::string_view command = "eq_set_band_gain";
  auto band = api::number_to_u8(band_value, command, "band");
  if (!band) co_return unexpected(std::move(band).error());
  auto gain = api::check_number_range(gain_value, command, "gain_db");
  if (!gain) co_return unexpected(std::move(gain).error());
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  auto gate = session::session_with_feature(*client, feature::kMusicProcessing, 1);
  if (!gate) co_return refuse(command, gate.error());
  const auto& band_count = (*gate)->state.eq.band_count;
  if (band_count && *band >= *band_count)
    co_return refuse(command, SessionError::invalid_argument(fmt::format("band {}", *band)));
  const float gains[1] = {clamp_gain(*gain, gain_range(**gate))};
  auto packet = protocol::encode_user_eq_gains(*band, gains);
  if (!packet) co_return refuse(command, api::session_invalid_argument(packet.error()));
  auto request = feature_request(std::move(*packet), session::CoalesceClass::EqBandGain, *band);
  auto outcome = co_await session::request_ack(*client, std::move(request));
  co_return answer(command, std::move(outcome));
}

Awaitable eq_set_gains(session::SessionManager& sessions, std::vector<json::Value> gain_values) {
  constexpr std::string_view command = "eq_set_gains";
  std::vector<float> gains;
  gains.reserve(gain_values.size());
  for (std::size_t i = 0; i < gain_values.size(); ++i) {
    auto gain = api::check_number_range(gain_values[i], command, fmt::format("gains[{}]", i));
    if (!gain) co_return unexpected(std::move(gain).error());
    gains.push_back(*gain);
  }
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  auto gate = session::session_with_feature(*client, feature::kMusicProcessing, 1);
  if (!gate) co_return refuse(command, gate.error());
  const auto& band_count = (*gate)->state.eq.band_count;
  if (band_count && gains.size() > *band_count)
    co_return refuse(command,
                     SessionError::invalid_argument(fmt::format("{} gains for {} bands", gains.size(), *band_count)));
  const auto range = gain_range(**gate);
  for (auto& gain : gains) gain = clamp_gain(gain, range);
  auto packet = protocol::encode_user_eq_gains(0, gains);
  if (!packet) co_return refuse(command, api::session_invalid_argument(packet.error()));
  auto request = feature_request(std::move(*packet), session::CoalesceClass::EqGains);
  auto outcome = co_await session::request_ack(*client, std::move(request));
  co_return answer(command, std::move(outcome));
}

Awaitable multipoint_set(session::SessionManager& sessions, bool enabled) {
  auto packet = protocol::encode_multipoint_set(static_cast<std::uint8_t>(enabled ? 1 : 0));
  co_return co_await gated_request(sessions, "multipoint_set", feature::kHandsetService, 1, std::move(packet),
                                   session::CoalesceClass::Never);
}

Awaitable prompt_volume_set(session::SessionManager& sessions, json::Value volume_value, bool preview) {
  constexpr std::string_view command = "prompt_volume_set";
  auto volume = api::number_to_i8(volume_value, command, "volume_db");
  if (!volume) co_return unexpected(std::move(volume).error());
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  auto gate = session::session_with_feature(*client, feature::kTamri, 1);
  if (!gate) co_return refuse(command, gate.error());
  if (const auto& range = (*gate)->state.prompt_volume;
      range && (*volume < range->min_db || *volume > range->max_db))
    co_return refuse(command, SessionError::invalid_argument(fmt::format(
                                  "prompt volume {} dB outside {}..={}", *volume, range->min_db, range->max_db)));
  auto request = feature_request(protocol::encode_prompt_volume(*volume, static_cast<std::uint8_t>(preview ? 1 : 0)),
                                 session::CoalesceClass::PromptVolume);
  auto outcome = co_await session::request_ack(*client, std::move(request));
  co_return answer(command, std::move(outcome));
}

Awaitable auracast_scan_start(session::SessionManager& sessions) {
  constexpr std::string_view command = "auracast_scan_start";
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  if (auto gate = session::session_with_feature(*client, feature::kTamri, 2); !gate)
    co_return refuse(command, gate.error());
  // A new scan starts from an empty list and no error.
  session::StateEdit clear{session::ClearAuracastScan{}};
  auto edited = co_await session::edit_state(*client, std::move(clear));
  if (!edited) co_return answer(command, std::move(edited));
  auto request = feature_request(protocol::encode_broadcast_scan(20), session::CoalesceClass::Never);
  auto outcome = co_await session::request_ack(*client, std::move(request));
  co_return answer(command, std::move(outcome));
}

Awaitable auracast_scan_stop(session::SessionManager& sessions) {
  auto packet = empty_packet(0x3E03);
  co_return co_await gated_request(sessions, "auracast_scan_stop", feature::kTamri, 2, std::move(packet),
                                   session::CoalesceClass::Never);
}

Awaitable auracast_leave(session::SessionManager& sessions) {
  auto packet = empty_packet(0x3E06);
  co_return co_await gated_request(sessions, "auracast_leave", feature::kTamri, 2, std::move(packet),
                                   session::CoalesceClass::Never);
}

Awaitable auracast_join(session::SessionManager& sessions, protocol::AuracastSource source,
                        std::optional<std::string> code) {
  constexpr std::string_view command = "auracast_join";
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  if (auto gate = session::session_with_feature(*client, feature::kTamri, 2); !gate)
    co_return refuse(command, gate.error());
  std::optional<protocol::BroadcastCode> padded;
  if (code && !code->empty()) {
    auto bytes = protocol::pad_broadcast_code(*code);
    if (!bytes) co_return refuse(command, api::session_invalid_argument(bytes.error()));
    padded = *bytes;
  }
  auto packet = protocol::encode_broadcast_join(source, padded);
  if (!packet) co_return refuse(command, api::session_invalid_argument(packet.error()));
  // The attempt marks the source being joined and forgets the last error.
  session::StateEdit joined{session::AuracastJoined{source}};
  auto edited = co_await session::edit_state(*client, std::move(joined));
  if (!edited) co_return answer(command, std::move(edited));
  auto request = feature_request(std::move(*packet), session::CoalesceClass::Never);
  auto outcome = co_await session::request_ack(*client, std::move(request));
  co_return answer(command, std::move(outcome));
}

Awaitable auracast_set_code(session::SessionManager& sessions, std::string code) {
  constexpr std::string_view command = "auracast_set_code";
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  if (auto gate = session::session_with_feature(*client, feature::kTamri, 2); !gate)
    co_return refuse(command, gate.error());
  auto padded = protocol::pad_broadcast_code(code);
  if (!padded) co_return refuse(command, api::session_invalid_argument(padded.error()));
  session::StateEdit clear{session::ClearAuracastError{}};
  auto edited = co_await session::edit_state(*client, std::move(clear));
  if (!edited) co_return answer(command, std::move(edited));
  auto request = feature_request(protocol::encode_broadcast_code(*padded), session::CoalesceClass::Never);
  auto outcome = co_await session::request_ack(*client, std::move(request));
  co_return answer(command, std::move(outcome));
}

Awaitable device_name_set_prefix(session::SessionManager& sessions, std::string prefix) {
  constexpr std::string_view command = "device_name_set_prefix";
  auto client = co_await current_session_client(sessions, command);
  if (!client) co_return unexpected(std::move(client).error());
  auto gate = session::session_with_feature(*client, feature::kTamri, 3);
  if (!gate) co_return refuse(command, gate.error());
  const auto& name = (*gate)->state.name;
  if (!name) co_return refuse(command, SessionError::feature_not_supported());
  auto packet = protocol::encode_name_prefix(prefix, name->max_prefix_bytes);
  if (!packet) co_return refuse(command, api::session_invalid_argument(packet.error()));
  auto marked = co_await session::mark_name_change_pending(*client);
  if (!marked) co_return answer(command, std::move(marked));
  auto request = feature_request(std::move(*packet), session::CoalesceClass::Never);
  auto outcome = co_await session::request_ack(*client, std::move(request));
  co_return answer(command, std::move(outcome));
}

Awaitable device_reset_pairings(session::SessionManager& sessions) {
  co_return co_await reset(sessions, "device_reset_pairings", "user requested reset pairings", 0x3E0B);
}

Awaitable device_factory_reset(session::SessionManager& sessions) {
  co_return co_await reset(sessions, "device_factory_reset", "user requested factory reset", 0x3E0C);
}

void register_device_commands(api::Dispatcher& dispatcher) {
  using api::Arg;
  using api::State;
  using session::SessionManager;
  const State<SessionManager> sessions{"sessions"};
  dispatcher.add_async("get_device_snapshot", [](SessionManager& s) { return get_device_snapshot(s); }, sessions);
  dispatcher.add_async("set_live_polling", [](SessionManager& s, bool on) { return set_live_polling(s, on); }, sessions,
                       Arg<bool>{"enabled"});
  dispatcher.add_async("refresh_device", [](SessionManager& s) { return refresh_device(s); }, sessions);
  dispatcher.add_async("anc_set_mode", [](SessionManager& s, AncModeArg m) { return anc_set_mode(s, m.mode); },
                       sessions, Arg<AncModeArg>{"mode"});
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

expected<device_commands::SourceArg, Error> Reader<device_commands::SourceArg>::read(const Value& value) {
  auto source = protocol::auracast_source_from_json(value);
  if (!source) return unexpected(Error{ErrorKind::Data, std::move(source).error()});
  return device_commands::SourceArg{std::move(*source)};
}

expected<device_commands::CodeArg, Error> Reader<device_commands::CodeArg>::read(const Value& value) {
  if (value.is_string()) return device_commands::CodeArg{value.get<std::string>()};
  return unexpected(Error{ErrorKind::Data, fmt::format("invalid type: {}, expected a string", value.type_name())});
}

}  // namespace tamri::json
