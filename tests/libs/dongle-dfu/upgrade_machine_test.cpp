// Dongle upgrade machine: the whole road through reboot and commit, and every branch
// that ends a run, with each ordered action batch asserted.
#include "dongle-dfu/upgrade_machine.h"

#include <gtest/gtest.h>

#include <numeric>

#include "dfu_text.h"

namespace tamri::dongle_dfu {
namespace {

using test::actions_text;
using test::packet;
namespace vmu = protocol::vmu;
// Four different bytes, so an id written in the wrong byte order cannot pass for "11 22 33 44" in
// the expected text.
constexpr std::uint32_t kFileId = 0x11223344;

// Drives one machine by hand, playing both device and driver. Each step feeds one input and
// returns the resulting batch as text; the to_... helpers walk a fresh machine to a given state.
// They start with input::Start, so call make() before using one again in the same test.
class DongleUpgrade : public ::testing::Test {
 protected:
  void SetUp() override { make(700); }
  // Replaces the image and the machine together, because chunk() compares offsets with the image
  // size while the machine was built with the same length.
  void make(std::uint32_t length) {
    image.resize(length);
    // The counter is a byte and wraps after 255, so byte i holds i mod 256: offset 249 holds 249
    // and offset 498 holds 242. Chunks read from different offsets here therefore differ in
    // content.
    std::iota(image.begin(), image.end(), std::uint8_t{0});
    m = new_dongle_upgrade_machine(kFileId, length);
  }
  // The batch is also kept in the member `last`, so a test can look at what the text leaves out,
  // such as the bytes of a DATA packet.
  std::string step(const DongleDfuInput& in) { return actions_text(last = upgrade_machine_step(m, in)); }
  // The chunk the driver would read for a ReadImage.
  input::ImageBytes chunk(std::uint32_t offset, std::uint32_t length) {
    // True only when the chunk ends exactly at the image's end: 600 + 100 = 700 is last, 498 + 102
    // = 600 is not. This local hides the fixture's `last`.
    const bool last = offset + length == image.size();
    return {last, offset, {image.begin() + offset, image.begin() + offset + length}};
  }
  // Resume point, then the id with its high byte first, then one more byte, six in all.
  // SyncRefusals shows that five are refused as malformed.
  static input::Packet sync_cfm(std::uint8_t resume, std::uint32_t id = kFileId) {
    return packet(vmu::SYNC_CFM, {resume, std::uint8_t(id >> 24), std::uint8_t(id >> 16),
                                  std::uint8_t(id >> 8), std::uint8_t(id), 0});
  }
  // Two 32-bit numbers, count before skip, each high byte first: a count of 600 becomes 00 00 02
  // 58. The skip is relative to where the previous request ended, not an offset from the start of
  // the image.
  static input::Packet data_request(std::uint32_t count, std::uint32_t skip) {
    std::vector<std::uint8_t> p;
    for (auto v : {count, skip})
      for (int s = 24; s >= 0; s -= 8) p.push_back(std::uint8_t(v >> s));
    return packet(vmu::DATA_BYTES_REQ, p);
  }
  // A status of 0 lets the run go on. Three bytes are needed, as StartConfirmationFailures shows
  // with two.
  static input::Packet start_cfm(std::uint8_t status = 0) { return packet(vmu::START_CFM, {status, 0, 0}); }

  // Leaves the machine waiting for SYNC_CFM; the resume point in that reply decides which branch
  // follows the start confirmation.
  void to_syncing() {
    step(input::Start{});
    step(input::Status{0, 0});
  }
  // Resume point 0 means the image is still to be sent, so the machine waits for the device to ask
  // for data.
  void to_data_request() {
    to_syncing();
    step(sync_cfm(0));
    step(start_cfm());
  }
  // Resume point 1 skips the transfer and goes straight to validation. A failed ASSERT in a helper
  // returns from the helper only, so the calling test carries on.
  void to_validating() {
    to_syncing();
    step(sync_cfm(1));
    ASSERT_EQ(step(start_cfm()), "Phase(2) | Send vmu 22[]");
  }
  // Resume point 3 goes to the commit stage without a transfer or a reboot in this run. After the
  // reply to COMMIT_REQ the update can no longer be aborted.
  void to_committing() {
    to_syncing();
    step(sync_cfm(3));
    step(start_cfm());
    ASSERT_EQ(step(packet(vmu::COMMIT_REQ)), "Send vmu 16[00] | Phase(4)");
  }

