// Headset upgrade protocol machine: the whole road (sync, transfer, validation, reboot,
// commit) and each warning, error, abort and retry branch, asserting every ordered batch.
#include "protocol/upgrade_protocol.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamri::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace in = upgrade_input;
namespace act = dfu_action;
// The four bytes all differ, so a swapped byte order shows up in the expected text.
constexpr std::uint32_t kFileId = 0x44332211;

// Two lower-case digits per byte with single spaces between, and no trailing space; an empty
// payload gives an empty string, which the tests see as "[]".
std::string hex(const Bytes& b) {
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02x}", i ? " " : "", b[i]);
  return s;
}

// One batch as one line; DATA packets show their last flag and image byte count.
std::string batch_text(const DfuBatch& batch) {
  // Actions keep their order in the batch, and an empty batch gives "". The tests rely on that to
  // show that an input was ignored.
  std::string out;
  for (const auto& a : batch) {
    std::string s = std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, act::SendCommand>) {
            // Vendor and command print as four hex digits, while VMU opcodes below print in
            // decimal: a sync request is "Vmu 19", not 13.
            return fmt::format("Cmd {:04x}/{:04x}[{}]", v.packet.vendor, v.packet.command, hex(v.packet.payload));
          } else if constexpr (std::is_same_v<T, act::SendVmu>) {
            // The first payload byte of a DATA packet is the last flag, so it is taken off the
            // count: 50 image bytes travel in a 51-byte payload and print as 50.
            if (v.packet.opcode == vmu::DATA)
              return fmt::format("Data(last={}, {})", v.packet.payload.at(0), v.packet.payload.size() - 1);
            return fmt::format("Vmu {}[{}]", v.packet.opcode, hex(v.packet.payload));
          } else if constexpr (std::is_same_v<T, act::BeginBatch>) {
            return fmt::format("Begin({},{})", v.offset, v.length);
          } else if constexpr (std::is_same_v<T, act::ReadImage>) {
            return fmt::format("Read({},{})", v.offset, v.length);
          } else if constexpr (std::is_same_v<T, act::StartTimer>) {
            return fmt::format("Timer({},{})", v.key, v.delay_ms);
          } else if constexpr (std::is_same_v<T, act::Confirm>) {
            return fmt::format("Confirm({})", confirm_kind_name(v.kind));
          } else if constexpr (std::is_same_v<T, act::Progress>) {
            return fmt::format("Progress({}/{})", v.sent, v.total);
          } else if constexpr (std::is_same_v<T, act::Completed>) {
            return "Completed";
          } else {
            // This branch takes every action type not named above and reads its failure member, so
            // a new action without such a member stops the build here until it gets its own
            // branch.
            const auto r = dfu_error_reason(v.failure);
            return fmt::format("Failed({}{})", r.reason, r.detail ? " " + *r.detail : "");
          }
        },
        a);
    out += (out.empty() ? "" : " | ") + s;
  }
  return out;
}

