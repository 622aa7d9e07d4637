// The control session against the simulated dongle, with scaled timings: start-up,
// requests and their ids, mode changes, pairing, the microphone mute, completions lost
// and recovered, deadlines, and how the session ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "dongle/control/control.h"
#include "dongle/dongle_fixture.h"
#include "runtime/timer.h"
#include "support/co_assert.h"

namespace tamri::dongle_test {
using namespace tamri::dongle;
namespace {

using boost::asio::awaitable;
using sim::Bytes;
using sim::SimReply;
namespace dp = dongle_protocol;
namespace op = dp::opcode;

// Masks for the activity word of a STATUS record: 0x0004 and 0x0800. The session uses that word to
// choose the error code for some results.
constexpr std::uint16_t kCallActive = 1U << 2;
constexpr std::uint16_t kMicInUse = 1U << 11;

// The session works on the runtime's executor while the test's own thread scripts the dongle and
// polls for effects. What the session does without being asked is therefore awaited with
// wait_until, whereas the effects of a command can be checked once its task has returned.
class ControlTest : public ::testing::Test {
 protected:
  ControlTest() {
    bus = sim::SimHidBus::create();
    dongle = sim::SimDongle::create();
    bus->plug(dongle, NodeForm::Separate);
    backend = backend_on(bus);
    // Far above the simulated dongle's answer times: a test whose outcome is one of them
    // running out shortens it.
    timings.reply = scaled(5s);
    timings.mode_completion = scaled(5s);
    timings.pairing_completion = scaled(5s);
    timings.mute_set_reply = scaled(5s);
  }
  // The session is closed first, so it sends nothing more when the refusals are read. Every test
  // thereby also checks that the dongle accepted each report it was sent.
  ~ControlTest() override {
    if (session) rt.block_on(session->close());
    EXPECT_EQ(dongle->refusals(), std::vector<sim::Refusal>{}) << "reports the dongle did not take";
  }

  // This returns while the start-up exchange is still to run. Timings, the dongle's records and
  // scripted replies for start-up must be in place before the call.
  std::shared_ptr<ControlSession> start() {
    auto link = backend->open_hid_path(default_id(), LinkKind::Control);
    EXPECT_TRUE(link);
    auto started = start_control_session(std::move(*link), timings,
                                         [this](const ControlState&) { ++publications; }, rt.executor());
    EXPECT_TRUE(started);
    session = *started;
    return session;
  }

  // Starts and waits for the first publication.
  std::shared_ptr<ControlSession> start_ready() {
    start();
    EXPECT_TRUE(wait_until([&] { return publications > 0; })) << "the session did not start";
    return session;
  }

