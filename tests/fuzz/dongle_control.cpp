// Fuzzes the control v2 frame decoder and every reply and event payload decoder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dongle-protocol/control_error.h"
#include "dongle-protocol/v2.h"

using namespace tamri::dongle_protocol;

namespace {

// The raw input goes to each payload decoder, and then, if it decodes as a frame, the frame's
// payload goes through the same decoders, so they are exercised even when the header is bad. Most
// results are dropped, as running the code is the point; a trap marks a broken rule.
void parse_payloads(std::span<const std::uint8_t> p) {
  if (auto info = parse_dongle_info(p); !info) (void)to_string(info.error());
  if (auto status = parse_dongle_status(p)) {
    (void)status->present_radio_rate_hz();
    (void)status->present_bitrate();
    (void)status->present_remembered();
    (void)codec_name(status->codec);
    (void)adaptive_mode_name(status->activity);
  }
  if (auto peer = parse_peer_info(p); peer && peer->name && peer->name->size() > 3 * kMaxPeerName) __builtin_trap();
  if (auto mute = parse_local_mic_mute(p)) (void)to_debug_string(*mute);
  (void)parse_completion(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  parse_payloads(in);

  auto frame = decode_control_frame(in);
  if (!frame) {
    (void)to_string(frame.error());
  } else {
    if (frame->payload.size() > kMaxControlPayload) __builtin_trap();
    parse_payloads(frame->payload);
    (void)control_error_code(frame->opcode, frame->status, frame->payload.empty() ? 0 : frame->payload[0],
                             StatusActivity{static_cast<std::uint32_t>(frame->request_id) << 11, frame->request_id});
    // What the host would send with the same fields must decode back once turned into a reply.
    if (frame->request_id != 0) {
      // The fields come from a frame that decoded and has a nonzero id, so a refusal to encode
      // them is a fault.
      auto request = encode_control_frame(frame->opcode, frame->request_id, frame->payload);
      if (!request) __builtin_trap();
      (*request)[0] = kControlInputReport;
      (*request)[2] = frame->kind;
      (*request)[6] = frame->status;
      // The report id, kind and status bytes were overwritten above, since a request carries its
      // own values there; the rest must survive the round trip unchanged.
      auto back = decode_control_frame(*request);
      if (!back || *back != *frame) __builtin_trap();
    }
  }
  return 0;
}
