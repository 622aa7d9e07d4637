// Fuzzes the stream record decoders and drives a send window with the input, checking
// that every refusal leaves the window whole and the byte counts stay ordered.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dongle-protocol/stream2.h"

using namespace tamri::dongle_protocol;

namespace {

// The input is used twice: whole, by each record decoder, and then as a script for one send
// window. Seven bytes set the window up, and each five-byte step after them picks an operation and
// two 16-bit arguments, with the window's state carried from step to step.
void parse_records(std::span<const std::uint8_t> p) {
  if (auto enable = parse_stream_enable_reply(p)) {
    if (!check_stream_geometry(enable->logical, enable->native)) __builtin_trap();
    (void)to_debug_string(*enable);
  } else {
    (void)stream_reason_text(enable.error());
  }
  if (auto reply = parse_batch_reply(p)) (void)to_debug_string(*reply);
  (void)parse_capacity(p);
  (void)parse_batch_done(p);
}

// Reads little-endian without a bounds check, so the caller must make sure that at + 1 is inside
// the input.
std::uint32_t u16_at(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8;
}

void check_invariants(const StreamWindow& w) {
  if (w.receipts.size() > w.slots || w.accepted_logical > w.admitted_logical || w.admitted_logical > w.planned)
    __builtin_trap();
}

void drive_window(std::span<const std::uint8_t> in) {
  if (in.size() < 8) return;
  // The added 1 and the or with 1 keep these arguments above zero, and the sixth is never below
  // the fifth.
  auto w = init_stream_window(1, 1, 1, u16_at(in, 0) + 1, in[2] | 1U, (in[2] | 1U) + u16_at(in, 3), in[5]);
  w.parent_grant = in[6];
  for (std::size_t at = 7; at + 5 <= in.size(); at += 5) {
    const auto before = w;
    const std::uint8_t op = in[at] % 4;
    const std::uint32_t a = u16_at(in, at + 1);
    const std::uint32_t b = u16_at(in, at + 3);
    bool ok = false;
    switch (op) {
      case 0: {
        // Asked before the call, because a successful admission changes the window.
        const bool fits = parent_fits_window(w, a);
        ok = admit_parent(w, a, b).has_value();
        if (ok && !fits) __builtin_trap();
        break;
      }
      case 1:
        if (!w.receipts.empty() && (a & 1) == 0) {
          // Repeating the oldest receipt exactly must succeed; the other branch sends arbitrary
          // values, where either outcome is allowed.
          const auto& oldest = w.receipts.front();
          ok = match_tx_receipt(w, oldest.first_child, oldest.last_child, oldest.length).has_value();
          if (!ok) __builtin_trap();
        } else {
          ok = match_tx_receipt(w, a, b, a).has_value();
        }
        break;
      case 2:
        // Stays within 0 to 4 of the accepted parent, so a = 7 asks for two further.
        ok = advance_batch_prefix(w, w.accepted_parent + (a % 5), b).has_value();
        break;
      case 3: {
        BatchDone done{1, 1, 1, static_cast<std::uint8_t>(a & 1), w.planned, b, w.accepted_parent + (a >> 1) % 5, 0};
        ok = check_batch_done(w, done).has_value();
        // A batch may finish only with no receipt outstanding and the whole plan accepted.
        if (ok && (!w.receipts.empty() || w.accepted_logical != w.planned)) __builtin_trap();
        break;
      }
    }
    if (!ok && !(w == before)) __builtin_trap();
    check_invariants(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  parse_records(in);
  drive_window(in);
  return 0;
}
