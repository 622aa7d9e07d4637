// Action lists as one line of text, so a test asserts a whole ordered batch at once and a
// mismatch shows both sides readably.
#pragma once

#include <fmt/format.h>

#include <string>

#include "dongle-dfu/dfu_types.h"

namespace tamri::dongle_dfu::test {

// Two shapes come out. A DATA packet with a payload prints its first byte in hex and the count of
// the rest, so {1, then 100 bytes} reads "vmu 4[01 +100]" and a wrong image byte does not show in
// the text. Other packets, and a DATA packet with no payload, print every byte.
inline std::string packet_text(const VmuPacket& p) {
  // DATA packets: the last flag and the image byte count (their bytes are checked apart).
  if (p.opcode == protocol::vmu::DATA && !p.payload.empty())
    return fmt::format("vmu 4[{:02x} +{}]", p.payload[0], p.payload.size() - 1);
  std::string s = fmt::format("vmu {}[", p.opcode);
  // The separator goes before each byte but the first, so {0x11, 0x22} gives "11 22" with no
  // trailing space.
  for (std::size_t i = 0; i < p.payload.size(); ++i) s += fmt::format("{}{:02x}", i ? " " : "", p.payload[i]);
  return s + "]";
}

// The closing else takes whichever alternative the chain does not name, and needs a numeric `code`
// there. In `{:#06x}` the width of 6 includes the "0x", so code 5 prints as 0x0005.
inline std::string failure_text(const UpgradeFailure& f) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, failure::ConnectFailed>) return fmt::format("ConnectFailed({},{})", v.status, v.raw);
        else if constexpr (std::is_same_v<T, failure::Protocol>) return "Protocol(" + v.code + ")";
        else if constexpr (std::is_same_v<T, failure::UserAborted>) return "UserAborted";
        else if constexpr (std::is_same_v<T, failure::RevertedAfterReboot>) return "RevertedAfterReboot";
        else if constexpr (std::is_same_v<T, failure::Link>) return "Link(" + link_error_debug(v.error) + ")";
        else return fmt::format("DeviceError({:#06x})", v.code);
      },
      f);
}

// Arguments appear in the order the tests spell them, such as ReadImage(offset,length). The
// closing else reads the version fields, so a new action without them stops compiling until it
// gets its own branch.
inline std::string action_text(const DongleDfuAction& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, action::QueryStatus>) return "QueryStatus";
        else if constexpr (std::is_same_v<T, action::CloseLink>) return "CloseLink";
        else if constexpr (std::is_same_v<T, action::SendVmu>) return "Send " + packet_text(v.packet);
        else if constexpr (std::is_same_v<T, action::ReadImage>) return fmt::format("ReadImage({},{})", v.offset, v.length);
        else if constexpr (std::is_same_v<T, action::ArmTimer>) return fmt::format("ArmTimer({})", v.delay_ms);
        else if constexpr (std::is_same_v<T, action::Progress>) return fmt::format("Progress({}/{})", v.sent, v.total);
        else if constexpr (std::is_same_v<T, action::Phase>) return fmt::format("Phase({})", static_cast<int>(v.code));
        else if constexpr (std::is_same_v<T, action::ExpectReboot>) return "ExpectReboot";
        else if constexpr (std::is_same_v<T, action::Complete>) return "Complete";
        else if constexpr (std::is_same_v<T, action::Fail>) return "Fail " + failure_text(v.failure);
        else {
          std::string extra;
          // Two hex digits a byte with no separator: {0x5a, 0x44} becomes "5a44".
          for (auto b : v.extra) extra += fmt::format("{:02x}", b);
          return fmt::format("Version({}.{} ps{} {})", v.major, v.minor, v.ps_config, extra);
        }
      },
      a);
}

// An empty batch gives an empty string, which is how the tests assert that an input was ignored.
inline std::string actions_text(const DfuActions& actions) {
  std::string s;
  for (const auto& a : actions) s += (s.empty() ? "" : " | ") + action_text(a);
  return s;
}

inline input::Packet packet(std::uint8_t opcode, std::vector<std::uint8_t> payload = {}) {
  return {VmuPacket{opcode, std::move(payload)}};
}

}  // namespace tamri::dongle_dfu::test