// Wraps a VMU packet the way the headset sends it: 0x0C80 is the command under which
// parse_vmu_notification expects opcode, length and payload with nothing in front.
in::Packet notify(std::uint8_t opcode, Bytes payload = {}) {
  return {gaia_request(0x0C80, encode_vmu_packet({opcode, std::move(payload)}))};
}
// The packet type sits above the low seven bits of the command. Type 2 turns 0x0007 into 0x0107
// and 0x0C00 into 0x0D00; type 3, the error reply, turns 0x0007 into 0x0187.
in::Packet reply(std::uint16_t request, std::uint8_t type = 2) {
  return {gaia_request(static_cast<std::uint16_t>(request | (type << 7)), {0})};
}
// Six bytes: resume point, the file id in the same order as in the sync request, then the protocol
// version. Five bytes are already refused as too short.
in::Packet sync_cfm(std::uint8_t resume, std::uint8_t version = 3) {
  return notify(vmu::SYNC_CFM, {resume, 0x11, 0x22, 0x33, 0x44, version});
}
// Three bytes are needed even though the tests vary only the status: 0 goes on, 9 means not ready
// yet, and 1 stands for a refusal.
in::Packet start_cfm(std::uint8_t status = 0) { return notify(vmu::START_CFM, {status, 0, 0}); }
// Both numbers go out most significant byte first, count before skip, eight bytes in all: 250
// becomes 00 00 00 fa. The file id in the sync request runs the other way.
in::Packet data_request(std::uint32_t count, std::uint32_t skip) {
  Bytes p;
  for (auto v : {count, skip})
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(v >> s));
  return notify(vmu::DATA_BYTES_REQ, p);
}
// High byte first. The machine acknowledges with the same two bytes, so 0x0023 comes back as "Vmu
// 31[00 23]".
in::Packet warning(std::uint16_t code) {
  return notify(vmu::ERROR_WARN_IND, {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
}
// The fill value does not matter, as batch_text prints only the byte count. The last flag belongs
// to the reader's answer and ends up in the DATA packet.
in::ImageBytes image(std::size_t n, bool last = false) { return {Bytes(n, 0x5A), last}; }

// These three are sent one at a time: each of the two commands must be answered by a matching
// reply() before the next step goes out.
constexpr const char* kRegister = "Cmd 001d/0007[06]";
constexpr const char* kConnect = "Cmd 001d/0c00[]";
constexpr const char* kSyncReq = "Vmu 19[11 22 33 44]";

// Drives the machine without headset, clock or file: a test plays the driver, feeding one input
// through step() and comparing the returned batch, then looking at p where the batch alone does
// not tell the state. The helpers build on each other: connect, resume_at, to_transfer.
class UpgradeMachine : public ::testing::Test {
 protected:
  // 250 bytes in chunks of 100 give two full packets and a shorter last one, so the cut at the end
  // of the file is covered by default.
  void SetUp() { make(250, 100); }
  // Replaces the whole state, counters included, so loops call it to keep one case from affecting
  // the next. The total is set separately because the constructor function takes only file id and
  // chunk size.
  void make(std::uint32_t total, std::uint32_t chunk) {
    p = new_upgrade_protocol(kFileId, chunk);
    p.total_size = total;
  }
  std::string step(const UpgradeInput& input) { return batch_text(upgrade_protocol_step(p, input)); }
  // Start through SYNC_REQ: the registration and upgrade-connect replies.
  void connect() {
    // ASSERT macros need a function returning void and leave only that function, so a failure here
    // ends the helper and not the test that called it.
    ASSERT_EQ(step(in::Start{}), kRegister);
    ASSERT_EQ(step(reply(0x0007)), kConnect);
    ASSERT_EQ(step(reply(0x0C00)), kSyncReq);
  }
  // Stops right after the start request. The start confirmation is left to the test, because the
  // resume point decides what follows it.
  void resume_at(std::uint8_t resume_point) {
    connect();
    ASSERT_EQ(step(sync_cfm(resume_point)), "Vmu 1[]");
  }
  // Ends in Transferring with nothing asked for yet: no image byte is read until a data_request
  // arrives.
  void to_transfer() {
    resume_at(0);
    ASSERT_EQ(step(start_cfm()), "Vmu 21[]");
  }
  UpgradeProtocol p;
};

TEST_F(UpgradeMachine, WholeRoadFromSyncToCommit) {
  EXPECT_EQ(p.phase, ProtocolPhase::Idle);
  EXPECT_EQ(step(in::Start{}), kRegister);
  EXPECT_EQ(p.phase, ProtocolPhase::Connecting);
  EXPECT_EQ(step(reply(0x0007)), kConnect);
  EXPECT_EQ(step(reply(0x0C00)), kSyncReq);  // file id least significant byte first
  EXPECT_EQ(step(sync_cfm(0)), "Vmu 1[]");
  EXPECT_EQ(p.phase, ProtocolPhase::Connecting);
  EXPECT_EQ(step(start_cfm()), "Vmu 21[]");
  EXPECT_EQ(p.phase, ProtocolPhase::Transferring);

  // Only the first read is issued with the request. Each later read follows from the arrival of
  // the previous chunk, so one read is outstanding at a time.
  EXPECT_EQ(step(data_request(250, 0)), "Begin(0,250) | Read(0,100)");
  EXPECT_EQ(step(image(100)), "Data(last=0, 100) | Progress(100/250) | Read(100,100)");
  // 250 - 200 leaves 50, so the read is cut to the rest instead of a full chunk.
  EXPECT_EQ(step(image(100)), "Data(last=0, 100) | Progress(200/250) | Read(200,50)");
  EXPECT_EQ(step(image(50, true)), "Data(last=1, 50) | Progress(250/250)");
  EXPECT_EQ(p.phase, ProtocolPhase::Transferring);
  // The resume point already moves to 1 with the last packet, but the phase does not: validation
  // is asked for only once the driver reports that the queued data has gone out.
  EXPECT_EQ(p.resume_point, 1);
  EXPECT_EQ(step(in::DataDrained{}), "Vmu 22[]");
  EXPECT_EQ(p.phase, ProtocolPhase::Validating);

  // The two payload bytes are a delay, high byte first: 0x01F4 is 500 ms. Timer key 1 is the
  // validation poll, which repeats the question when it fires.
  EXPECT_EQ(step(notify(vmu::IS_VALIDATION_DONE_CFM, {0x01, 0xF4})), "Timer(1,500)");
  EXPECT_EQ(step(in::Timer{kTimerValidationPoll}), "Vmu 22[]");
  EXPECT_EQ(step(notify(vmu::TRANSFER_COMPLETE_IND)), "Confirm(transfer_complete)");
  EXPECT_EQ(p.phase, ProtocolPhase::AwaitingConfirm);
  EXPECT_EQ(step(in::Confirm{ConfirmKind::TransferComplete, true}), "Vmu 12[00]");

  // The headset reboots; the driver reconnects and starts again.
  EXPECT_EQ(step(in::Start{}), kRegister);
  EXPECT_EQ(step(reply(0x0007)), kConnect);
  EXPECT_EQ(step(reply(0x0C00)), kSyncReq);
  EXPECT_EQ(step(sync_cfm(3)), "Vmu 1[]");
  // With resume point 3 the start confirmation leads to a question for the user instead of a new
  // transfer.
  EXPECT_EQ(step(start_cfm()), "Confirm(in_progress)");
  EXPECT_EQ(step(in::Confirm{ConfirmKind::InProgress, true}), "Vmu 14[00]");
  EXPECT_EQ(step(notify(vmu::COMMIT_REQ)), "Confirm(commit)");
  EXPECT_EQ(step(in::Confirm{ConfirmKind::Commit, true}), "Vmu 16[00]");
  EXPECT_EQ(p.phase, ProtocolPhase::Committing);
  // Completed comes before the closing command, and the order is part of the expectation.
  EXPECT_EQ(step(notify(vmu::COMPLETE_IND)), "Completed | Cmd 001d/0c01[]");
  EXPECT_EQ(p.phase, ProtocolPhase::Finished);

  // Finished is left only by Start.
  EXPECT_EQ(step(notify(vmu::COMMIT_REQ)), "");
  EXPECT_EQ(step(in::UserAbort{}), "");
  EXPECT_EQ(step(in::Start{}), kRegister);
}

TEST_F(UpgradeMachine, CompleteIndAltEndsLikeCompleteInd) {
  resume_at(5);
  // At resume point 5 there is nothing left to send or ask, so the batch is empty and only the
  // phase shows that the machine now waits for completion.
  EXPECT_EQ(step(start_cfm()), "");
  EXPECT_EQ(p.phase, ProtocolPhase::Committing);
  EXPECT_EQ(step(notify(vmu::COMPLETE_IND_ALT)), "Completed | Cmd 001d/0c01[]");
}

TEST_F(UpgradeMachine, ResumePointsEnterTheRoadWhereTheHeadsetLeftOff) {
  // Points 0, 3 and 5 have their place in other tests; these are the remaining branches and one
  // value outside the range.
  const std::pair<std::uint8_t, const char*> cases[] = {
      {1, "Vmu 22[]"},
      {2, "Confirm(transfer_complete)"},
      {4, "Confirm(commit)"},
      {9, "Vmu 21[]"},  // out of range: from the start
  };
  for (const auto& [resume, expected] : cases) {
    make(250, 100);
    resume_at(resume);
    EXPECT_EQ(step(start_cfm()), expected) << int(resume);
  }
}

TEST_F(UpgradeMachine, DataRequests) {
  // The file is larger than any single request finished here, so the end of a request and the end
  // of the file can be told apart.
  make(1000, 100);
  to_transfer();
  // A request smaller than a chunk multiple: 100, 100, 50; the third ends the request.
  EXPECT_EQ(step(data_request(250, 0)), "Begin(0,250) | Read(0,100)");
  step(image(100));
  step(image(100));
  // The request is used up at 250 although 750 bytes of the file remain, so no Read follows: the
  // headset has to ask again.
  EXPECT_EQ(step(image(50)), "Data(last=0, 50) | Progress(250/1000)");
  // Skip moves on from the current offset; a count beyond the end is cut.
  EXPECT_EQ(step(data_request(5000, 50)), "Begin(300,700) | Read(300,100)");
  // A skip to or past the end leaves the offset; count 0 asks for the rest.
  EXPECT_EQ(step(data_request(0, 700)), "Begin(300,700) | Read(300,100)");
  // 300 + 0xFFFFFFFF would wrap to 299 in 32 bits and pass for an offset inside the file; the
  // expected 300 shows that the skip is dropped. No image bytes came since the earlier requests,
  // so each new one simply replaces what the last still owed.
  EXPECT_EQ(step(data_request(10, 0xFFFFFFFF)), "Begin(300,10) | Read(300,10)");
}

TEST_F(UpgradeMachine, DataRequestAtTheEndIsEmptyAndStaysTransferring) {
  make(100, 100);
  to_transfer();
  step(data_request(100, 0));
  step(image(100, true));
  // Count 0 asks for the rest, which is 0 bytes here. The answer is no action at all, not a Begin
  // or Read of length 0.
  EXPECT_EQ(step(data_request(0, 0)), "");
  EXPECT_EQ(p.phase, ProtocolPhase::Transferring);
}

TEST_F(UpgradeMachine, DataDrainedOnlyAfterTheLastPacket) {
  to_transfer();
  // The send queue can also run empty before the first packet or between two chunks. Taking that
  // for the end would start validation on a partial image.
  EXPECT_EQ(step(in::DataDrained{}), "");
  step(data_request(250, 0));
  step(image(100));
  EXPECT_EQ(step(in::DataDrained{}), "");
  EXPECT_EQ(p.phase, ProtocolPhase::Transferring);
}

TEST_F(UpgradeMachine, BoardNotReadyRetriesFiveTimesThenFails) {
  resume_at(0);
  // Five answers of 9 each buy a wait of 2000 ms on timer key 0 and a new start request; the sixth
  // ends the update.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(step(start_cfm(9)), "Timer(0,2000)") << i;
    EXPECT_EQ(step(in::Timer{kTimerNotReadyRetry}), "Vmu 1[]");
  }
  EXPECT_EQ(step(start_cfm(9)), "Failed(board_not_ready)");
  EXPECT_EQ(p.phase, ProtocolPhase::Finished);

  // A good answer in between starts the count again.
  make(250, 100);
  resume_at(1);
  // The count rises with the confirmation and not with the timer, so four answers in a row use up
  // four retries.
  for (int i = 0; i < 4; ++i) step(start_cfm(9));
  EXPECT_EQ(step(in::Timer{7}), "Vmu 1[]");  // any key but 1 is the retry
  EXPECT_EQ(step(start_cfm(0)), "Vmu 22[]");
  EXPECT_EQ(p.not_ready_retries, 0);
  resume_at(1);
  // Four earlier refusals plus these five make nine, well over the limit of five, so this passes
  // only because the good answer set the count to 0.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(step(start_cfm(9)), "Timer(0,2000)");
}

TEST_F(UpgradeMachine, ShortOrRefusedAnswersAreWrongDataParameter) {
  // Each packet but the second is one byte short of its layout: 2 of 3, 7 of 8, 1 of 2 and 5 of 6.
  // The second has full length but a status that is neither 0 nor 9.
  const in::Packet cases[] = {
      notify(vmu::START_CFM, {0, 0}),
      start_cfm(1),
      notify(vmu::DATA_BYTES_REQ, Bytes(7)),
      notify(vmu::ERROR_WARN_IND, {0x00}),
      notify(vmu::SYNC_CFM, Bytes(5)),
  };
  for (const auto& packet : cases) {
    make(250, 100);
    resume_at(0);
    EXPECT_EQ(step(packet), "Failed(wrong_data_parameter)");
    EXPECT_EQ(p.phase, ProtocolPhase::Finished);
  }
}

TEST_F(UpgradeMachine, ProtocolVersionAboveSixIsRefused) {
  connect();
  // 6 is the highest version accepted. The refused number travels along as the failure's detail.
  EXPECT_EQ(step(sync_cfm(0, 7)), "Failed(unsupported_protocol_version 7)");
  make(250, 100);
  connect();
  EXPECT_EQ(step(sync_cfm(0, 6)), "Vmu 1[]");
}

TEST_F(UpgradeMachine, ValidationDoneWithoutDelayAsksAgain) {
  resume_at(1);
  step(start_cfm());
  // One byte is too short for a delay, so the question is repeated at once without a timer.
  EXPECT_EQ(step(notify(vmu::IS_VALIDATION_DONE_CFM, {0x01})), "Vmu 22[]");
}

TEST_F(UpgradeMachine, ErrorRestartCodeAbortsAndRestartsThreeTimesThenFails) {
  to_transfer();
  for (int i = 0; i < 3; ++i) {
    // The warning is acknowledged before the abort is sent. The restart itself waits for the abort
    // confirmation, which then acts like a Start and sends the registration.
    EXPECT_EQ(step(warning(0x0023)), "Vmu 31[00 23] | Vmu 7[]") << i;
    EXPECT_EQ(p.phase, ProtocolPhase::Aborting);
    EXPECT_EQ(step(notify(vmu::ABORT_CFM)), kRegister);
    EXPECT_EQ(p.phase, ProtocolPhase::Connecting);
    // The flag must be used up by the restart, or a later abort by the user would start the update
    // again.
    EXPECT_FALSE(p.restart_after_abort);
  }
  // The restart count outlives the restarts, so the fourth warning is still acknowledged but then
  // ends the update.
  EXPECT_EQ(step(warning(0x0023)), "Vmu 31[00 23] | Failed(device_error 0x0023)");
}

TEST_F(UpgradeMachine, WarningFileDifferent) {
  to_transfer();
  EXPECT_EQ(step(warning(0x0081)), "Vmu 31[00 81] | Confirm(warning_file_different)");
  EXPECT_EQ(step(in::Confirm{ConfirmKind::WarningFileDifferent, true}), "Vmu 7[]");
  EXPECT_EQ(step(notify(vmu::ABORT_CFM)), kRegister);  // restart from the registration

  make(250, 100);
  to_transfer();
  step(warning(0x0081));
  // Refusing ends the update at once, without an abort request or a wait for its confirmation.
  // Only acceptance goes through the abort, in order to restart.
  EXPECT_EQ(step(in::Confirm{ConfirmKind::WarningFileDifferent, false}), "Failed(user_aborted)");
}

TEST_F(UpgradeMachine, BatteryLow) {
  to_transfer();
  EXPECT_EQ(step(warning(0x0021)), "Vmu 31[00 21] | Confirm(battery_low)");
  // Here acceptance goes back only to the sync request, without registering again; refusal is the
  // answer that aborts, and it fails only after the headset confirms.
  EXPECT_EQ(step(in::Confirm{ConfirmKind::BatteryLow, true}), kSyncReq);

  make(250, 100);
  to_transfer();
  step(warning(0x0021));
  EXPECT_EQ(step(in::Confirm{ConfirmKind::BatteryLow, false}), "Vmu 7[]");
  EXPECT_EQ(step(notify(vmu::ABORT_CFM)), "Failed(user_aborted)");
}

TEST_F(UpgradeMachine, OtherDeviceErrorsEndTheUpdate) {
  to_transfer();
  // A code without special treatment is still acknowledged first, then fails with no question and
  // no abort request.
  EXPECT_EQ(step(warning(0x0042)), "Vmu 31[00 42] | Failed(device_error 0x0042)");
}

TEST_F(UpgradeMachine, RefusedConfirmationsAbort) {
  // Each resume point leads straight to one of the three questions. The pairs hold plain ints,
  // hence the cast below.
  for (auto [resume, kind] : {std::pair{2, ConfirmKind::TransferComplete}, std::pair{3, ConfirmKind::InProgress},
                              std::pair{4, ConfirmKind::Commit}}) {
    make(250, 100);
    resume_at(static_cast<std::uint8_t>(resume));
    step(start_cfm());
    EXPECT_EQ(step(in::Confirm{kind, false}), "Vmu 7[]");
    EXPECT_EQ(p.phase, ProtocolPhase::Aborting);
    EXPECT_EQ(step(notify(vmu::ABORT_CFM)), "Failed(user_aborted)");
  }
}

TEST_F(UpgradeMachine, ConfirmationsOfAnotherKindOrTwiceChangeNothing) {
  resume_at(2);
  step(start_cfm());
  // An answer counts only if its kind equals the pending one. The wrong kinds leave the question
  // open, so the right answer still works afterwards.
  EXPECT_EQ(step(in::Confirm{ConfirmKind::Commit, true}), "");
  EXPECT_EQ(step(in::Confirm{ConfirmKind::None, true}), "");
  EXPECT_EQ(p.pending_confirm, ConfirmKind::TransferComplete);
  EXPECT_EQ(step(in::Confirm{ConfirmKind::TransferComplete, true}), "Vmu 12[00]");
  // The first answer cleared the pending kind, so a repeated one cannot send the response to the
  // headset twice.
  EXPECT_EQ(step(in::Confirm{ConfirmKind::TransferComplete, true}), "");
  EXPECT_EQ(p.pending_confirm, ConfirmKind::None);
}

TEST_F(UpgradeMachine, WhileAbortingOnlyTheAbortConfirmationCounts) {
  to_transfer();
  EXPECT_EQ(step(in::UserAbort{}), "Vmu 7[]");
  // Each of these inputs has an effect in some other phase. Here not even the warning is
  // acknowledged.
  EXPECT_EQ(step(data_request(250, 0)), "");
  EXPECT_EQ(step(warning(0x0042)), "");
  EXPECT_EQ(step(reply(0x0007)), "");
  EXPECT_EQ(step(image(100)), "");
  EXPECT_EQ(step(in::Timer{1}), "");
  EXPECT_EQ(step(in::DataDrained{}), "");
  EXPECT_EQ(step(in::Confirm{ConfirmKind::TransferComplete, true}), "");
  EXPECT_EQ(p.phase, ProtocolPhase::Aborting);
  EXPECT_EQ(step(notify(vmu::ABORT_CFM)), "Failed(user_aborted)");
}

TEST_F(UpgradeMachine, StartWhileAbortingRestarts) {
  to_transfer();
  step(in::UserAbort{});
  // Start does not wait for the abort confirmation, and the reply that follows is matched again as
  // in a fresh run.
  EXPECT_EQ(step(in::Start{}), kRegister);
  EXPECT_EQ(p.phase, ProtocolPhase::Connecting);
  EXPECT_EQ(step(reply(0x0007)), kConnect);
}

TEST_F(UpgradeMachine, ImageBytesBeyondWhatIsOwedEndTheRequest) {
  to_transfer();
  EXPECT_EQ(step(data_request(50, 0)), "Begin(0,50) | Read(0,50)");
  // Only 50 bytes were owed but all 80 are sent and counted. The remainder stops at 0 instead of
  // wrapping below it, and the offset follows the bytes really sent.
  EXPECT_EQ(step(image(80)), "Data(last=0, 80) | Progress(80/250)");
  EXPECT_EQ(p.remaining, 0u);
  EXPECT_EQ(p.offset, 80u);
}

TEST_F(UpgradeMachine, UserAbortTurnsAPendingRestartIntoAPlainAbort) {
  to_transfer();
  step(warning(0x0023));
  EXPECT_TRUE(p.restart_after_abort);
  // The abort request already went out with the warning, so nothing more is sent; only the planned
  // restart is called off.
  EXPECT_EQ(step(in::UserAbort{}), "");
  EXPECT_FALSE(p.restart_after_abort);
  EXPECT_EQ(step(notify(vmu::ABORT_CFM)), "Failed(user_aborted)");
}

TEST_F(UpgradeMachine, UnreadablePacketFailsEvenWhileAborting) {
  to_transfer();
  step(in::UserAbort{});
  // A VMU header takes three bytes and this has two. Aborting ignores events it can read, but a
  // packet it cannot read still ends the update.
  EXPECT_EQ(step(in::Packet{gaia_request(0x0C80, {0x08, 0x00})}), "Failed(protocol not a VMU event)");
}

TEST_F(UpgradeMachine, UserAbortClearsAPendingConfirmation) {
  resume_at(4);
  step(start_cfm());
  EXPECT_EQ(step(in::UserAbort{}), "Vmu 7[]");
  EXPECT_EQ(p.pending_confirm, ConfirmKind::None);
  // Had the question stayed open, this late acceptance would send a commit in the middle of an
  // abort.
  EXPECT_EQ(step(in::Confirm{ConfirmKind::Commit, true}), "");
}

TEST_F(UpgradeMachine, PacketsThatAreNotVmuEventsFail) {
  struct Case {
    const char* name;
    GaiaPacket packet;
    const char* expected;
  };
  // The first two rows are the accepted forms: event id 0x12, then a VMU packet with opcode 0x0B
  // and length 0. 0xC003 is 0x4003 with the top bit set. The last row can be decoded, but its
  // opcode has no meaning, which gives a different reason.
  const Case cases[] = {
      {"legacy event with ack bit", {0x000A, 0xC003, {0x12, 0x0B, 0x00, 0x00}}, "Confirm(transfer_complete)"},
      {"legacy event", {0x001D, 0x4003, {0x12, 0x0B, 0x00, 0x00}}, "Confirm(transfer_complete)"},
      {"other event id", {0x000A, 0xC003, {0x13, 0x0B, 0x00, 0x00}}, "Failed(protocol not a VMU event)"},
      {"other command", {0x001D, 0x0C81, {0x0B, 0x00, 0x00}}, "Failed(protocol not a VMU event)"},
      {"reply of another vendor", {0x000A, 0x0107, {0}}, "Failed(protocol not a VMU event)"},
      {"unknown opcode", {0x001D, 0x0C80, {0x63, 0x00, 0x00}}, "Failed(protocol unexpected opcode)"},
  };
  for (const auto& c : cases) {
    make(250, 100);
    to_transfer();
    EXPECT_EQ(step(in::Packet{c.packet}), c.expected) << c.name;
  }
}

TEST_F(UpgradeMachine, RepliesAreMatchedToTheCommandWaitingForOne) {
  // A reply nobody waits for is dropped quietly, unlike an unreadable packet, which fails the
  // update.
  EXPECT_EQ(step(reply(0x0007)), "");  // nothing pending yet
  step(in::Start{});
  EXPECT_EQ(step(reply(0x0C00)), "");  // not the pending one
  EXPECT_EQ(step(reply(0x0007, 3)), kConnect);  // an error reply counts as a reply
  EXPECT_EQ(step(reply(0x0C00, 3)), kSyncReq);
  EXPECT_EQ(step(reply(0x0C00)), "");  // cleared
  EXPECT_FALSE(p.pending_reply.set);
}

TEST_F(UpgradeMachine, RestartKeepsFileSizesAndCounters) {
  to_transfer();
  step(data_request(250, 0));
  step(image(100));
  step(warning(0x0023));
  step(notify(vmu::ABORT_CFM));
  EXPECT_EQ(p.offset, 0u);
  EXPECT_EQ(p.sent, 0u);
  EXPECT_EQ(p.remaining, 0u);
  EXPECT_EQ(p.file_id, kFileId);
  EXPECT_EQ(p.total_size, 250u);
  EXPECT_EQ(p.chunk_size, 100u);
  // If this were reset like the transfer position, the limit of three restarts would never be
  // reached.
  EXPECT_EQ(p.abort_restarts, 1);
  // The restart has already sent the registration, so its reply is the one awaited.
  EXPECT_EQ(p.pending_reply, (PendingReply{true, 0x0007}));
}

TEST(UpgradeProtocol, ChunkSizeStaysWithinOneAndWhatAGaiaPayloadHolds) {
  // A chunk size of 0 would ask for reads of no bytes, so it is raised to 1.
  auto p = new_upgrade_protocol(1, 0);
  EXPECT_EQ(p.chunk_size, 1u);
  EXPECT_EQ(p.phase, ProtocolPhase::Idle);
  EXPECT_EQ(p.pending_confirm, ConfirmKind::None);
  store_at_least_one(p, 0);
  EXPECT_EQ(p.chunk_size, 1u);
  store_at_least_one(p, 990);
  EXPECT_EQ(p.chunk_size, 990u);
  // A headset that reports an absurd receive size must not yield an unencodable DATA packet.
  store_at_least_one(p, 0xFFFFFFFF);
  EXPECT_EQ(p.chunk_size, kMaxUpgradeChunk);
  // More than one largest chunk, so the first read is limited by the chunk size and not by the
  // file.
  p.total_size = 100'000;
  upgrade_protocol_step(p, in::Start{});
  upgrade_protocol_step(p, sync_cfm(0));
  upgrade_protocol_step(p, start_cfm());
  auto batch = upgrade_protocol_step(p, data_request(0, 0));
  // Index 0 holds the BeginBatch, index 1 the first read.
  const auto read = std::get<act::ReadImage>(batch.at(1));
  batch = upgrade_protocol_step(p, in::ImageBytes{Bytes(read.length), false});
  // Three header bytes, one last flag and the chunk together fill the 16-bit length exactly: 65535
  // - 3 - 1 leaves 65531 image bytes.
  EXPECT_EQ(wrap_vmu_packet(std::get<act::SendVmu>(batch.at(0)).packet).payload.size(), 0xFFFFu);
}

TEST(UpgradeProtocol, WrapAndParseNotifications) {
  const auto wrapped = wrap_vmu_packet(encode_sync_req(kFileId));
  EXPECT_EQ(wrapped, (GaiaPacket{0x001D, 0x0C02, {19, 0x00, 0x04, 0x11, 0x22, 0x33, 0x44}}));

  auto extra = parse_vmu_notification({0x001D, 0x0C80, {0x14, 0x00, 0x01, 0xAA, 0xFF}});
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (VmuPacket{0x14, {0xAA}}));  // trailing bytes ignored

  // The error carries the bytes needed, then those present. The header alone needs 3; with a
  // declared length of 2 the next case needs 5.
  EXPECT_EQ(parse_vmu_notification({0x001D, 0x0C80, {0x14, 0x00}}).error(), DecodeError::too_short(3, 2));
  EXPECT_EQ(parse_vmu_notification({0x001D, 0x0C80, {0x14, 0x00, 0x02, 0xAA}}).error(),
            DecodeError::too_short(5, 4));
  EXPECT_EQ(parse_vmu_notification({0x001D, 0x4003, {}}).error().kind, DecodeError::Kind::TooShort);
  // In the legacy form the event id comes first and is counted too, so the minimum is 4 and a
  // declared length of 2 needs 6.
  EXPECT_EQ(parse_vmu_notification({0x001D, 0x4003, {0x12, 0x14}}).error(), DecodeError::too_short(4, 2));
  EXPECT_EQ(parse_vmu_notification({0x001D, 0x4003, {0x12, 0x14, 0x00, 0x02, 0xAA}}).error(),
            DecodeError::too_short(6, 5));
  EXPECT_EQ(parse_vmu_notification({0x001D, 0x4003, {0x11, 0x14, 0x00, 0x00}}).error(),
            DecodeError::malformed("not a VMU_PACKET event"));
  // 0x0C02 is the command for data sent to the headset, so it is refused although its payload is
  // well formed.
  EXPECT_EQ(parse_vmu_notification({0x001D, 0x0C02, {0x14, 0x00, 0x00}}).error(),
            DecodeError::malformed("not a VMU upgrade-data notification"));
}

