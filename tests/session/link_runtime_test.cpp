// The link writer and the direct GAIA exchanges against the simulated headset.
#include "session_fixture.h"

#include "core/debug_text.h"
#include "gaia_runtime/gaia_runtime.h"
#include "protocol/frame.h"
#include "session/client.h"
#include "session/session_info.h"
#include "session/writer.h"

namespace tamri::session::test {
namespace {

using gaia_runtime::GaiaRuntimeError;

// The limit of an exchange the simulated headset answers: far above its answer time.
const auto kAnswered = scaled(5000ms);

// With reads stalled, no send can complete, so the first message ends by the limit. The writer
// must then report that one failure, answer the message's sender with an error, and end without
// trying the second message.
TEST_F(SessionTest, TheWriterReportsOneTimedOutSendAndStops) {
  auto sim = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
  auto opened = sim->attach_memory_link();
  sim->stall_reads(true);
  const auto limit = scaled(50ms);
  auto result = run([](std::shared_ptr<transport::HeadsetLink> link,
                       std::chrono::milliseconds limit) -> awaitable<std::pair<std::string, bool>> {
    auto in = runtime::unbounded_channel<WriterMessage>();
    auto failures = runtime::unbounded_channel<WriteFailure>();
    auto done = runtime::oneshot<LeaseSendAnswer>();
    // The 7 is the link generation. The writer puts it into the failure it reports, which is how
    // the expected text comes to end in "gen=7".
    auto writer = runtime::spawn(run_link_writer(limit, link, std::move(in.second), failures.first, 7));
    // Only this message carries an answer sender; the next one has none, so its loss could show up
    // only as a second send.
    WriterMessage first{std::move(done.first), {1, 2, 3}};
    (void)in.first.try_send(std::move(first));
    WriterMessage second{std::nullopt, {4}};
    (void)in.first.try_send(std::move(second));
    // The failure, the answer and the writer's end are awaited in turn. The sending end of the
    // message channel stays alive in this coroutine until it returns, so the writer cannot be
    // ending merely because its input closed.
    auto failure = co_await failures.second.recv();
    auto answer = co_await done.second.recv();
    (void)co_await writer.join();
    // True only if an answer arrived and holds an error. A sender dropped without answering leaves
    // the outer value empty and gives false.
    bool answered_with_error = answer && !*answer;
    // A missing failure becomes an empty string, which fails the text comparison below instead of
    // dereferencing nothing.
    co_return std::make_pair(failure ? failure->error + " gen=" + std::to_string(failure->generation) : "",
                             answered_with_error);
  }(opened.link, limit));
  EXPECT_EQ(result.first, "send failed: write did not complete within " + duration_text(limit) + " gen=7");
  EXPECT_TRUE(result.second);
  // Checked while reads are still stalled: once they resume, bytes waiting in the link could be
  // taken in and hide what the writer did.
  EXPECT_TRUE(sim->received_raw().empty());
  sim->stall_reads(false);
}

// Both exchanges run one after the other on the same link and incoming channel, so the first has
// to consume its whole reply for the second to start cleanly.
TEST_F(SessionTest, TransactAssemblesSplitRepliesAndSkipsUnrelatedFrames) {
  auto sim = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
  auto opened = sim->attach_memory_link();
  sim::Override o;
  o.split_reply = true;
  // 0x1A80 has neither the response bit pattern 0x0100 nor the error pattern 0x0180 in its type
  // bits, and its feature is 13 (0x1A80 >> 9), not 0. It cannot answer 0x000C and has to be passed
  // over.
  o.before = {sim::gaia(0x1A80, {0, 1})};
  sim->override_command(0x000C, o);
  auto size = run([](transport::OpenedLink& l) -> awaitable<tamri::expected<std::uint32_t, GaiaRuntimeError>> {
    // The caller owns the buffer, and it must outlive the call: the pieces of a split reply are
    // joined in it until a whole frame can be read.
    protocol::FrameBuffer buffer;
    co_return co_await gaia_runtime::read_max_rx_packet_size(*l.link, l.incoming, buffer, kAnswered);
  }(opened));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 264u);
  auto limit = run([](transport::OpenedLink& l) -> awaitable<tamri::expected<std::uint32_t, GaiaRuntimeError>> {
    co_return co_await gaia_runtime::negotiate_v4(*l.link, l.incoming, kAnswered);
  }(opened));
  ASSERT_TRUE(limit);
  EXPECT_EQ(*limit, 251u);
}

TEST_F(SessionTest, TransactFailuresSayWhatWentWrong) {
  struct Case {
    sim::Override behaviour;
    bool drop;
    std::chrono::milliseconds limit;  // short only where it is to run out
    std::string text;
  };
  // In the drop case the limit stays at kAnswered, far above the 20 ms before the drop, so the
  // closed link ends the wait and not the clock. Only the first case is meant to reach its limit.
  std::vector<Case> cases = {
      {sim::no_reply(), false, scaled(100ms), "timed out waiting for set protocol version V4"},
      {sim::no_reply(), true, kAnswered, "link closed before set protocol version V4"},
      {sim::error_reply(5), false, kAnswered,
       "protocol error: device rejected set protocol version V4 (V3 error status Some(5))"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case gets its own headset, so the list of received words checked at the end holds this
    // case's traffic alone.
    auto sim = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
    auto opened = sim->attach_memory_link();
    sim->override_command(0x000D, c.behaviour);
    auto limit = run([](transport::OpenedLink& l, std::shared_ptr<sim::SimHeadset> sim, bool drop,
                        std::chrono::milliseconds limit) -> awaitable<tamri::expected<std::uint32_t, GaiaRuntimeError>> {
      if (drop)
        runtime::spawn([](std::shared_ptr<sim::SimHeadset> sim) -> awaitable<void> {
          // The pause lets the request go out first, as the case expects 0x000D among the received
          // words; the drop then meets an exchange that is waiting for its reply. The headset is
          // passed as a parameter because the spawned coroutine outlives the lambda object, and
          // captures would die with it.
          co_await runtime::sleep_for(scaled(20ms));
          sim->drop_link();
        }(sim));
      co_return co_await gaia_runtime::negotiate_v4(*l.link, l.incoming, limit);
    }(opened, sim, c.drop, c.limit));
    ASSERT_FALSE(limit);
    EXPECT_EQ(gaia_runtime::to_string(limit.error()), c.text);
    // Nothing after the first failure went out.
    EXPECT_EQ(sim->received_words(), (std::vector<std::uint16_t>{0x000D}));
  }
  // A too short transport-info reply and an empty error reply.
  auto sim = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
  auto opened = sim->attach_memory_link();
  // The error text counts the payload bytes: {3, 0, 1, 8} gives the 4 at its end.
  sim->override_command(0x000C, sim::reply_payload({3, 0, 1, 8}, 1));
  auto short_reply = run([](transport::OpenedLink& l) -> awaitable<tamri::expected<std::uint32_t, GaiaRuntimeError>> {
    protocol::FrameBuffer buffer;
    co_return co_await gaia_runtime::read_max_rx_packet_size(*l.link, l.incoming, buffer, kAnswered);
  }(opened));
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(gaia_runtime::to_string(short_reply.error()), "protocol error: transport-info response too short: 4");
  sim::Override raw;
  // 0x0180 | 0x000C is 0x018C, the error form of the request's own word, so it matches the
  // request. With an empty payload there is no status byte to read, hence "None" where the table
  // above gets "Some(5)".
  raw.raw_reply = protocol::encode_frame_v1(sim::gaia(0x0180 | 0x000C, {}), false).value();
  sim->override_command(0x000C, raw);
  auto rejected = run([](transport::OpenedLink& l) -> awaitable<tamri::expected<std::uint32_t, GaiaRuntimeError>> {
    protocol::FrameBuffer buffer;
    co_return co_await gaia_runtime::read_max_rx_packet_size(*l.link, l.incoming, buffer, kAnswered);
  }(opened));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(gaia_runtime::to_string(rejected.error()),
            "protocol error: device rejected get max rx packet size (V3 error status None)");
}

// A stream that records what it is offered and answers with a different number, so a test can tell
// the raw packet size from the stream's own result. The batch methods succeed at once and play no
// part in the opt-in.
class RecordingStream : public transport::UpgradeStream {
 public:
  awaitable<tamri::expected<std::uint32_t, transport::TransportError>> opt_in(std::uint32_t max_rx) override {
    offered = max_rx;
    // Unsigned arithmetic: an offer below 8 would wrap to a huge value. The 264 used here gives
    // 256.
    co_return max_rx - 8;
  }
  awaitable<tamri::expected<void, transport::TransportError>> begin_batch(std::uint32_t) override { co_return tamri::expected<void, transport::TransportError>{}; }
  std::uint32_t window_credit() override { return 0; }
  awaitable<tamri::expected<void, transport::TransportError>> await_batch() override { co_return tamri::expected<void, transport::TransportError>{}; }
  // Empty until opt_in runs, which separates "never called" from any offered number.
  std::optional<std::uint32_t> offered;
};

TEST_F(SessionTest, TheStreamOptInGetsTheRawPacketSizeJustRead) {
  auto sim = std::make_shared<sim::SimHeadset>(rt.executor(), sim::HeadsetProfile{});
  auto opened = sim->attach_memory_link();
  RecordingStream stream;
  auto size = run([](transport::OpenedLink& l, RecordingStream& stream)
                      -> awaitable<tamri::expected<std::uint32_t, transport::TransportError>> {
    co_return co_await gaia_runtime::read_max_rx_before_stream(stream, *l.link, l.incoming, kAnswered);
  }(opened, stream));
  ASSERT_TRUE(size);
  EXPECT_EQ(stream.offered, std::optional<std::uint32_t>(264));
  // 264 - 8: the caller returns what the stream answered, not the size it read from the headset.
  EXPECT_EQ(*size, 256u);

  sim->override_command(0x000C, sim::no_reply());
  // A second stream, because the first already holds an offer and could not show that opt_in was
  // left out.
  RecordingStream unused;
  auto failed = run([](transport::OpenedLink& l, RecordingStream& stream)
                        -> awaitable<tamri::expected<std::uint32_t, transport::TransportError>> {
    co_return co_await gaia_runtime::read_max_rx_before_stream(stream, *l.link, l.incoming, scaled(50ms));
  }(opened, unused));
  ASSERT_FALSE(failed);
  EXPECT_EQ(transport::transport_error_text(failed.error()),
            "send failed: MAX_RX before the stream opt-in: timed out waiting for get max rx packet size");
  // The exchange's own error reaches the caller as a transport error of the send_failed kind, with
  // the exchange's text kept inside the message.
  EXPECT_EQ(transport::transport_error_code_name(failed.error()), "send_failed");
  EXPECT_FALSE(unused.offered);
}

TEST_F(SessionTest, SelectEqSetChecksTheFeatureGateBeforeSendingAnything) {
  struct Case {
    std::vector<protocol::FeatureVersion> features;
    std::string app_version;
    SessionError::Kind expected;
  };
  // Feature 5 is the one that matters: 0x0A03, the word select_eq_set sends, has 0x0A03 >> 9 = 5.
  // The first device lacks it, the second has it at version 0, which does not count as support,
  // and the third passes that check but fails on its 3.0.0 firmware.
  for (const auto& c : {Case{{{0, 1}}, "3.4.0", SessionError::Kind::FeatureNotSupported},
                        Case{{{5, 0}}, "3.4.0", SessionError::Kind::FeatureNotSupported},
                        Case{{{5, 1}}, "3.0.0", SessionError::Kind::FirmwareUpdateRequired}}) {
    protocol::DeviceState state;
    state.info.features = c.features;
    state.info.app_version_raw = c.app_version;
    auto commands = runtime::channel<SessionCommand>(kCommandChannelCapacity);
    // The session is published as ready, so a refusal can only come from the gate and not from the
    // session's state.
    auto status = runtime::watch<SessionState>(SessionState::ready());
    auto info = runtime::watch<SessionInfo>(build_session_info(1, kDevice, "QMX70.2", state, false));
    // The client is built straight from the channel ends, with no session behind it; the test
    // keeps the command receiver and can see whatever would have been sent.
    SessionClient client{commands.first, status.second, info.second};
    auto outcome = run([](SessionClient& c) -> awaitable<Outcome> { co_return co_await select_eq_set(c, 1); }(client));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.expected);
    EXPECT_FALSE(commands.second.try_recv().has_value());  // nothing was sent
  }
}

TEST(SessionInfoModel, TheModelComesFromTheReportedNameElseTheBluetoothName) {
  protocol::DeviceState state;
  // Neither string here names a known model, so the lookup falls through to the Bluetooth name.
  state.name = protocol::NameInfo{16, "custom", "x"};
  // The version is found behind the "fw " prefix. 2.20.9 is below the 2.21.0 minimum because the
  // second number decides (20 < 21), whatever the third one is.
  state.info.app_version_raw = "fw 2.20.9";
  auto from_bt = build_session_info(1, kDevice, "Anna's QMX40", state, false);
  EXPECT_EQ(from_bt.model, std::optional<std::string>("QMX40"));
  ASSERT_TRUE(from_bt.firmware_gate);
  EXPECT_TRUE(from_bt.firmware_gate->blocked);
  EXPECT_EQ(from_bt.firmware_gate->minimum, std::optional<std::string>("2.21.0"));
  auto none = build_session_info(1, kDevice, "Headphones", state, false);
  EXPECT_FALSE(none.model);
  // Without a model there is no minimum to compare with, so the gate is absent rather than open.
  EXPECT_FALSE(none.firmware_gate);
  // The reported name is trimmed and upper-cased before it is matched, and once it is recognised
  // it wins over the QMX40 in the Bluetooth name.
  state.name->model = " qmx70.2 ";
  auto reported = build_session_info(1, kDevice, "Anna's QMX40", state, true);
  EXPECT_EQ(reported.model, std::optional<std::string>("QMX70.2"));
  EXPECT_TRUE(reported.live_polling);
}

}  // namespace
}  // namespace tamri::session::test
