// Fuzzes the dongle update and version-query machines with input reports, status answers
// and driver events in any order, and the report parsers with raw bytes. Image reads are
// answered at once, as the driver does. Input: [image length u16] then records [tag][...].
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "dongle-dfu/hid_report.h"
#include "dongle-dfu/upgrade_machine.h"
#include "dongle-dfu/version_machine.h"

namespace {

using namespace tamri::dongle_dfu;
constexpr std::uint32_t kFileId = 0x01020304;

using tamri::fuzz::Reader;
using tamri::fuzz::check;

void check_actions(const DfuActions& actions, bool done) {
  for (const auto& a : actions) {
    if (const auto* send = std::get_if<action::SendVmu>(&a)) check(encode_vmu_output_report(send->packet).has_value());
    if (std::holds_alternative<action::Fail>(a) || std::holds_alternative<action::Complete>(a) ||
        std::holds_alternative<action::VersionResult>(a))
      check(done);
  }
}

void run(DongleUpgradeMachine& m, VersionQueryMachine& v, const DongleDfuInput& first) {
  check_actions(version_machine_step(v, first), v.state == VersionState::Done);
  DongleDfuInput input = first;
  for (int round = 0; round < 64; ++round) {
    const auto actions = upgrade_machine_step(m, input);
    check_actions(actions, m.state == UpgradeState::Done);
    std::optional<action::ReadImage> read;
    for (const auto& a : actions)
      if (const auto* r = std::get_if<action::ReadImage>(&a)) read = *r;
    if (!read) return;
    check(read->length >= 1 && read->length <= kDongleChunkBytes);
    check(std::uint64_t{read->offset} + read->length <= m.image_length);
    input = input::ImageBytes{read->offset + read->length == m.image_length, read->offset,
                              std::vector<std::uint8_t>(read->length, 0x3C)};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::uint32_t length = ((std::uint32_t{in.byte()} << 8) | in.byte()) + 1;
  auto m = new_dongle_upgrade_machine(kFileId, length);
  VersionQueryMachine v;
  while (!in.empty()) {
    switch (in.byte() % 8) {
      case 0: run(m, v, input::Start{}); break;
      case 1: {  // a status answer as the driver reads it
        const auto report = in.bytes(in.byte() % 16);
        if (auto content = parse_status_report(report)) run(m, v, status_input(*content));
        break;
      }
      case 2: {  // an input report
        const auto report = in.bytes(in.byte() % 16);
        if (auto packet = parse_vmu_input_report(report)) {
          check(packet->payload.size() <= 8);
          run(m, v, input::Packet{std::move(*packet)});
        }
        break;
      }
      case 3: {  // a well-formed packet, with the right file id in a SYNC_CFM when asked
        VmuPacket packet{in.byte(), {}};
        const std::uint8_t b = in.byte();
        packet.payload = in.bytes(b % 9);
        if (packet.opcode == tamri::protocol::vmu::SYNC_CFM && packet.payload.size() >= 5 && (b & 0x80)) {
          packet.payload[1] = 0x01, packet.payload[2] = 0x02, packet.payload[3] = 0x03, packet.payload[4] = 0x04;
        }
        run(m, v, input::Packet{std::move(packet)});
        break;
      }
      case 4: run(m, v, input::TimerFired{}); break;
      case 5: run(m, v, input::LastDataWritten{}); break;
      case 6: run(m, v, input::LinkRestored{}); break;
      default: run(m, v, input::UserAbort{}); break;
    }
  }
  return 0;
}
