// Dongle version query machine: the road to the version and each way it ends early.
#include "dongle-dfu/version_machine.h"

#include <gtest/gtest.h>

#include "dfu_text.h"

namespace tamri::dongle_dfu {
namespace {

using test::actions_text;
using test::packet;
namespace vmu = protocol::vmu;

// Holds one default-constructed machine. GoogleTest builds a new fixture for each test, so only a
// test that runs several queries has to reset `m` itself.
class VersionQuery : public ::testing::Test {
 protected:
  std::string step(const DongleDfuInput& in) { return actions_text(version_machine_step(m, in)); }
  // Leaves the machine waiting for VERSION_CFM, the one point where a stray ABORT_CFM is
  // tolerated.
  void to_awaiting_version() {
    ASSERT_EQ(step(input::Start{}), "QueryStatus");
    ASSERT_EQ(step(input::Status{0, 0}), "Send vmu 25[]");
  }
  VersionQueryMachine m;
};

TEST_F(VersionQuery, ReadsVersionThenExtraAndIgnoresAnEarlyAbortConfirm) {
  to_awaiting_version();
  EXPECT_EQ(step(packet(vmu::ABORT_CFM)), "");
  // Three 16-bit numbers, high byte first: 0x0003 is major 3, 0x0015 is minor 21 and 0x0102 is
  // 258, shown after "ps".
  EXPECT_EQ(step(packet(vmu::VERSION_CFM, {0x00, 0x03, 0x00, 0x15, 0x01, 0x02})), "Send vmu 27[]");
  // Nine bytes arrive and eight are kept: the final 9 is missing from the expected text. Fewer
  // than eight are refused, as EndsEarly shows.
  EXPECT_EQ(step(packet(vmu::VERSION_EXTRA_CFM, {'Z', 'D', 'N', 'G', 0xFF, 0, 0, 0, 9})),
            "CloseLink | Version(3.21 ps258 5a444e47ff000000)");
  EXPECT_EQ(m.state, VersionState::Done);
  EXPECT_EQ(step(input::Start{}), "");
}

// Status 2 proceeds like status 0, and its second value plays no part; status 3 ends the query.
TEST_F(VersionQuery, StatusTwoAlsoProceeds) {
  step(input::Start{});
  EXPECT_EQ(step(input::Status{2, 7}), "Send vmu 25[]");
}

// None of these endings sends a packet first: unlike the upgrade machine, a device error is not
// echoed and no abort is requested.
TEST_F(VersionQuery, EndsEarly) {
  struct Case {
    const char* name;
    std::vector<DongleDfuInput> before;
    DongleDfuInput last;
    const char* expected;
  };
  // Two starting points for the rows: `awaiting` stops before the version reply, and `extra` adds
  // a valid one, so the next packet expected is VERSION_EXTRA_CFM.
  const std::vector<DongleDfuInput> awaiting{input::Start{}, input::Status{0, 0}};
  std::vector<DongleDfuInput> extra = awaiting;
  extra.push_back(packet(vmu::VERSION_CFM, {0, 1, 0, 2, 0, 3}));
  const Case cases[] = {
      {"refused status", {input::Start{}}, input::Status{3, 9}, "CloseLink | Fail ConnectFailed(3,9)"},
      {"short version", awaiting, packet(vmu::VERSION_CFM, {0, 1, 0, 2, 0}), "CloseLink | Fail Protocol(malformed_packet)"},
      {"extra first", awaiting, packet(vmu::VERSION_EXTRA_CFM, std::vector<std::uint8_t>(8)),
       "CloseLink | Fail Protocol(unexpected_opcode)"},
      {"device error", awaiting, packet(vmu::ERROR_WARN_IND, {0x00, 0x21}), "CloseLink | Fail DeviceError(0x0021)"},
      {"short error", extra, packet(vmu::ERROR_WARN_IND, {0x00}), "CloseLink | Fail Protocol(malformed_packet)"},
      {"short extra", extra, packet(vmu::VERSION_EXTRA_CFM, std::vector<std::uint8_t>(7)),
       "CloseLink | Fail Protocol(malformed_packet)"},
      {"abort confirm late", extra, packet(vmu::ABORT_CFM), "CloseLink | Fail Protocol(unexpected_opcode)"},
      {"packet while querying status", {input::Start{}}, packet(vmu::VERSION_CFM, std::vector<std::uint8_t>(6)),
       "CloseLink | Fail Protocol(unexpected_opcode)"},
      {"user abort", awaiting, input::UserAbort{}, "CloseLink | Fail UserAborted"},
  };
  for (const auto& c : cases) {
    // The rows share one fixture and each leaves the machine in Done, where further input is
    // ignored, so it must start afresh.
    m = {};
    // The batches of the lead-in are not checked here; only the answer to the last input is.
    for (const auto& in : c.before) step(in);
    EXPECT_EQ(step(c.last), c.expected) << c.name;
    EXPECT_EQ(m.state, VersionState::Done) << c.name;
  }
}

// Before Start even an accepted status does nothing. Once under way, inputs that belong to an
// upgrade (link restored, image bytes) are ignored and do not end the query.
TEST_F(VersionQuery, InputsOutsideTheQueryAreIgnored) {
  EXPECT_EQ(step(input::Status{0, 0}), "");
  EXPECT_EQ(step(input::TimerFired{}), "");
  to_awaiting_version();
  EXPECT_EQ(step(input::LinkRestored{}), "");
  EXPECT_EQ(step(input::ImageBytes{}), "");
  EXPECT_EQ(m.state, VersionState::AwaitingVersion);
}

}  // namespace
}  // namespace tamri::dongle_dfu