  // The limit is scaled in here, so callers pass it unscaled. The predicate is tried before the
  // clock is read, so one that already holds succeeds however late it is.
  template <class P>
  bool wait_until(P predicate, std::chrono::milliseconds limit = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + scaled(limit);
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // This is for tasks that must end with a value. Without one there is no T to return, so the
  // failure is recorded and the process aborted.
  template <class T>
  T run(awaitable<T> task) {
    auto r = rt.block_on(std::move(task));
    if (!r) {
      ADD_FAILURE() << "task ended without a value: " << r.error().detail;
      std::abort();
    }
    return std::move(*r);
  }

  // The star copies the state out, so a test looks at one consistent snapshot even if the session
  // publishes meanwhile. It is empty until the session has published.
  std::optional<ControlState> state() const { return *session->state().borrow(); }

  std::vector<test::CapturedRecord> logged(std::string_view message) const {
    std::vector<test::CapturedRecord> out;
    for (auto& r : capture.records())
      if (r.message == message) out.push_back(r);
    return out;
  }

  // Changes the activity only and leaves the sequence number as it is. It is meant for use before
  // start(), where the start-up read picks the record up; a running session gets its changes
  // through emit_status.
  void set_activity(std::uint16_t activity) {
    auto s = dongle->status();
    s.activity = activity;
    dongle->set_status(s);
  }

  // Members are destroyed in reverse order: the session goes before the runtime it ran on, and the
  // capture goes last, so it still receives what is logged in between.
  test::ScopedCapture capture;
  runtime::Runtime rt;
  std::shared_ptr<sim::SimHidBus> bus;
  std::shared_ptr<sim::SimDongle> dongle;
  std::shared_ptr<HidBackend> backend;
  SessionTimings timings;
  // Atomic because the callback counts on the runtime's side while the test's thread reads.
  std::atomic<int> publications{0};
  std::shared_ptr<ControlSession> session;
};

std::string error_of(const ControlError& e) { return std::string(e.code) + " / " + e.detail; }

// Flattens a result into one text, so that tables can hold success and failure in the same column:
// a mode change gives the name of its result, other successes "ok", and errors "code / detail".
template <class T>
std::string outcome(const ControlResult<T>& r) {
  if (r) {
    if constexpr (std::is_same_v<T, SetModeResult>) return std::string(to_string(*r));
    else return "ok";
  }
  return error_of(r.error());
}

// Ids are 16 bits wide. After 65535 a plain increment would give 0, which is skipped, so the next
// one is 1.
TEST(ControlCoreIds, NeverZeroAndWrapToOne) {
  auto [tx, rx] = runtime::watch<std::optional<ControlState>>(std::nullopt);
  ControlCore core({}, std::move(tx), {});
  EXPECT_EQ(core.next_request_id(), 1);
  core.last_request_id = 65534;
  EXPECT_EQ(core.next_request_id(), 65535);
  EXPECT_EQ(core.next_request_id(), 1);
}

TEST_F(ControlTest, StartsWithInfoStatusPeerAndMute) {
  start_ready();
  auto s = state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->info, sim::consumer_info());
  ASSERT_TRUE(s->status && s->peer && s->local_mic_mute);
  EXPECT_EQ(s->peer->name, "QMX70.2");
  const auto requests = dongle->requests();
  // Start-up is exactly these four requests in this order. The info read first decides the rest:
  // with both STATUS commands on offer, the v3 form is used and the older one is not sent.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].opcode, op::get_info);
  EXPECT_EQ(requests[0].request_id, 1);
  EXPECT_EQ(requests[1].opcode, op::status_v3);
  EXPECT_EQ(requests[1].payload, Bytes{0x01});
  EXPECT_EQ(requests[2].opcode, op::get_peer);
  EXPECT_EQ(requests[3].opcode, op::get_local_mic_mute);
  auto info = logged("dongle control: info");
  ASSERT_EQ(info.size(), 1u);
  // Bit n of this word stands for opcode n: 0x1e holds bits 1 to 4 for the four low opcodes, and
  // 0x00130000 holds bits 16, 17 and 20 for 0x10, 0x11 and 0x14. Tests below clear single bits to
  // take a command away.
  EXPECT_EQ(info[0].field("commands"), "0x0013041e");
  EXPECT_EQ(info[0].field("capabilities"), "0x00000800");
  EXPECT_EQ(info[0].target, "tamri_app_lib::dongle::control");
}

TEST_F(ControlTest, GetInfoUnansweredTwiceThenAnswered) {
  timings.reply = scaled(1s);  // runs out twice; the third answer beats it
  // Each script() call covers one request for that opcode. Two silent replies are queued, and the
  // third request gets the dongle's normal answer.
  dongle->script(op::get_info, SimReply().quiet());
  dongle->script(op::get_info, SimReply().quiet());
  start_ready();
  EXPECT_EQ(dongle->request_count(op::get_info), 3u);
  EXPECT_TRUE(logged("dongle control session did not start").empty());
}

TEST_F(ControlTest, GetInfoUnansweredThreeTimes) {
  timings.reply = scaled(500ms);  // runs out each time
  // Three silent replies use up every attempt; the count below shows that there is no fourth.
  for (int i = 0; i < 3; ++i) dongle->script(op::get_info, SimReply().quiet());
  start();
  // A command queued while start-up fails is answered that the session ended.
  auto queued = run(session->read_peer());
  EXPECT_EQ(outcome(queued), "dongle_link_lost / control session ended");
  ASSERT_TRUE(wait_until([&] { return session->ended(); }));
  auto warn = logged("dongle control session did not start");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::Level::Warn);
  EXPECT_EQ(warn[0].line(), "dongle control session did not start code=dongle_timeout detail=no response to opcode 0x01");
  EXPECT_EQ(dongle->request_count(op::get_info), 3u);
  // A session that never got through start-up publishes nothing, so waiting for a first state
  // alone would hang here; ended() is what tells.
  EXPECT_EQ(publications, 0);
}

// Only silence is worth another try. A refusal, an unreadable payload or an answer with the wrong
// opcode ends start-up at the first request, with one warning that carries the exact cause.
TEST_F(ControlTest, StartUpRefusalsAreNotRetried) {
  struct Case {
    const char* name;
    std::uint8_t opcode;
    SimReply reply;
    std::uint32_t commands;
    const char* line;
  };
  // Without bit 3 the session falls back to the older STATUS, opcode 0x02, which the third case
  // answers wrongly.
  const std::uint32_t no_v3 = sim::consumer_info().commands & ~(1U << 3);
  // Status 20 shows up as 0x14 in the text. The second payload is one byte short of the 44 needed.
  const Case cases[] = {
      {"GET_INFO refused", op::get_info, SimReply().with_status(20).with_payload({}), sim::consumer_info().commands,
       "code=dongle_not_ready detail=opcode 0x01 result 0x14 reason 0x00"},
      {"GET_INFO unreadable", op::get_info, SimReply().with_payload(Bytes(43, 0)), sim::consumer_info().commands,
       "code=dongle_protocol detail=GET_INFO: TooShort { need: 44, got: 43 }"},
      {"STATUS answered with another opcode", op::status, SimReply().with_opcode(op::get_peer), no_v3,
       "code=dongle_protocol detail=response opcode 0x04 for request 0x02"},
  };
  timings.reply = scaled(2s);  // every answer comes at once; none may time out
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for this round alone, so that lines of earlier rounds are not counted again.
    test::ScopedCapture local;
    // This dongle has a serial and so an id of its own, because the fixture's dongle stays plugged
    // in on the same bus.
    auto d = sim::SimDongle::create(sim::SimDongleOptions::with_serial("00000000000A"));
    auto info = sim::consumer_info();
    info.commands = c.commands;
    d->set_info(info);
    d->script(c.opcode, c.reply);
    bus->plug(d, NodeForm::Shared);
    auto link = backend->open_hid_path(dongle_protocol::DongleId{{0xA0, 0, 0, 0, 0, 0}}, LinkKind::Control);
    ASSERT_TRUE(link);
    auto s = start_control_session(std::move(*link), timings, {}, rt.executor());
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_until([&] { return (*s)->ended(); }));
    EXPECT_EQ(d->request_count(op::get_info), 1u);
    std::vector<std::string> lines;
    for (auto& r : local.records())
      if (r.message == "dongle control session did not start") lines.push_back(r.line());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("dongle control session did not start ") + c.line);
    // The wrong-opcode answer still carries the id of the waiting request, so it fails that
    // request and is not filed as a late one.
    for (auto& r : local.records()) EXPECT_NE(r.message, "late dongle response dropped");
    bus->unplug(*d);
  }
}

