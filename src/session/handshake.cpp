// The GAIA handshake.
#include "session/handshake.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "logging/log.h"
#include "protocol/encoders.h"
#include "protocol/features.h"

namespace tamri::session {
namespace {

// Brings a fresh link to a usable state through a fixed series of requests, each awaited before
// the next. Only the feature pages are parsed here; later steps take the features, batteries,
// firmware gate and noise-control mode from the client's current info, so they depend on the
// earlier answers having reached it. An ordinary step survives a refusal and stops only on an
// error that concerns the session as a whole, while the feature pages must succeed. A blocked
// firmware gate ends the run early, as a success.
constexpr const char* kLogTarget = "tamri_app_lib::session::handshake";

// Order of the registrations in step 7; a feature the headset does not list is passed over there.
constexpr std::uint8_t kNotificationFeatures[] = {
    protocol::feature::kMusicProcessing, protocol::feature::kHandsetService, protocol::feature::kAudioCuration,
    protocol::feature::kStatistics,      protocol::feature::kBattery,        protocol::feature::kTamri};
// Bounds the paging when a headset keeps announcing more: one first request and at most 15
// follow-ups.
constexpr int kMaxFeaturePages = 16;

// The kinds listed end the handshake. Any other, such as Rejected, is taken to concern one request
// only.
bool is_fatal(const SessionError& error) {
  switch (error.kind) {
    case SessionError::Kind::NotConnected:
    case SessionError::Kind::SessionNotReady:
    case SessionError::Kind::DeviceBusy:
    case SessionError::Kind::LinkLost: return true;
    default: return false;
  }
}

// Gives a copy, so a caller's list stays the same across its awaits. Without info the list is
// empty and the steps that depend on a feature are skipped.
std::vector<protocol::FeatureVersion> current_features(const SessionClient& client) {
  auto info = client.current_info();
  return info ? info->state.info.features : std::vector<protocol::FeatureVersion>{};
}

// An unlisted feature counts as version 0, which fails each of the version tests below.
std::uint8_t tamri_version(const std::vector<protocol::FeatureVersion>& features) {
  return protocol::feature_version(features, protocol::feature::kTamri).value_or(0);
}

std::string features_debug(const std::vector<protocol::FeatureVersion>& features) {
  std::string out = "[";
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i) out += ", ";
    // Doubled braces print as single ones: id 1 at version 2 gives "FeatureVersion { id: 1,
    // version: 2 }".
    out += fmt::format("FeatureVersion {{ id: {}, version: {} }}", features[i].id, features[i].version);
  }
  return out + "]";
}

tamri::expected<protocol::FeaturePage, SessionError> parse_page(const protocol::GaiaPacket& reply) {
  auto page = protocol::parse_supported_features(reply.payload);
  if (!page) return tamri::unexpected(SessionError::protocol_error("supported features: " + protocol::to_string(page.error())));
  return std::move(*page);
}

// A handshake request of vendor 0x001D with no payload.
SessionRequest handshake_request(std::uint16_t word) { return SessionRequest::internal(protocol::gaia_request(word)); }

// A step whose answer is only checked for fatal failures.
boost::asio::awaitable<Outcome> step(SessionClient& client, std::uint16_t word, std::string_view label,
                                     Bytes payload = {}) {
  co_return co_await handshake_step(client, std::move(payload), make_request_key(protocol::kVendorGaia, word), label);
}

}  // namespace

// Replaces a tolerated failure with an empty packet, so that the caller's TAMRI_CO_TRY carries on;
// a fatal error passes through and ends the run. The empty packet looks like a success, so a
// caller that needs the payload must not go through here.
RequestAnswer log_handshake_step_failed(RequestAnswer answer, std::string_view label) {
  if (answer) return answer;
  if (is_fatal(answer.error())) return answer;
  TLOG_DEBUG("handshake step failed; continuing", logging::field("step", label),
             logging::display("error", to_string(answer.error())));
  return protocol::GaiaPacket{};
}

