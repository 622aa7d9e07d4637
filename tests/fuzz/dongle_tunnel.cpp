// Fuzzes the tunnel frame check, the STATUS page and event decoders, and the PDU cutter.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dongle-protocol/tunnel2.h"

using namespace tamri::dongle_protocol;

namespace {

// Puts the same bytes through three readings: a whole report in each direction, a page, and a
// sender state followed by a PDU. A refusal is a normal outcome; the traps are for accepted
// results that contradict their input or themselves, and for a refused split that altered its
// state.
void check_frame(TunnelDirection direction, std::span<const std::uint8_t> in) {
  auto frame = check_tunnel_frame(direction, in);
  if (!frame) {
    (void)to_string(frame.error());
    return;
  }
  // An accepted report is canonical: encoding its fields gives the same bytes.
  auto again = encode_tunnel_frame(direction, *frame);
  // The four-iterator equal also compares lengths, so a re-encoding that is merely a prefix of the
  // input traps too.
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) __builtin_trap();
}

void parse_pages(std::span<const std::uint8_t> p) {
  (void)parse_short_reply(p);
  (void)parse_open_reply(p);
  (void)parse_status_reply_header(p);
  if (auto core = parse_core_status(p); !core) (void)to_string(core.error());
  (void)parse_lease_status(p);
  if (auto target = parse_target_page(p); target && target->present && !target->address) __builtin_trap();
  (void)parse_tx_status(p);
  (void)parse_link_up(p);
  (void)parse_link_down(p);
  (void)parse_tx_accepted(p);
  (void)parse_control_complete(p);
}

void split(std::span<const std::uint8_t> in) {
  if (in.size() < 8) return;
  PlainTxState state;
  state.next_child = static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 | in[2];
  // The sum wraps modulo 2^32, so grants past the counter's end are reached: 0xFFFF00FF plus
  // 0xFFFF gives 0xFE.
  state.child_grant = state.next_child + (static_cast<std::uint32_t>(in[3]) << 8 | in[4]);
  state.busy = (in[5] & 1) != 0;
  state.failed = (in[5] & 2) != 0;
  // Adding 1 turns a zero byte into 1, so neither identifier is built from zero.
  state.boot_nonce = in[6] + 1U;
  state.session_id = in[7] + 1U;
  const auto before = state;
  const auto pdu = in.subspan(8);
  auto children = split_parent_frames(state, pdu);
  if (!children) {
    // A refused split must leave the state exactly as it was.
    if (!(state == before)) __builtin_trap();
    return;
  }
  std::vector<std::uint8_t> joined;
  for (const auto& child : *children) {
    auto report = encode_tunnel_frame(TunnelDirection::Host, child);
    if (!report) __builtin_trap();
    // An empty PDU skips only this check; its children, if there are any, must still encode.
    if (!pdu.empty() && !check_tunnel_frame(TunnelDirection::Host, *report)) __builtin_trap();
    joined.insert(joined.end(), child.payload.begin(), child.payload.end());
  }
  if (!std::equal(joined.begin(), joined.end(), pdu.begin(), pdu.end())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_frame(TunnelDirection::Dongle, in);
  check_frame(TunnelDirection::Host, in);
  parse_pages(in);
  // The size test comes first because it guards the read of in[9], which then bounds the payload
  // slice.
  if (size == kTunnelFrameSize && in[9] <= kTunnelMaxPayload) parse_pages(in.subspan(kTunnelHeaderSize, in[9]));
  split(in);
  return 0;
}
