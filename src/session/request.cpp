// The kinds of request, request keys and their log form.
#include "session/request.h"

#include <utility>

#include <fmt/format.h>

#include "protocol/gaia.h"

namespace tamri::session {

// Builds the session's requests from GAIA packets and gives each the identity its reply is matched
// by. The factories differ in origin, coalescing class, time-out and flags, and all pass through
// request_of, which packs vendor and command into one word. The queue later turns that word into a
// RequestKey, so a request and its answer meet under the same key.
const char* origin_name(RequestOrigin origin) {
  switch (origin) {
    case RequestOrigin::User: return "User";
    case RequestOrigin::Internal: return "Internal";
    case RequestOrigin::Probe: return "Probe";
  }
  return "User";
}

namespace {
SessionRequest request_of(protocol::GaiaPacket packet, RequestOrigin origin, CoalesceClass coalesce_class) {
  SessionRequest request;
  request.payload = std::move(packet.payload);
  // Only the payload has been moved out of the packet, so vendor and command can still be read
  // here.
  request.key = make_request_key(packet.vendor, packet.command);
  request.coalesce_class = coalesce_class;
  request.origin = origin;
  return request;
}
}  // namespace

SessionRequest SessionRequest::user(protocol::GaiaPacket packet, CoalesceClass coalesce_class, std::uint8_t sub_key) {
  SessionRequest request = request_of(std::move(packet), RequestOrigin::User, coalesce_class);
  request.sub_key = sub_key;
  return request;
}

SessionRequest SessionRequest::expecting_reset(protocol::GaiaPacket packet) {
  // With Never, a queued reset is not replaced by a newer request. The flag set below travels into
  // the in-flight entry, where reset_in_flight looks for it.
  SessionRequest request = request_of(std::move(packet), RequestOrigin::User, CoalesceClass::Never);
  request.expect_reset = true;
  return request;
}

SessionRequest SessionRequest::internal(protocol::GaiaPacket packet, CoalesceClass coalesce_class) {
  return request_of(std::move(packet), RequestOrigin::Internal, coalesce_class);
}

SessionRequest SessionRequest::uncounted(protocol::GaiaPacket packet, Clock::duration timeout) {
  SessionRequest request = request_of(std::move(packet), RequestOrigin::Internal, CoalesceClass::Never);
  request.timeout = timeout;
  request.counts_for_liveness = false;
  return request;
}

SessionRequest SessionRequest::probe(protocol::GaiaPacket packet, Clock::duration timeout) {
  SessionRequest request = request_of(std::move(packet), RequestOrigin::Probe, CoalesceClass::Never);
  request.timeout = timeout;
  return request;
}

RequestKey request_key_of(std::uint16_t vendor, std::uint16_t command) {
  if (vendor == protocol::kVendorGaia)
    return RequestKey{true, vendor, protocol::word_feature(command), protocol::word_id(command)};
  // Clearing the ack bit gives a legacy command and its acknowledgement one key: 768, with or
  // without the bit, yields 768. The id stays 0, as equality and hash include it.
  return RequestKey{false, vendor, static_cast<std::uint16_t>(command & ~protocol::kLegacyAckBit), 0};
}

std::string key_debug(const RequestKey& key) {
  if (key.v3) return fmt::format("V3 {{ vendor: {}, feature: {}, id: {} }}", key.vendor, key.feature_or_command, key.id);
  return fmt::format("Legacy {{ vendor: {}, command: {} }}", key.vendor, key.feature_or_command);
}

}  // namespace tamri::session
