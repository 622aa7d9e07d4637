// Fuzzes the headset upgrade machine with device packets and driver inputs in any order.
// Image reads are answered at once, as the driver does, so the transfer states are reached.
// Input: [chunk][total u16] then records [tag][...].
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "protocol/upgrade_protocol.h"

namespace {

using namespace tamri::protocol;

using tamri::fuzz::Reader;
using tamri::fuzz::check;

// Runs one step, then answers image reads the way the driver does, a bounded number of times.
void run(UpgradeProtocol& p, const UpgradeInput& first) {
  UpgradeInput input = first;
  for (int round = 0; round < 64; ++round) {
    const auto batch = upgrade_protocol_step(p, input);
    std::optional<dfu_action::ReadImage> read;
    for (const auto& action : batch) {
      if (const auto* send = std::get_if<dfu_action::SendVmu>(&action)) {
        check(wrap_vmu_packet(send->packet).payload.size() <= 0xFFFF);
      } else if (const auto* r = std::get_if<dfu_action::ReadImage>(&action)) {
        check(r->length >= 1 && r->length <= p.chunk_size);
        check(std::uint64_t{r->offset} + r->length <= p.total_size);
        read = *r;
      } else if (std::holds_alternative<dfu_action::Failed>(action) ||
                 std::holds_alternative<dfu_action::Completed>(action)) {
        check(p.phase == ProtocolPhase::Finished);
        (void)dfu_error_reason(std::holds_alternative<dfu_action::Failed>(action)
                                   ? std::get<dfu_action::Failed>(action).failure
                                   : DfuFailure::user_aborted());
      }
    }
    if (!read) return;
    const bool last = std::uint64_t{read->offset} + read->length >= p.total_size;
    input = upgrade_input::ImageBytes{std::vector<std::uint8_t>(read->length, 0xA5), last};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::uint32_t chunk = in.byte() + 1u;
  const std::uint32_t total = (std::uint32_t{in.byte()} << 8) | in.byte();
  auto p = new_upgrade_protocol(0x44332211, chunk);
  p.total_size = total;
  while (!in.empty()) {
    switch (in.byte() % 8) {
      case 0: run(p, upgrade_input::Start{}); break;
      case 1: {  // any GAIA packet
        GaiaPacket packet;
        packet.vendor = in.byte() & 1 ? 0x000A : kVendorGaia;
        packet.command = static_cast<std::uint16_t>((in.byte() << 8) | in.byte());
        packet.payload = in.bytes(in.byte());
        run(p, upgrade_input::Packet{std::move(packet)});
        break;
      }
      case 2: {  // a well-formed upgrade-data notification
        VmuPacket vmu{in.byte(), {}};
        vmu.payload = in.bytes(in.byte() % 16);
        run(p, upgrade_input::Packet{gaia_request(upgrade_word::kUpgradeDataNotification, encode_vmu_packet(vmu))});
        break;
      }
      case 3: run(p, upgrade_input::Timer{in.byte()}); break;
      case 4: {
        const std::uint8_t b = in.byte();
        run(p, upgrade_input::Confirm{static_cast<ConfirmKind>(b % 6), (b & 0x80) != 0});
        break;
      }
      case 5: run(p, upgrade_input::DataDrained{}); break;
      case 6: run(p, upgrade_input::UserAbort{}); break;
      default: {  // a reply to one of the two set-up commands
        const std::uint8_t b = in.byte();
        const std::uint16_t word = (b & 1) ? upgrade_word::kUpgradeConnect : upgrade_word::kRegisterNotifications;
        run(p, upgrade_input::Packet{gaia_request(static_cast<std::uint16_t>(word | ((b & 2) ? 0x0180 : 0x0100)))});
        break;
      }
    }
  }
  return 0;
}
