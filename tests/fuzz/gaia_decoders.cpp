// Fuzzes the packet decoders, the device-state apply and the page-side readers.
// The first byte picks the family (its low two bits):
//   0: a run of packets [length][vendor pick][word, 2 bytes][payload] applied to one state;
//      with the first byte's top bit set, the state and the updates are then written as
//      the page receives them (the JSON writer costs far more than the rest: the inputs
//      of this one family pay for it)
//   1: the AuracastSource reader, on JSON text parsed as the program parses the page's
//   2: texts: dotted version, lossy UTF-8, name-prefix encoder
//   3: single payload parsers (supported features, transport information)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "protocol/auracast_source_json.h"
#include "protocol/device_apply.h"

using namespace tamri::protocol;

namespace {

void packets(std::span<const std::uint8_t> in, bool write) {
  DeviceState state;
  std::size_t at = 0;
  while (in.size() - at >= 4) {
    const std::size_t len = in[at];
    const std::uint16_t vendor = (in[at + 1] & 1) ? kVendorLegacy : kVendorGaia;
    const auto word = static_cast<std::uint16_t>(in[at + 2] << 8 | in[at + 3]);
    at += 4;
    const std::size_t n = std::min(len, in.size() - at);
    GaiaPacket p{vendor, word, std::vector<std::uint8_t>(in.begin() + static_cast<std::ptrdiff_t>(at),
                                                        in.begin() + static_cast<std::ptrdiff_t>(at + n))};
    at += n;
    if (in[at - n - 3] & 2) state.name_change_pending = true;
    for (const auto& event : decode_packet(p)) {
      const auto result = apply_device_event(state, event);
      // Sections are written once at the end; the event-like items are written here.
      if (write)
        for (const auto& u : result.updates)
          if (u.type() >= UpdateType::NameChangeResult) (void)device_update_json(u).dump();
      for (const auto& f : result.follow_ups) (void)follow_up_reads(f);
    }
  }
  // Device texts are lossy-decoded, so the strict writer must not throw.
  if (write) (void)device_snapshot_json(state).dump();
  AuracastSource src;
  src.name = "x";
  (void)edit_auracast_joining(state, src);
  (void)edit_auracast_scan_started(state);
  (void)edit_auracast_error_cleared(state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0:
      packets(rest, (data[0] & 0x80) != 0);
      break;
    case 1:
      // The page's argument as the program reads it: strictly parsed, then the reader.
      if (auto value = tamri::json::parse(text))
        if (auto s = auracast_source_from_json(*value)) (void)encode_broadcast_join(*s, std::nullopt);
      break;
    case 2: {
      if (auto v = find_dotted_version(text)) {
        if (v->data() < text.data() || v->data() + v->size() > text.data() + text.size()) std::abort();
      }
      (void)utf8_lossy(rest);
      (void)text_payload(rest);
      (void)encode_name_prefix(text, rest.empty() ? 0 : rest[0]);
      (void)pad_broadcast_code(text);
      break;
    }
    default:
      (void)parse_supported_features(rest);
      (void)parse_transport_info(rest);
      (void)reject_reason_from_status(rest);
      break;
  }
  return 0;
}