TEST_F(ControlTest, WithoutStatusCommandsTheFirstStatusEventIsAccepted) {
  auto info = sim::consumer_info();
  // Bits 2 and 3 are the two STATUS commands. With both gone, start-up asks for no status and
  // publishes without one.
  info.commands &= ~((1U << 2) | (1U << 3));
  dongle->set_info(info);
  auto s = dongle->status();
  s.sequence = 0x80000000U;  // far "ahead" of anything held: none is held yet
  dongle->set_status(s);
  start_ready();
  EXPECT_EQ(dongle->request_count(op::status) + dongle->request_count(op::status_v3), 0u);
  EXPECT_FALSE(state()->status);
  // Measured against 0x80000000, 5 would be the older one: the difference 0x80000005 is negative
  // as a signed number. It is accepted because the session holds nothing to compare it with.
  dongle->emit_status([](dp::DongleStatus& st) { st.sequence = 5; });
  ASSERT_TRUE(wait_until([&] { return state()->status.has_value(); }));
  EXPECT_EQ(state()->status->sequence, 5u);
}

TEST_F(ControlTest, StaleStatusIgnoredSameSequenceAccepted) {
  auto s = dongle->status();
  s.sequence = 10;
  dongle->set_status(s);
  start_ready();
  const int before = publications;
  dongle->emit_status([](dp::DongleStatus& st) {
    st.sequence = 9;
    st.activity = 1;
  });
  dongle->emit_status([](dp::DongleStatus& st) {
    st.sequence = 10;
    st.activity = 2;
  });
  ASSERT_TRUE(wait_until([&] { return state()->status->activity == 2; }));
  // Events are handled in order, so once activity 2 is visible the record with sequence 9 has been
  // dealt with too. One publication in total means it was dropped without being announced.
  EXPECT_TRUE(wait_until([&] { return publications == before + 1; }));
  // Wrapping order: 0x7FFFFFF0 is after 10, and 1 is then before it.
  dongle->emit_status([](dp::DongleStatus& st) { st.sequence = 0x7FFFFFF0U; });
  // Age is the sign of the 32-bit difference. 1 - 0x7FFFFFF0 is 0x80000011, negative, so this
  // record is dropped; 0x80000001 - 0x7FFFFFF0 is 17, so the next one is accepted although it is
  // negative as a signed number itself.
  dongle->emit_status([](dp::DongleStatus& st) {
    st.sequence = 1;
    st.activity = 3;
  });
  dongle->emit_status([](dp::DongleStatus& st) {
    st.sequence = 0x80000001U;
    st.activity = 4;
  });
  ASSERT_TRUE(wait_until([&] { return state()->status->sequence == 0x80000001U; }));
  // Three since the start of the test: for sequence 10, 0x7FFFFFF0 and 0x80000001.
  EXPECT_TRUE(wait_until([&] { return publications == before + 3; }));
}