  std::vector<std::uint8_t> image;
  DongleUpgradeMachine m;
  DfuActions last;
};

TEST_F(DongleUpgrade, WholeRoadThroughRebootAndCommit) {
  EXPECT_EQ(step(input::Start{}), "Phase(0) | QueryStatus");
  EXPECT_EQ(step(input::Status{0, 0}), "Send vmu 19[11 22 33 44]");
  EXPECT_EQ(step(sync_cfm(0)), "Send vmu 1[]");
  EXPECT_EQ(step(start_cfm()), "Send vmu 21[] | Phase(1)");

  // A request for 600 bytes: 249, 249, 102, each read only after the previous was sent.
  EXPECT_EQ(step(data_request(600, 0)), "ReadImage(0,249)");
  EXPECT_EQ(step(chunk(0, 249)), "Send vmu 4[00 +249] | Progress(249/700) | ReadImage(249,249)");
  // A reference into `last`, which the next step() overwrites, so the bytes have to be compared
  // before then.
  const auto& data = std::get<action::SendVmu>(last[0]).packet.payload;
  // The first payload byte is the last-chunk flag, so the image bytes start at index 1.
  EXPECT_TRUE(std::equal(data.begin() + 1, data.end(), image.begin()));
  EXPECT_EQ(step(chunk(249, 249)), "Send vmu 4[00 +249] | Progress(498/700) | ReadImage(498,102)");
  EXPECT_EQ(step(chunk(498, 102)), "Send vmu 4[00 +102] | Progress(600/700)");
  // Once the 600 requested bytes are sent the machine reads no further by itself; the other 100
  // wait for a new request.
  EXPECT_EQ(m.state, UpgradeState::AwaitingDataRequest);
  // A count beyond the image is cut to the rest; the final chunk carries the last flag.
  EXPECT_EQ(step(data_request(5000, 0)), "ReadImage(600,100)");
  EXPECT_EQ(step(chunk(600, 100)), "Send vmu 4[01 +100] | Progress(700/700)");
  EXPECT_EQ(m.state, UpgradeState::LastDataSent);
  // Validation is asked for only after the driver reports the last chunk as written, not when the
  // send action is issued.
  EXPECT_EQ(step(input::LastDataWritten{}), "Phase(2) | Send vmu 22[]");

  // The payload is a delay in milliseconds, high byte first. 0x000A is 10 and is raised to 50,
  // while 0x0100 below is 256 and is used as it stands.
  EXPECT_EQ(step(packet(vmu::IS_VALIDATION_DONE_CFM, {0x00, 0x0A})), "ArmTimer(50)");
  EXPECT_EQ(step(input::TimerFired{}), "Send vmu 22[]");
  EXPECT_EQ(step(packet(vmu::IS_VALIDATION_DONE_CFM, {0x01, 0x00})), "ArmTimer(256)");
  EXPECT_EQ(step(input::TimerFired{}), "Send vmu 22[]");
  EXPECT_EQ(step(packet(vmu::TRANSFER_COMPLETE_IND)), "Send vmu 12[00] | Phase(3) | ExpectReboot");

  // After the reboot the handshake runs again from the status query, with the same file id.
  EXPECT_EQ(step(input::LinkRestored{}), "QueryStatus");
  EXPECT_EQ(step(input::Status{2, 2}), "Send vmu 19[11 22 33 44]");
  // Resume point 3 after the reboot makes the start confirmation lead to packet 14 instead of a
  // wait for data requests.
  EXPECT_EQ(step(sync_cfm(3)), "Send vmu 1[]");
  EXPECT_EQ(step(start_cfm()), "Send vmu 14[00]");
  EXPECT_EQ(step(packet(vmu::COMMIT_REQ)), "Send vmu 16[00] | Phase(4)");
  EXPECT_EQ(step(packet(vmu::COMPLETE_IND)), "CloseLink | Complete");
  EXPECT_EQ(m.state, UpgradeState::Done);
  EXPECT_EQ(m.last_resume_point, 3);

  // Done ignores everything.
  EXPECT_EQ(step(input::Start{}), "");
  EXPECT_EQ(step(input::UserAbort{}), "");
  EXPECT_EQ(step(packet(vmu::COMPLETE_IND)), "");
}

// The refusal comes before any sync request, so there is no update on the device to abort and the
// batch has no packet 7.
TEST_F(DongleUpgrade, RefusedStatusEndsWithoutAbort) {
  step(input::Start{});
  EXPECT_EQ(step(input::Status{3, 9}), "CloseLink | Fail ConnectFailed(3,9)");
  make(700);
  step(input::Start{});
  EXPECT_EQ(step(input::Status{1, 1}), "CloseLink | Fail ConnectFailed(1,1)");
}

// Every refused sync reply sends the abort request before the link closes; the order inside the
// batch is part of what is checked.
TEST_F(DongleUpgrade, SyncRefusals) {
  struct Case {
    const char* name;
    bool after_reboot;
    input::Packet reply;
    const char* failure;
  };
  // Resume points 0 and 1 are accepted on the first sync (the helpers rely on it) and refused only
  // after a reboot, where they would mean starting over. That is what the flag separates.
  const Case cases[] = {
      {"short", false, packet(vmu::SYNC_CFM, {0, 0x11, 0x22, 0x33, 0x44}), "Protocol(malformed_packet)"},
      {"other id", false, sync_cfm(0, 0x11223345), "Protocol(sync_id_mismatch)"},
      {"resume 7", false, sync_cfm(7), "Protocol(unsupported_resume_point)"},
      {"resume 6", false, sync_cfm(6), "RevertedAfterReboot"},
      {"resume 4", false, sync_cfm(4), "Protocol(unsupported_resume_point)"},
      {"resume 5", false, sync_cfm(5), "Protocol(unsupported_resume_point)"},
      {"resume 0 after reboot", true, sync_cfm(0), "Protocol(unexpected_resume_after_reboot)"},
      {"resume 1 after reboot", true, sync_cfm(1), "Protocol(unexpected_resume_after_reboot)"},
  };
  for (const auto& c : cases) {
    make(700);
    // A real pass through the reboot is needed here, since the machine tells the two syncs apart
    // by what it has been through.
    if (c.after_reboot) {
      to_validating();
      step(packet(vmu::TRANSFER_COMPLETE_IND));
      step(input::LinkRestored{});
      step(input::Status{0, 0});
    } else {
      to_syncing();
    }
    EXPECT_EQ(step(c.reply), std::string("Send vmu 7[] | CloseLink | Fail ") + c.failure) << c.name;
    EXPECT_EQ(m.state, UpgradeState::Done) << c.name;
  }
}

// Resume point 2 after a reboot sends the run back to validation, which allows another reboot. Two
// such rounds pass; the third sync_cfm(2) ends the run, and without an abort request.
TEST_F(DongleUpgrade, ResumePointTwoAfterRebootRepeatsValidationTwiceThenGivesUp) {
  to_validating();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(step(packet(vmu::TRANSFER_COMPLETE_IND)), "Send vmu 12[00] | Phase(3) | ExpectReboot");
    EXPECT_EQ(step(input::LinkRestored{}), "QueryStatus");
    EXPECT_EQ(step(input::Status{0, 0}), "Send vmu 19[11 22 33 44]");
    EXPECT_EQ(step(sync_cfm(2)), "Send vmu 1[]") << round;
    EXPECT_EQ(step(start_cfm()), "Phase(2) | Send vmu 22[]");
  }
  step(packet(vmu::TRANSFER_COMPLETE_IND));
  step(input::LinkRestored{});
  step(input::Status{0, 0});
  EXPECT_EQ(step(sync_cfm(2)), "CloseLink | Fail Protocol(reboot_not_happening)");
}

TEST_F(DongleUpgrade, LinkRestoredOnlyCountsAfterAReboot) {
  to_syncing();
  EXPECT_EQ(step(input::LinkRestored{}), "");  // first connection: not a reboot
  make(700);
  to_validating();
  step(packet(vmu::TRANSFER_COMPLETE_IND));
  EXPECT_EQ(step(input::LinkRestored{}), "QueryStatus");
  // Back again while still querying or syncing after the reboot: query afresh.
  EXPECT_EQ(step(input::LinkRestored{}), "QueryStatus");
  step(input::Status{0, 0});
  EXPECT_EQ(step(input::LinkRestored{}), "QueryStatus");
  // Still the 1 given by to_validating(): the repeated queries leave the resume point alone until
  // a new SYNC_CFM arrives.
  EXPECT_EQ(m.resume_point, 1);
}

// A truncated confirmation is malformed, while a complete one with a non-zero status fails with
// that status as the device error. Both abort first.
TEST_F(DongleUpgrade, StartConfirmationFailures) {
  to_syncing();
  step(sync_cfm(0));
  EXPECT_EQ(step(packet(vmu::START_CFM, {0, 0})), "Send vmu 7[] | CloseLink | Fail Protocol(malformed_packet)");
  make(700);
  to_syncing();
  step(sync_cfm(0));
  EXPECT_EQ(step(start_cfm(5)), "Send vmu 7[] | CloseLink | Fail DeviceError(0x0005)");
}

TEST_F(DongleUpgrade, DataRequestsOutOfRange) {
  // The largest skip guards against wrap-around: 0xFFFFFFFF + 10 in 32 bits is 9, which would look
  // like a valid position. The last row has 7 bytes where two 32-bit numbers need 8.
  const std::pair<input::Packet, const char*> cases[] = {
      {data_request(0, 0), "Protocol(data_request_out_of_range)"},      // count 0
      {data_request(10, 700), "Protocol(data_request_out_of_range)"},   // starts at the end
      {data_request(10, 701), "Protocol(data_request_out_of_range)"},
      {data_request(10, 0xFFFFFFFF), "Protocol(data_request_out_of_range)"},
      {packet(vmu::DATA_BYTES_REQ, {0, 0, 0, 1, 0, 0, 0}), "Protocol(malformed_packet)"},
  };
  for (const auto& [request, failure] : cases) {
    make(700);
    to_data_request();
    EXPECT_EQ(step(request), std::string("Send vmu 7[] | CloseLink | Fail ") + failure);
  }
}

TEST_F(DongleUpgrade, SkipMovesTheOffsetFromWhereTheLastRequestEnded) {
  to_data_request();
  step(data_request(100, 0));
  step(chunk(0, 100));
  // The first request ended at 100, and skipping 200 from there gives offset 300. The 50 bytes fit
  // in one read.
  EXPECT_EQ(step(data_request(50, 200)), "ReadImage(300,50)");
}

TEST_F(DongleUpgrade, ChunkThatDoesNotMatchTheReadFailsWithAbort) {
  // The outstanding read is ReadImage(0,249), and each row departs from it in one respect.
  const input::ImageBytes wrong[] = {
      {true, 0, std::vector<std::uint8_t>(249)},    // last flag but not at the end
      {false, 1, std::vector<std::uint8_t>(249)},   // wrong offset
      {false, 0, std::vector<std::uint8_t>(248)},   // wrong length
  };
  for (const auto& w : wrong) {
    make(700);
    to_data_request();
    step(data_request(600, 0));
    EXPECT_EQ(step(w), "Send vmu 7[] | CloseLink | Fail Protocol(file_chunk_mismatch)");
  }
  // At the image's end the flag must be set.
  make(100);
  to_data_request();
  step(data_request(100, 0));
  EXPECT_EQ(step(input::ImageBytes{false, 0, std::vector<std::uint8_t>(100)}),
            "Send vmu 7[] | CloseLink | Fail Protocol(file_chunk_mismatch)");
}

// A well-formed error is first echoed in packet 31 with its own two bytes. Code 0x0081 has a
// failure name of its own; the others here come out as DeviceError with the number.
TEST_F(DongleUpgrade, DeviceErrorsAreAcknowledgedThenEndTheRun) {
  to_data_request();
  EXPECT_EQ(step(packet(vmu::ERROR_WARN_IND, {0x00, 0x81})),
            "Send vmu 31[00 81] | Send vmu 7[] | CloseLink | Fail Protocol(sync_id_different)");
  make(700);
  to_validating();
  EXPECT_EQ(step(packet(vmu::ERROR_WARN_IND, {0x12, 0x34})),
            "Send vmu 31[12 34] | Send vmu 7[] | CloseLink | Fail DeviceError(0x1234)");
  make(700);
  to_committing();  // past the point of aborting
  EXPECT_EQ(step(packet(vmu::ERROR_WARN_IND, {0x00, 0x42})),
            "Send vmu 31[00 42] | CloseLink | Fail DeviceError(0x0042)");
  make(700);
  to_validating();
  // One byte is not a whole code, so there is nothing to echo and packet 31 is left out.
  EXPECT_EQ(step(packet(vmu::ERROR_WARN_IND, {0x00})),
            "Send vmu 7[] | CloseLink | Fail Protocol(malformed_packet)");
  // Rebooting: unlike an unexpected opcode there, a device error still asks for an abort.
  make(700);
  to_validating();
  step(packet(vmu::TRANSFER_COMPLETE_IND));
  EXPECT_EQ(step(packet(vmu::ERROR_WARN_IND, {0x00, 0x42})),
            "Send vmu 31[00 42] | Send vmu 7[] | CloseLink | Fail DeviceError(0x0042)");
  make(700);
  step(input::Start{});  // not yet inside an update
  EXPECT_EQ(step(packet(vmu::ERROR_WARN_IND, {0x00, 0x81})), "CloseLink | Fail Protocol(unexpected_opcode)");
}

// Whether packet 7 precedes CloseLink depends on the state: it is sent while waiting for data or
// validating, but not while waiting for the reboot.
TEST_F(DongleUpgrade, UnexpectedOpcodesAbortOnlyInsideAnUpdate) {
  to_data_request();
  EXPECT_EQ(step(packet(vmu::COMMIT_REQ)), "Send vmu 7[] | CloseLink | Fail Protocol(unexpected_opcode)");
  make(700);
  to_validating();
  step(packet(vmu::TRANSFER_COMPLETE_IND));
  EXPECT_EQ(step(packet(vmu::SYNC_CFM)), "CloseLink | Fail Protocol(unexpected_opcode)");  // rebooting
  make(700);
  to_validating();
  EXPECT_EQ(step(packet(vmu::IS_VALIDATION_DONE_CFM, {0x01})),
            "Send vmu 7[] | CloseLink | Fail Protocol(malformed_packet)");
  // A stale ABORT_CFM before the transfer starts is ignored.
  make(700);
  step(input::Start{});
  EXPECT_EQ(step(packet(vmu::ABORT_CFM)), "");
  step(input::Status{0, 0});
  EXPECT_EQ(step(packet(vmu::ABORT_CFM)), "");
  step(sync_cfm(0));
  EXPECT_EQ(step(packet(vmu::ABORT_CFM)), "");
  // The three stale confirmations left the normal sequence undisturbed: the machine now waits for
  // START_CFM.
  EXPECT_EQ(m.state, UpgradeState::Starting);
}

TEST_F(DongleUpgrade, CompletionResults) {
  // Results 1 and 2 both count as success and 0 as a failed commit. An empty payload or another
  // value is malformed. None of them aborts, as the commit is already under way.
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {{1}, "CloseLink | Complete"},
      {{2}, "CloseLink | Complete"},
      {{0}, "CloseLink | Fail Protocol(commit_failed)"},
      {{}, "CloseLink | Fail Protocol(malformed_packet)"},
      {{3}, "CloseLink | Fail Protocol(malformed_packet)"},
  };
  for (const auto& [payload, expected] : cases) {
    make(700);
    to_committing();
    EXPECT_EQ(step(packet(vmu::COMPLETE_IND_ALT, payload)), expected);
  }
}

