// Refusal tables of the control protocol and the text forms of ControlError.
#include "dongle-protocol/control_error.h"

#include <fmt/format.h>

#include "core/debug_text.h"

namespace tamri::dongle_protocol {

namespace {

// Reasons shared by both tables (their third rows).
std::optional<std::string_view> reason_code(std::uint8_t reason) {
  // Reason 4 is missing because both callers settle it earlier, and reason 11 because tail_code
  // handles it.
  switch (reason) {
    case 1: return control_code::dongle_transport_fixed;
    case 2: return control_code::dongle_no_headset;
    case 3: return control_code::dongle_headset_unsupported;
    case 5: return control_code::dongle_broadcast_active;
    case 6: return control_code::dongle_busy;
    case 7: return control_code::dongle_updating;
    case 9:
    case 10: return control_code::dongle_superseded;
    default: return std::nullopt;
  }
}

// The result rules that close both tables.
std::string_view tail_code(std::uint8_t result, std::uint8_t reason) {
  // Tested first, so reason 11 gives a timeout even with result 20 or 18.
  if (result == 23 || reason == 11) return control_code::dongle_timeout;
  if (result == 20) return control_code::dongle_not_ready;
  if (result == 18) return control_code::dongle_unsupported;
  return control_code::dongle_rejected;
}

}  // namespace

std::string to_debug_string(const ControlError& e) {
  return fmt::format("ControlError {{ code: {}, detail: {} }}", debug_quoted(e.code), debug_quoted(e.detail));
}

// The width of 4 counts the "0x", so 10 becomes "0x0a".
std::string hex_byte(std::uint8_t value) { return fmt::format("{:#04x}", value); }

std::string status_detail(std::uint8_t op, std::uint8_t result, std::uint8_t reason) {
  return fmt::format("opcode {} result {} reason {}", hex_byte(op), hex_byte(result), hex_byte(reason));
}

// Flags bit 11 gates both activity bits: flags 0x0800 with activity 0x0004 or 0x1000 is a call,
// but the same activity with that flag clear is not.
bool StatusActivity::call_active() const {
  return ((flags >> 11) & 1U) != 0 && (((activity >> 2) & 1U) != 0 || ((activity >> 12) & 1U) != 0);
}

bool StatusActivity::mic_in_use() const { return ((flags >> 13) & 1U) != 0 && ((activity >> 11) & 1U) != 0; }

bool microphone_flag(const std::optional<StatusActivity>& status) {
  return status && status->mic_in_use() && !status->call_active();
}

// The order of the tests decides the code. The session's status comes first, but only for results
// 19, 20 and 25 or reason 4: result 20 with reason 0 gives dongle_call_active during a call and
// dongle_not_ready without a status. When the status shows neither a call nor microphone use, the
// fixed rules below apply.
ControlError control_error_code(std::uint8_t op, std::uint8_t result, std::uint8_t reason,
                                const std::optional<StatusActivity>& status) {
  auto make = [&](std::string_view code) { return ControlError{code, status_detail(op, result, reason)}; };
  if ((result == 19 || result == 20 || result == 25 || reason == 4) && status) {
    if (status->call_active()) return make(control_code::dongle_call_active);
    if (status->mic_in_use()) return make(control_code::dongle_mic_active);
  }
  if (result == 25 || reason == 4) return make(control_code::dongle_call_active);
  if (result == 19) return make(control_code::dongle_busy);
  // The reason outranks the remaining results: result 18 with reason 3 gives
  // dongle_headset_unsupported, not dongle_unsupported.
  if (auto code = reason_code(reason)) return make(*code);
  return make(tail_code(result, reason));
}

// Differs from control_error_code in what the activity can change: the flag matters only for
// result 25 or reason 4. Result 19 is dongle_busy whatever the flag, and result 20 goes on to the
// reason and tail tables.
ControlError completion_error_code(std::uint8_t op, std::uint8_t result, std::uint8_t reason, bool microphone) {
  auto make = [&](std::string_view code) { return ControlError{code, status_detail(op, result, reason)}; };
  if (result == 25 || reason == 4)
    return make(microphone ? control_code::dongle_mic_active : control_code::dongle_call_active);
  if (result == 19) return make(control_code::dongle_busy);
  if (auto code = reason_code(reason)) return make(*code);
  return make(tail_code(result, reason));
}

}  // namespace tamri::dongle_protocol