TEST_F(ControlTest, ConnectedWithoutPeerNameReadsThePeerAgain) {
  dp::PeerInfo nameless;
  nameless.connected = true;
  dongle->set_peer(nameless);
  start_ready();
  EXPECT_EQ(dongle->request_count(op::get_peer), 1u);
  const int before = publications;
  dongle->set_peer(dp::PeerInfo{true, 1, std::nullopt, std::string("QMX40")});
  // The status itself brings no name. It makes the session send a second GET_PEER, because the
  // dongle is connected while the held peer is nameless.
  dongle->emit_status();  // still connected, and the peer has no name
  ASSERT_TRUE(wait_until([&] { return state()->peer && state()->peer->name == "QMX40"; }));
  EXPECT_EQ(dongle->request_count(op::get_peer), 2u);
  // The STATUS record, then the peer (the callback runs just after the state is sent).
  EXPECT_TRUE(wait_until([&] { return publications >= before + 2; }));
  // A valid connection other than 3 marks the peer not connected.
  dongle->emit_status([](dp::DongleStatus& st) { st.connection = 0; });
  ASSERT_TRUE(wait_until([&] { return !state()->peer->connected && state()->status->connection == 0; }));
}

TEST_F(ControlTest, SetModePayloads) {
  start_ready();
  EXPECT_EQ(outcome(run(session->set_mode(DongleMode::Hq, std::nullopt))), "applied");
  EXPECT_EQ(outcome(run(session->set_mode(DongleMode::Gaming, TransportPolicy::Classic))), "applied");
  std::vector<Bytes> payloads;
  for (auto& r : dongle->requests())
    if (r.opcode == op::set_mode) payloads.push_back(r.payload);
  // The first byte is the mode, 0x00 for Hq and 0x01 for Gaming. The second is the transport
  // policy, where 0xFF stands for none given and 0x01 for Classic.
  EXPECT_EQ(payloads, (std::vector<Bytes>{{0x00, 0xFF}, {0x01, 0x01}}));
  EXPECT_FALSE(logged("dongle command answered").empty());
  EXPECT_EQ(logged("dongle command complete").size(), 2u);
}