boost::asio::awaitable<Outcome> handshake_step(SessionClient& client, Bytes payload, std::uint32_t key,
                                               std::string_view label) {
  auto request = SessionRequest::internal(protocol::GaiaPacket{key_vendor(key), key_command(key), std::move(payload)});
  // The packet is dropped, so a success from this function may also stand for a failure that was
  // logged and tolerated.
  TAMRI_CO_TRY(log_handshake_step_failed(co_await session_request(client, std::move(request)), label));
  co_return Outcome{};
}

// The bool is the blocked flag, not a success flag: true tells run_handshake to stop after the
// identity reads. Errors come back only for fatal failures.
boost::asio::awaitable<tamri::expected<bool, SessionError>> read_device_identity(SessionClient& client) {
  auto features = current_features(client);
  std::uint8_t v = tamri_version(features);
  TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetApplicationVersion, "GET_APPLICATION_VERSION"));
  TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetSerialNumber, "GET_SERIAL_NUMBER"));
  TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetVariant, "GET_VARIANT"));
  if (protocol::has_feature(features, protocol::feature::kBattery)) {
    TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetSupportedBatteries, "GET_SUPPORTED_BATTERIES"));
    // Fetched again after the step above, because the levels request is built from the list of
    // supported batteries. With no info or an empty list it is not sent.
    auto info = client.current_info();
    if (info && !info->state.battery.supported.empty()) {
      auto packet = protocol::encode_battery_levels(info->state.battery.supported);
      TAMRI_CO_TRY(co_await step(client, packet.command, "GET_BATTERY_LEVELS", std::move(packet.payload)));
    }
  }
  if (v >= 3) {
    TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetName, "GET_NAME"));
  }
  // Taken after the identity reads, so a gate that was set during them counts.
  auto info = client.current_info();
  if (info && info->firmware_gate && info->firmware_gate->blocked) {
    TLOG_INFO("firmware below the model minimum: no notifications, no feature reads",
              logging::display("model", model_debug(info->model)),
              logging::display("firmware", optional_text_debug(info->state.info.firmware_version)));
    co_return true;
  }
  co_return false;
}

boost::asio::awaitable<Outcome> read_leakthrough_config(SessionClient& client) {
  struct Read {
    std::uint16_t word;
    const char* label;
  };
  for (Read read : {Read{protocol::cmd::kGetLeakthroughGainConfiguration, "GET_LEAKTHROUGH_GAIN_CONFIGURATION"},
                    Read{protocol::cmd::kGetLeakthroughGainStep, "GET_LEAKTHROUGH_GAIN_STEP"}}) {
    // Sent directly instead of through step, because the reject reason has to be examined before
    // log_handshake_step_failed replaces the error.
    auto answer = co_await session_request(client, handshake_request(read.word));
    // Not in transparency mode: the headset says so, and that is no failure.
    if (!answer && answer.error().kind == SessionError::Kind::Rejected &&
        answer.error().reason == RejectReason::IncorrectState)
      continue;
    // Other refusals are logged and tolerated as usual; only a fatal error leaves the loop.
    TAMRI_CO_TRY(log_handshake_step_failed(std::move(answer), read.label));
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> read_feature_state(SessionClient& client) {
  auto features = current_features(client);
  std::uint8_t v = tamri_version(features);
  if (protocol::has_feature(features, protocol::feature::kAudioCuration)) {
    auto read = protocol::encode_ac_state_read(protocol::audio_curation::kAncControl);
    TAMRI_CO_TRY(co_await step(client, read.command, "GET_AC_STATE", std::move(read.payload)));
    TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetModesCount, "GET_MODES_COUNT"));
    TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetCurrentMode, "GET_CURRENT_MODE"));
    // Fresh info, so the mode requested just above is the one tested; the leak-through values are
    // read in transparency mode only.
    auto info = client.current_info();
    if (info && info->state.anc.mode == protocol::audio_curation::kModeTransparency) {
      TAMRI_CO_TRY(co_await read_leakthrough_config(client));
    }
  }
  if (protocol::has_feature(features, protocol::feature::kMusicProcessing)) {
    TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetEqState, "GET_EQ_STATE"));
    TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetAvailablePresets, "GET_AVAILABLE_PRESETS"));
    TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetEqSet, "GET_EQ_SET"));
    TAMRI_CO_TRY(co_await step(client, protocol::cmd::kGetUserBandCount, "GET_USER_SET_NUMBER_OF_BANDS"));
  }
  // The reads add up with the version: 1 asks for the prompt volume, 2 adds the broadcast state
  // and 3 the broadcast info.
  if (v >= 1) {
    TAMRI_CO_TRY(co_await step(client, protocol::cmd::kPromptVolumeRead, "GET_PROMPT_VOLUME"));
    if (v >= 2) {
      TAMRI_CO_TRY(co_await step(client, protocol::cmd::kBroadcastGetState, "BROADCAST_GET_STATE"));
      if (v >= 3) {
        TAMRI_CO_TRY(co_await step(client, protocol::cmd::kBroadcastGetInfo, "BROADCAST_GET_INFO"));
      }
    }
  }
  co_return Outcome{};
}