TEST_F(DongleUpgrade, UserAbort) {
  // Inside an update: ABORT_REQ, then only the confirmation (and warnings) matter.
  to_validating();
  // The link stays open after the request; the run ends only when ABORT_CFM arrives.
  EXPECT_EQ(step(input::UserAbort{}), "Send vmu 7[]");
  // A second abort must not send a second request.
  EXPECT_EQ(step(input::UserAbort{}), "");
  EXPECT_EQ(step(packet(vmu::TRANSFER_COMPLETE_IND)), "");
  // Warnings are still echoed while aborting but no longer end the run, and a truncated one is
  // dropped instead of failing as malformed.
  EXPECT_EQ(step(packet(vmu::ERROR_WARN_IND, {0x00, 0x21})), "Send vmu 31[00 21]");
  EXPECT_EQ(step(packet(vmu::ERROR_WARN_IND, {0x00})), "");
  EXPECT_EQ(step(packet(vmu::ABORT_CFM)), "CloseLink | Fail UserAborted");

  // Outside one: the run just ends.
  make(700);
  to_validating();
  step(packet(vmu::TRANSFER_COMPLETE_IND));
  // Waiting for the reboot, the machine has no confirmation to wait for, so it ends at once. The
  // same holds below for a machine that was never started.
  EXPECT_EQ(step(input::UserAbort{}), "CloseLink | Fail UserAborted");
  make(700);
  EXPECT_EQ(step(input::UserAbort{}), "CloseLink | Fail UserAborted");

  // While committing it is ignored.
  make(700);
  to_committing();
  // The abort is dropped, not remembered: the state stays Committing and the run can still
  // complete.
  EXPECT_EQ(step(input::UserAbort{}), "");
  EXPECT_EQ(m.state, UpgradeState::Committing);
}

// Covers a machine not yet started and one waiting for a data request. A chunk without an
// outstanding read, or a write report before the final chunk, must not move it on.
TEST_F(DongleUpgrade, InputsThatDoNotFitTheStateAreIgnored) {
  EXPECT_EQ(step(input::Status{0, 0}), "");
  EXPECT_EQ(step(input::TimerFired{}), "");
  to_data_request();
  EXPECT_EQ(step(input::Start{}), "");
  EXPECT_EQ(step(input::Status{0, 0}), "");
  EXPECT_EQ(step(chunk(0, 10)), "");
  EXPECT_EQ(step(input::LastDataWritten{}), "");
  EXPECT_EQ(m.state, UpgradeState::AwaitingDataRequest);
}

TEST(DongleFileId, FirstDigestWordBigEndianAndSyncCarriesItInOrder) {
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  // The id is the first four digest bytes read as one big-endian number.
  EXPECT_EQ(dongle_file_id(abc), 0xBA7816BFu);  // SHA-256("abc") begins ba 78 16 bf
  EXPECT_EQ(test::packet_text(encode_dongle_sync_req(1)), "vmu 19[00 00 00 01]");
}

}  // namespace
}  // namespace tamri::dongle_dfu