TEST_F(ControlTest, ModeAndPairingResults) {
  struct Case {
    const char* name;
    std::uint8_t opcode;
    SimReply reply;
    std::uint16_t activity;
    const char* expected;
  };
  // The command is first accepted and then finished by a completion event, the usual path. The
  // cases built with with_status end in the response itself and never become pending.
  auto completing = [](std::uint8_t result, std::uint8_t reason = 0, std::uint8_t scope = 0) {
    return SimReply().emit_after({sim::completion(result, reason, scope)});
  };
  // The result alone does not settle the outcome. For result 3 the reason separates a refusal from
  // a stored mode, for 23 the scope does, and 25 reads as dongle_mic_active while the activity
  // shows the microphone in use. Pairing also counts 15 and 5 as success.
  const Case cases[] = {
      {"completed 0", op::set_mode, completing(0), 0, "applied"},
      {"completed 2", op::set_mode, completing(2), 0, "no_change"},
      {"completed 3 reason 1", op::set_mode, completing(3, 1), 0,
       "dongle_transport_fixed / opcode 0x10 result 0x03 reason 0x01"},
      {"completed 3 reason 0", op::set_mode, completing(3, 0), 0, "stored_not_active"},
      {"completed 23 scope 1", op::set_mode, completing(23, 0, 1), 0, "stored_not_active"},
      {"completed 23 scope 0", op::set_mode, completing(23, 0, 0), 0, "dongle_timeout / opcode 0x10 result 0x17 reason 0x00"},
      {"completed 0x13 during a call", op::set_mode, completing(0x13), kCallActive,
       "dongle_busy / opcode 0x10 result 0x13 reason 0x00"},
      {"completed 0x21 reason 8", op::set_mode, completing(0x21, 8), 0,
       "dongle_rejected / opcode 0x10 result 0x21 reason 0x08"},
      {"completed 25 with the microphone in use", op::set_mode, completing(25), kMicInUse,
       "dongle_mic_active / opcode 0x10 result 0x19 reason 0x00"},
      {"answered 2 at once", op::set_mode, SimReply().with_status(2), 0, "no_change"},
      {"answered 0 at once", op::set_mode, SimReply().with_status(0), 0, "applied"},
      {"pairing answered 0", op::start_pairing, SimReply().with_status(0), 0, "ok"},
      {"pairing answered 15", op::start_pairing, SimReply().with_status(15), 0, "ok"},
      {"pairing answered 19", op::start_pairing, SimReply().with_status(19), 0,
       "dongle_busy / opcode 0x11 result 0x13 reason 0x00"},
      {"pairing completed 5", op::start_pairing, completing(5), 0, "ok"},
      {"pairing completed 16", op::start_pairing, completing(16), 0,
       "dongle_rejected / opcode 0x11 result 0x10 reason 0x00"},
  };
  start_ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dongle->emit_status([a = c.activity](dp::DongleStatus& s) { s.activity = a; });
    // The session must hold this activity before the command is sent, since it reads its own state
    // when it names the error.
    ASSERT_TRUE(wait_until([&] { return state()->status->activity == c.activity; }));
    dongle->script(c.opcode, c.reply);
    if (c.opcode == op::set_mode)
      EXPECT_EQ(outcome(run(session->set_mode(DongleMode::Gaming, std::nullopt))), c.expected);
    else
      EXPECT_EQ(outcome(run(session->start_pairing())), c.expected);
  }
}