// Options and client are taken by value, so the coroutine owns them while suspended and the
// references it passes to its steps stay valid.
boost::asio::awaitable<Outcome> run_handshake(SessionOptions options, SessionClient client) {
  // 1. The legacy API-version probe.
  {
    auto probe = SessionRequest::uncounted(protocol::GaiaPacket{protocol::kVendorLegacy, protocol::kLegacyGetApiVersion, {}},
                                           to_clock(options.legacy_probe_timeout));
    auto answer = co_await session_request(client, std::move(probe));
    // Through a dongle the probe decides whether to go on: a rejection is accepted as an answer,
    // but any other failure ends the handshake. Without one, only a fatal error does.
    if (options.via_dongle) {
      if (!answer && answer.error().kind != SessionError::Kind::Rejected) co_return tamri::unexpected(answer.error());
    } else {
      TAMRI_CO_TRY(log_handshake_step_failed(std::move(answer), "legacy GET_API_VERSION"));
    }
  }
  // 2, 3. The supported-features pages.
  {
    // Not softened by log_handshake_step_failed: without a feature list the later steps could not
    // be chosen, so any failure here is returned.
    auto first = TAMRI_CO_TRY(co_await session_request(client, handshake_request(protocol::cmd::kGetSupportedFeatures)));
    auto page = TAMRI_CO_TRY(parse_page(first));
    bool more = page.more;
    // Starts at 1 because the first page is already read. If the limit is reached while more is
    // still set, the handshake goes on with the features known so far.
    for (int pages = 1; pages < kMaxFeaturePages && more; ++pages) {
      auto next =
          TAMRI_CO_TRY(co_await session_request(client, handshake_request(protocol::cmd::kGetSupportedFeaturesNext)));
      auto parsed = TAMRI_CO_TRY(parse_page(next));
      // Only the flag is kept from the parsed page; the features themselves are read from the
      // current info afterwards.
      more = parsed.more;
    }
  }
  // 4.
  auto features = current_features(client);
  TLOG_INFO("supported features", logging::display("features", features_debug(features)));
  // 5.
  if (options.request_protocol_v4) {
    namespace param = protocol::transport_param;
    auto set = protocol::encode_set_transport_param(param::kProtocolVersion, param::kProtocolVersionV4);
    TAMRI_CO_TRY(co_await step(client, set.command, "SET PROTOCOL_VERSION=V4", std::move(set.payload)));
  }
  // 6.
  auto blocked = TAMRI_CO_TRY(co_await read_device_identity(client));
  // Returned as a success, so old firmware does not count as a failed handshake; registrations and
  // feature reads are left out.
  if (blocked) co_return Outcome{};
  // 7.
  for (std::uint8_t feature : kNotificationFeatures) {
    if (!protocol::has_feature(features, feature)) continue;
    auto reg = protocol::encode_register_notification(feature);
    // Comes before the state reads of step 8, so notifications are already requested while those
    // reads run.
    TAMRI_CO_TRY(co_await step(client, reg.command, "REGISTER_NOTIFICATION", std::move(reg.payload)));
  }
  // 8.
  co_return co_await read_feature_state(client);
}

}  // namespace tamri::session