TEST(UpgradeProtocol, FailureReasons) {
  EXPECT_EQ(dfu_error_reason(DfuFailure::board_not_ready()), (DfuErrorReason{"board_not_ready", {}}));
  EXPECT_EQ(dfu_error_reason(DfuFailure::wrong_data_parameter()), (DfuErrorReason{"wrong_data_parameter", {}}));
  // The code is written with 0x and four upper-case digits, leading zeros kept.
  EXPECT_EQ(dfu_error_reason(DfuFailure::device_error(0x0081)), (DfuErrorReason{"device_error", "0x0081"}));
  EXPECT_EQ(dfu_error_reason(DfuFailure::device_error(0xABCD)), (DfuErrorReason{"device_error", "0xABCD"}));
  EXPECT_EQ(dfu_error_reason(DfuFailure::protocol("not a VMU event")), (DfuErrorReason{"protocol", "not a VMU event"}));
  EXPECT_EQ(dfu_error_reason(DfuFailure::user_aborted()), (DfuErrorReason{"user_aborted", {}}));
  EXPECT_EQ(dfu_error_reason(DfuFailure::unsupported_protocol_version(7)),
            (DfuErrorReason{"unsupported_protocol_version", "7"}));
}

TEST(UpgradeProtocol, ConfirmKindNames) {
  // Walks the values 0 to 4 by number, so a kind added later takes part only if the bound is
  // raised. None lies outside and cannot be made from a name.
  for (std::uint8_t k = 0; k < 5; ++k) {
    const auto kind = static_cast<ConfirmKind>(k);
    EXPECT_EQ(confirm_kind_from_name(confirm_kind_name(kind)), kind);
  }
  EXPECT_EQ(confirm_kind_name(ConfirmKind::WarningFileDifferent), "warning_file_different");
  EXPECT_EQ(confirm_kind_from_name("none"), std::nullopt);
}

}  // namespace
}  // namespace tamri::protocol