TEST_F(ControlTest, PendingModeExtendsOnceThenTimesOut) {
  timings.mode_completion = scaled(500ms);  // runs out twice
  start_ready();
  // The emitter receives the request, so the record can name its id. The sequence goes up by one
  // to keep the record from looking stale, and the record is also stored, so a later STATUS read
  // repeats it.
  sim::Emit in_progress = [](const sim::SimRequest& request, sim::SimDongle& d) {
    auto s = d.status();
    s.sequence += 1;
    s.command_in_progress = true;
    s.in_progress_request_id = request.request_id;
    d.set_status(s);
    return sim::control_frame(dp::frame_kind::event, op::status_event, 0, 0, sim::status_payload(s));
  };
  dongle->script(op::set_mode, SimReply().emit_after({in_progress}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(run(session->set_mode(DongleMode::Broadcast, std::nullopt))),
            "dongle_timeout / no completion for opcode 0x10");
  // The first deadline finds the command still in progress and grants one more period. The second
  // gives up, so at least two full periods pass.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * timings.mode_completion);
  // Start-up used the v3 opcode, so every plain STATUS counted here is a read made at a deadline.
  EXPECT_EQ(dongle->request_count(op::status), 2u);  // one STATUS read at each deadline
}

TEST_F(ControlTest, LostCompletionRecoveredFromStatus) {
  timings.mode_completion = scaled(1s);  // the STATUS event beats it, then it runs out
  start_ready();
  // No completion is sent at all. The record names the request as the last one finished, with
  // result 2, and that must settle the command as a completion would.
  sim::Emit finished = [](const sim::SimRequest& request, sim::SimDongle& d) {
    auto s = d.status();
    s.sequence += 1;
    s.command_in_progress = false;
    s.last_request_id = request.request_id;
    s.last_opcode = request.opcode;
    s.last_result = 2;
    d.set_status(s);
    return sim::control_frame(dp::frame_kind::event, op::status_event, 0, 0, sim::status_payload(s));
  };
  // The completion is lost; the next STATUS record reports it.
  dongle->script(op::set_mode, SimReply().emit_after({finished}));
  EXPECT_EQ(outcome(run(session->set_mode(DongleMode::Hq, std::nullopt))), "no_change");
  // Lost again, and recovered from the STATUS read at the deadline.
  dongle->script(op::set_mode, SimReply().emit_after({}));
  // The record is changed just before the STATUS read is answered. That read is the newest request
  // and the mode change the one before it, hence the id minus 1.
  dongle->script(op::status, SimReply().emit_before({[](const sim::SimRequest&, sim::SimDongle& d) {
    auto s = d.status();
    s.last_request_id = static_cast<std::uint16_t>(d.requests().back().request_id - 1);
    s.last_opcode = op::set_mode;
    s.last_result = 0;
    s.sequence += 1;
    d.set_status(s);
    return Bytes{};  // nothing emitted; the response carries the record
  }}));
  EXPECT_EQ(outcome(run(session->set_mode(DongleMode::Hq, std::nullopt))), "applied");
}

TEST_F(ControlTest, CompletionsAndEventsDuringARequestAreAppliedFirst) {
  start_ready();
  dongle->script(op::set_mode, SimReply().emit_after({}));
  // Spawned rather than run, because it cannot finish until the completion comes during the read
  // below.
  auto mode = rt.spawn(session->set_mode(DongleMode::Gaming, std::nullopt));
  ASSERT_TRUE(wait_until([&] { return !logged("dongle command answered").empty(); }));
  // The read's answer is preceded by junk, a STATUS event, a completion for the pending
  // command and a late response.
  dongle->script(op::get_peer,
                 SimReply().emit_before({sim::raw(Bytes(63, 0x22)),
                                         sim::status_event([](dp::DongleStatus& s) { s.activity = 7; }),
                                         sim::completion(0, 0, 0, -1), sim::late_response(op::get_info, -5)}));
  // Start-up took ids 1 to 4 and the mode change 5, so this read is 6. The offset -1 then
  // addresses the pending mode change, and -5 the GET_INFO answered long ago.
  auto peer = run(session->read_peer());
  EXPECT_TRUE(peer);
  // No waiting is needed for these: what arrives ahead of the answer is processed before the read
  // returns.
  EXPECT_EQ(state()->status->activity, 7);
  EXPECT_EQ(logged("dongle command complete").size(), 1u);
  EXPECT_EQ(logged("dongle control: unreadable report").size(), 1u);
  EXPECT_EQ(logged("late dongle response dropped").size(), 1u);
  // There are two layers to check: whether the task ran to its end, and what the command itself
  // answered.
  auto done = rt.block_on(mode.join());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(outcome(**done), "applied");
  // Completions for nothing pending and short ones are dropped.
  dongle->emit(sim::control_frame(dp::frame_kind::event, op::completion_event, 999, 0, Bytes(8, 0)));
  dongle->emit(sim::control_frame(dp::frame_kind::event, op::completion_event, 999, 0, Bytes(4, 0)));
  dongle->emit(sim::control_frame(dp::frame_kind::event, 0x90, 0, 0, {}));
  // The unknown event was sent last. Once it is logged the two completions before it have been
  // handled, so their lines can be counted at once.
  ASSERT_TRUE(wait_until([&] { return !logged("unknown dongle event ignored").empty(); }));
  EXPECT_EQ(logged("completion for no pending command").size(), 1u);
  EXPECT_EQ(logged("dongle control: short completion").size(), 1u);
}

TEST_F(ControlTest, MuteWhilePendingIsBusyAndReadPeerStillServed) {
  timings.mode_completion = scaled(10s);  // stays pending; close ends it
  start_ready();
  dongle->script(op::set_mode, SimReply().emit_after({}));
  auto mode = rt.spawn(session->set_mode(DongleMode::Gaming, std::nullopt));
  ASSERT_TRUE(wait_until([&] { return !logged("dongle command answered").empty(); }));
  EXPECT_EQ(outcome(run(session->set_local_mic_mute(true))), "dongle_busy / another command is still running");
  EXPECT_EQ(outcome(run(session->start_pairing())), "dongle_busy / another command is still running");
  // The refusal is made by the session itself; nothing was sent to the dongle. A read starts no
  // long-running command, so it is still served in the meantime.
  EXPECT_EQ(dongle->request_count(op::set_local_mic_mute), 0u);
  EXPECT_TRUE(run(session->read_peer()));
  rt.block_on(session->close());
  auto done = rt.block_on(mode.join());
  ASSERT_TRUE(done && *done);
  // Closing answers the pending command instead of leaving its caller to wait for the deadline,
  // and a request made after the close gets the same error.
  EXPECT_EQ(outcome(**done), "dongle_link_lost / control session ended");
  EXPECT_TRUE(session->ended());
  EXPECT_TRUE(logged("dongle control session did not start").empty());
  EXPECT_EQ(outcome(run(session->read_peer())), "dongle_link_lost / control session ended");
}

TEST_F(ControlTest, MuteRefusedDuringACallIsReadBackAndPublished) {
  set_activity(kCallActive);
  start_ready();
  dongle->script(op::set_local_mic_mute, SimReply().with_status(0x13).with_payload({}));
  const int before = publications;
  // The same result 0x13 gave dongle_busy for a mode change; for the mute during a call it is
  // dongle_call_active.
  EXPECT_EQ(outcome(run(session->set_local_mic_mute(true))),
            "dongle_call_active / opcode 0x14 result 0x13 reason 0x00");
  // One read from start-up and one after the refusal, so the state shows what the dongle really
  // has and not what was asked for.
  EXPECT_EQ(dongle->request_count(op::get_local_mic_mute), 2u);
  EXPECT_EQ(publications, before + 1);
  auto warn = logged("dongle silent mute not changed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("code"), "dongle_call_active");
}

TEST_F(ControlTest, MuteStoredWithAnotherValue) {
  start_ready();
  dp::LocalMicMute other;
  other.enabled = false;
  other.paths = 3;
  // The dongle is asked for true and answers that it stored false.
  dongle->script(op::set_local_mic_mute, SimReply().with_payload(sim::mute_payload(other)));
  auto mute = run(session->set_local_mic_mute(true));
  ASSERT_TRUE(mute);
  // The caller gets the stored value as a success, so a caller has to look at enabled and not only
  // at whether the call worked. The published state holds the same value.
  EXPECT_FALSE(mute->enabled);
  EXPECT_EQ(state()->local_mic_mute, *mute);
  EXPECT_EQ(logged("dongle stored another silent mute value").size(), 1u);
  EXPECT_EQ(dongle->requests().back().payload, (Bytes{0x01, 0x01}));
  // The scripted reply is used up, so this time the dongle stores what it is told.
  auto set = run(session->set_local_mic_mute(true));
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->enabled);
}

TEST_F(ControlTest, UnsupportedCommands) {
  auto info = sim::consumer_info();
  // Bit 4 takes away GET_PEER and bit 17 pairing; start-up then skips the peer and still
  // completes.
  info.commands &= ~((1U << 4) | (1U << 17));
  // The mute's own command bit is untouched, yet without the capability it is neither read at
  // start-up nor accepted later.
  info.capabilities = 0;
  dongle->set_info(info);
  start_ready();
  EXPECT_EQ(outcome(run(session->start_pairing())), "dongle_unsupported / opcode 0x11");
  EXPECT_EQ(outcome(run(session->read_peer())), "dongle_unsupported / GET_PEER");
  EXPECT_EQ(outcome(run(session->set_local_mic_mute(true))), "dongle_unsupported / local mic mute");
  EXPECT_FALSE(state()->local_mic_mute);
}

TEST_F(ControlTest, CloseDuringStartUp) {
  timings.reply = scaled(2s);
  dongle->script(op::get_info, SimReply().quiet());
  start();
  auto queued = rt.spawn(session->read_peer());
  // Waits until GET_INFO is out, so the close falls into the wait for its answer and not before
  // the first request.
  ASSERT_TRUE(dongle->wait_for_requests(op::get_info, 1, 5000ms));
  rt.block_on(session->close());
  auto done = rt.block_on(queued.join());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(outcome(**done), "dongle_link_lost / control session ended");
  // An ending asked for by the owner is not a failed start and leaves no warning. The queued read
  // is answered all the same.
  EXPECT_TRUE(logged("dongle control session did not start").empty());
  rt.block_on(session->close());  // a second close returns at once
}

TEST_F(ControlTest, CloseWhileStartUpReadsThePeer) {
  timings.reply = scaled(5s);
  dongle->script(op::get_peer, SimReply().quiet());
  start();
  ASSERT_TRUE(dongle->wait_for_requests(op::get_peer, 1, 5000ms));
  const auto asked = std::chrono::steady_clock::now();
  rt.block_on(session->close());
  // The GET_PEER would stay unanswered for the whole reply time, so a faster close proves that it
  // breaks off a request in flight.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, timings.reply);
  EXPECT_TRUE(logged("dongle control session did not start").empty());
  EXPECT_TRUE(logged("dongle control: GET_PEER failed").empty());
  EXPECT_EQ(publications, 0);
}

TEST_F(ControlTest, UnplugEndsTheSession) {
  timings.mode_completion = scaled(10s);
  start_ready();
  dongle->script(op::set_mode, SimReply().emit_after({}));
  auto mode = rt.spawn(session->set_mode(DongleMode::Gaming, std::nullopt));
  ASSERT_TRUE(wait_until([&] { return !logged("dongle command answered").empty(); }));
  bus->unplug(*dongle);
  auto done = rt.block_on(mode.join());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(outcome(**done), "dongle_link_lost / control session ended");
  ASSERT_TRUE(wait_until([&] { return session->ended(); }));
  auto ended = logged("dongle control link ended");
  ASSERT_EQ(ended.size(), 1u);
  // Losing the link is logged with its cause, while the pending command only learns that the
  // session ended.
  EXPECT_EQ(ended[0].line(), "dongle control link ended error=Disconnected");
}

TEST_F(ControlTest, UnplugDuringARequestLosesTheLink) {
  start_ready();
  dongle->script(op::get_peer, SimReply().pull_out());
  // Here the request itself was on the wire, so it carries the link's own error and not the text
  // about the ended session.
  EXPECT_EQ(outcome(run(session->read_peer())), "dongle_link_lost / Disconnected");
}

TEST_F(ControlTest, ResponseWithAnotherOpcodeFailsTheRequestOnly) {
  timings.reply = scaled(1s);  // the prompt answers beat it; the late one comes three times later
  start_ready();
  dongle->script(op::get_peer, SimReply().with_opcode(op::status));
  EXPECT_EQ(outcome(run(session->read_peer())), "dongle_protocol / response opcode 0x02 for request 0x04");
  EXPECT_TRUE(logged("late dongle response dropped").empty());
  dongle->script(op::get_peer, SimReply().with_status(3));
  EXPECT_EQ(outcome(run(session->read_peer())), "dongle_refused / GET_PEER 0x03");
  // The answer takes three scaled seconds against a reply time of one, so the read has timed out
  // long before it arrives.
  dongle->script(op::get_peer, SimReply().after_delay(std::chrono::duration_cast<std::chrono::milliseconds>(3 * timings.reply)));
  EXPECT_EQ(outcome(run(session->read_peer())), "dongle_timeout / no response to opcode 0x04");
  // The late answer is dropped once it comes; the session goes on.
  ASSERT_TRUE(wait_until([&] { return !logged("late dongle response dropped").empty(); }));
  // A new read gets its own id, so the late answer to the old one could not be taken for its
  // reply.
  EXPECT_TRUE(run(session->read_peer()));
}

}  // namespace
}  // namespace tamri::dongle_test
