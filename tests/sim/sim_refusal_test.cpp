// The simulated peers refuse what the real devices would: each table starts from a
// report or frame the device takes and breaks one rule of its layout.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "sim/sim_dongle.h"
#include "sim/sim_dongle_wire.h"
#include "sim/sim_gaia.h"
#include "support/time_scale.h"

namespace tamri::sim {
namespace {

using namespace std::chrono_literals;

// One broken rule: the name appears in the failure message, and the change either edits an
// accepted report in place or replaces it.
struct Case {
  const char* name;
  std::function<void(Bytes&)> change;
};

// Feature report 3 asking for the status: 03 01 02 00 ... (63 bytes).
Bytes status_request() {
  Bytes r(63, 0);
  r[0] = 3;
  r[1] = 0x01;
  r[2] = 0x02;
  return r;
}

// Output report 5 carrying update packet `opcode` with `payload`.
Bytes update_packet_report(std::uint8_t opcode, const Bytes& payload) {
  Bytes r(255, 0);
  r[0] = 5;
  // The length byte also counts the opcode and the two size bytes, so a payload of 4 gives 7.
  // Payload starts at byte 5 of 255, so at most 250 bytes fit, which makes 253 the highest length;
  // the copy below does not check this.
  r[1] = static_cast<std::uint8_t>(payload.size() + 3);
  r[2] = opcode;
  // The payload size is big-endian here, unlike the little-endian numbers of the tunnel frames
  // further down.
  r[3] = static_cast<std::uint8_t>(payload.size() >> 8);
  r[4] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), r.begin() + 5);
  return r;
}

// The two assertions first show that the unbroken reports decode, so a refusal in the table can be
// put down to the change made by its row.
TEST(SimDongleRefusals, UpdateCollection) {
  ASSERT_TRUE(decode_update_report(status_request()));
  ASSERT_TRUE(decode_update_report(update_packet_report(19, {1, 2, 3, 4})));
  const Case cases[] = {
      {"request code where data byte 0 belongs", [](Bytes& r) { r = Bytes(63, 0); r[0] = 3; r[1] = 0x02; }},
      {"feature report of 62 bytes", [](Bytes& r) { r = status_request(); r.pop_back(); }},
      {"unknown request code", [](Bytes& r) { r = status_request(); r[2] = 0x05; }},
      {"non-zero byte after the code", [](Bytes& r) { r = status_request(); r[62] = 1; }},
      {"no such report", [](Bytes& r) { r = status_request(); r[0] = 4; }},
      {"output report of 254 bytes", [](Bytes& r) { r.pop_back(); }},
      {"packet length beyond the payload", [](Bytes& r) { r[1] = 8; }},
      {"packet length over 253", [](Bytes& r) { r[1] = 254; }},
      {"non-zero padding", [](Bytes& r) { r[254] = 1; }},
      {"unknown opcode", [](Bytes& r) { r = update_packet_report(9, {}); }},
      {"SYNC_REQ of 3 bytes", [](Bytes& r) { r = update_packet_report(19, {1, 2, 3}); }},
      {"DATA with last flag 2", [](Bytes& r) { r = update_packet_report(4, {2, 0xAA}); }},
      {"DATA without image bytes", [](Bytes& r) { r = update_packet_report(4, {1}); }},
      {"COMMIT_CFM with 1", [](Bytes& r) { r = update_packet_report(16, {1}); }},
      {"VERSION_REQ with a payload", [](Bytes& r) { r = update_packet_report(25, {0}); }},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's damage does not carry over into the next.
    Bytes report = update_packet_report(19, {1, 2, 3, 4});
    c.change(report);
    EXPECT_FALSE(decode_update_report(report)) << c.name;
  }
}

// The payload length sits in byte 7 and the payload starts at byte 8, which leaves room for 55
// bytes; the row with length 56 is one past that. The request id is a fixed 7, as 0 is refused.
Bytes control_request(std::uint8_t opcode, const Bytes& payload) {
  Bytes r(63, 0);
  r[0] = 0x21;
  r[1] = 2;
  r[2] = 1;
  r[3] = opcode;
  r[4] = 7;
  r[7] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), r.begin() + 8);
  return r;
}

// Refusal has two stages here: decoding checks the frame, then check_control_payload checks the
// payload against its opcode and returns a value when it objects.
TEST(SimDongleRefusals, ControlCollection) {
  // These must pass both stages. They are the counterparts of the broken rows, such as SET_MODE
  // with {1, 0xFF} against modes and transports out of range.
  for (const auto& good : {control_request(0x01, {}), control_request(0x10, {1, 0xFF}), control_request(0x03, {1}),
                           control_request(0x14, {1, 1}), control_request(0x42, {9})}) {
    auto decoded = decode_control_report(good);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(check_control_payload(*decoded)) << int(good[3]);
  }
  const Case cases[] = {
      {"62 bytes", [](Bytes& r) { r.pop_back(); }},
      {"input report id", [](Bytes& r) { r[0] = 0x22; }},
      {"major 3", [](Bytes& r) { r[1] = 3; }},
      {"a response from the host", [](Bytes& r) { r[2] = 2; }},
      {"request id 0", [](Bytes& r) { r[4] = 0; }},
      {"a status in a request", [](Bytes& r) { r[6] = 1; }},
      {"length 56", [](Bytes& r) { r[7] = 56; }},
      {"non-zero padding", [](Bytes& r) { r[62] = 1; }},
      {"SET_MODE with mode 3", [](Bytes& r) { r = control_request(0x10, {3, 1}); }},
      {"SET_MODE with transport 4", [](Bytes& r) { r = control_request(0x10, {1, 4}); }},
      {"SET_MODE of 1 byte", [](Bytes& r) { r = control_request(0x10, {1}); }},
      {"STATUS 0x03 with 2", [](Bytes& r) { r = control_request(0x03, {2}); }},
      {"GET_INFO with a payload", [](Bytes& r) { r = control_request(0x01, {0}); }},
      {"SET_LOCAL_MIC_MUTE with 2", [](Bytes& r) { r = control_request(0x14, {1, 2}); }},
  };
  for (const auto& c : cases) {
    Bytes report = control_request(0x01, {});
    c.change(report);
    auto decoded = decode_control_report(report);
    // Either stage may refuse. The payload check runs just when decoding succeeded, as there is no
    // decoded request to look at otherwise.
    EXPECT_TRUE(!decoded || check_control_payload(*decoded)) << c.name;
  }
}

// A host tunnel frame: kind, sub-kind, id, flags, boot nonce, link value, payload.
Bytes tunnel_frame(std::uint8_t kind, std::uint8_t sub, std::uint32_t id, std::uint8_t flags, std::uint64_t nonce,
                   std::uint32_t link, const Bytes& payload) {
  // The payload starts at byte 22 of 63, so 41 bytes fit and a longer one would run past the
  // report. The length byte is taken from the payload, so rows that need a false length overwrite
  // byte 9 afterwards.
  Bytes r(63, 0);
  r[0] = 0x23;
  r[1] = 2;
  r[2] = kind;
  r[3] = sub;
  // Lowest byte first: id 5 becomes 05 00 00 00, and a link value of 0x101 becomes 01 01 00 00 at
  // bytes 18 to 21.
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(id >> (8 * i));
  r[8] = flags;
  r[9] = static_cast<std::uint8_t>(payload.size());
  for (int i = 0; i < 8; ++i) r[10 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  for (int i = 0; i < 4; ++i) r[18 + i] = static_cast<std::uint8_t>(link >> (8 * i));
  std::copy(payload.begin(), payload.end(), r.begin() + 22);
  return r;
}
// A CTRL frame with sub-kind 0, id 5 and no flags. Nonce and link value default to 0 together,
// since a link value without a boot nonce is refused.
Bytes ctrl(const Bytes& payload, std::uint64_t nonce = 0, std::uint32_t link = 0) {
  return tunnel_frame(1, 0, 5, 0, nonce, link, payload);
}
// Operation 3, the nonce 01 to 08 in payload bytes 1 to 8, page 0 in byte 9 and four zero bytes:
// 14 in all.
Bytes status_core() { return ctrl({3, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0}); }
Bytes open_request(std::uint8_t route) {
  // Twenty payload bytes: the owner (9, big-endian) in bytes 1 to 8 and the route in byte 15. The
  // ticket is not in the payload but travels as the frame's link value, 0x101.
  return ctrl({1, 0, 0, 0, 0, 0, 0, 0, 9, 0x1A, 0, 0x7D, 0x13, 0x71, 0xDA, route, 0, 0, 0, 0}, 0x55, 0x101);
}
// The lease id 7 is little-endian in payload bytes 9 to 12, and the version 2 follows in byte 13.
// The rows below break byte 13 and byte 16.
Bytes stream_enable() { return ctrl({7, 0, 0, 0, 0, 0, 0, 0, 9, 7, 0, 0, 0, 2, 0x00, 0x04, 0x20, 0x01}, 0x55, 0x101); }

// CTRL frames (kind 1) get a second check of their operation's layout; other kinds are judged by
// the frame rules alone.
bool tunnel_refused(const Bytes& report) {
  auto frame = decode_tunnel_report(report);
  return !frame || (frame->kind == 1 && check_tunnel_ctrl(*frame));
}

TEST(SimDongleRefusals, TunnelCollection) {
  // Frames that must pass. The DATA one has 20 bytes, fewer than a full 41, which is allowed
  // because flags 3 also mark it as the last child.
  for (const auto& good : {status_core(), open_request(1), stream_enable(),
                           tunnel_frame(2, 1, 1, 3, 0x55, 0x101, Bytes(20, 0xAB)),
                           ctrl({3, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0x01, 0x01, 0, 0}, 0x55, 0x101)})
    EXPECT_FALSE(tunnel_refused(good));
  // Rows that do not replace the report start from status_core(), and r[22 + n] is payload byte n.
  // Clearing r[4] alone makes the id 0 because the base id is 5. The 19-byte OPEN also clears the
  // byte it cuts off, so the length is what breaks and not the padding.
  const Case cases[] = {
      {"62 bytes", [](Bytes& r) { r.pop_back(); }},
      {"input report id", [](Bytes& r) { r[0] = 0x24; }},
      {"version 1", [](Bytes& r) { r[1] = 1; }},
      {"an EVENT from the host", [](Bytes& r) { r = tunnel_frame(3, 1, 5, 0, 0x55, 0x101, {1}); }},
      {"CTRL with sub-kind 1", [](Bytes& r) { r[3] = 1; }},
      {"CTRL with flags", [](Bytes& r) { r[8] = 1; }},
      {"length 42", [](Bytes& r) { r[9] = 42; }},
      {"non-zero padding", [](Bytes& r) { r[62] = 1; }},
      {"id 0", [](Bytes& r) { r[4] = 0; }},
      {"a link value without boot nonce", [](Bytes& r) { r[18] = 1; }},
      {"DATA with link value 0", [](Bytes& r) { r = tunnel_frame(2, 1, 1, 3, 0x55, 0, {1}); }},
      {"DATA child short but not last", [](Bytes& r) { r = tunnel_frame(2, 1, 1, 1, 0x55, 0x101, {1, 2}); }},
      {"DATA flags 4", [](Bytes& r) { r = tunnel_frame(2, 1, 1, 4, 0x55, 0x101, Bytes(41, 0)); }},
      {"a CTRL request without an operation", [](Bytes& r) { r = ctrl({}); }},
      {"unknown operation", [](Bytes& r) { r = ctrl({9, 1, 2, 3, 4, 5, 6, 7, 8}); }},
      {"STATUS of 13 bytes", [](Bytes& r) { r = ctrl({3, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}); }},
      {"STATUS with nonce 0", [](Bytes& r) { r = ctrl({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }},
      {"STATUS CORE with a boot pair", [](Bytes& r) { r = status_core(); r[10] = 0x55; r[18] = 1; }},
      {"STATUS TARGET with a request word", [](Bytes& r) { r = status_core(); r[22 + 9] = 4; r[22 + 10] = 1; }},
      {"OPEN on route 3", [](Bytes& r) { r = open_request(3); }},
      {"OPEN of 19 bytes", [](Bytes& r) { r = open_request(1); r[9] = 19; r[22 + 19] = 0; }},
      {"OPEN with owner 0", [](Bytes& r) { r = open_request(1); r[22 + 8] = 0; }},
      {"OPEN without a ticket", [](Bytes& r) { r = open_request(1); std::fill(r.begin() + 18, r.begin() + 22, 0); }},
      {"END without a lease id", [](Bytes& r) { r = ctrl({5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}, 0x55, 0x101); }},
      {"STREAM_V2 of version 3", [](Bytes& r) { r = stream_enable(); r[22 + 13] = 3; }},
      {"STREAM_V2 ending 0x21", [](Bytes& r) { r = stream_enable(); r[22 + 16] = 0x21; }},
      {"batch STATUS with planned bytes",
       [](Bytes& r) { r = ctrl({8, 0, 0, 0, 0, 0, 0, 0, 9, 7, 0, 0, 0, 2, 2, 1, 0, 0, 0, 5, 0, 0, 0}, 0x55, 0x101); }},
  };
  for (const auto& c : cases) {
    // Each row again starts from a fresh accepted frame.
    Bytes report = status_core();
    c.change(report);
    EXPECT_TRUE(tunnel_refused(report)) << c.name;
  }
}

// The dongle answers a report it takes and stays silent on one it refuses.
TEST(SimDongleRefusals, ARefusedReportIsNotAnswered) {
  auto dongle = SimDongle::create();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Bytes> answers;
  // The callback may run on another thread than the test's, so the answers are stored under the
  // mutex and the wait below is woken through the condition variable.
  dongle->attach(
      [&](Bytes report) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(report));
        arrived.notify_all();
      },
      [] {});
  // The code 0x02 stands in byte 1, where status_request() has 0x01, so this report is already
  // refused when decoded.
  Bytes misread(63, 0);
  misread[0] = 3;
  misread[1] = 0x02;
  dongle->on_host_report(misread);
  // Mode 7 is out of range: the frame itself is sound, and the payload check is what refuses it.
  dongle->on_host_report(control_request(0x10, {7, 1}));
  // The good request goes last, so an answer to either refused report would be expected ahead of
  // the status answer and show up as the front one.
  dongle->on_host_report(status_request());
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, test::scaled(10s), [&] { return !answers.empty(); }));
  EXPECT_EQ(answers.front(), (Bytes{6, 1, 0})) << "the status answer, and only that";
  // Released before calling into the dongle again, as a callback still under way would need this
  // mutex.
  lock.unlock();
  EXPECT_EQ(dongle->refusals().size(), 2u);
  EXPECT_TRUE(dongle->requests().empty()) << "the refused control request never reached the responder";
  // The callback refers to the locals declared after the dongle, which are destroyed before it;
  // detaching comes first for that reason.
  dongle->detach();
}

// Fills in vendor 0x001D; rows about other vendors or the legacy command build their packet
// directly.
protocol::GaiaPacket request(std::uint16_t word, Bytes payload = {}) { return {0x001D, word, std::move(payload)}; }

// The second argument of check_gaia_request, 16, is the longest name prefix taken, which is why
// the row with 17 letters is rejected.
TEST(SimHeadsetRefusals, GaiaRequests) {
  using Verdict = RequestCheck::Verdict;
  // The gains request names bands 2 to 3 and so carries two 16-bit gains, 00 5A and FF 6A. The
  // table's counterpart has the same bands with just one gain.
  for (const auto& good : {request(0x0001), request(0x3E01, {0xFA, 1}), request(0x0A06, {2, 3, 0, 90, 0xFF, 0x6A}),
                           request(0x0C02, {19, 0, 4, 1, 2, 3, 4}), protocol::GaiaPacket{0x000A, 0x0300, {}}})
    EXPECT_EQ(check_gaia_request(good, 16).verdict, Verdict::Take) << good.command;
  // Ignore is for packets that are no request to this headset at all, Reject for a known request
  // with a bad payload. The word 0x0B03 is the request 0x0A03 with 0x100 added, which makes it a
  // response.
  const struct {
    const char* name;
    protocol::GaiaPacket packet;
    Verdict verdict;
  } cases[] = {
      {"a notification from the host", request(0x0A80, {1}), Verdict::Ignore},
      {"a response from the host", request(0x0B03), Verdict::Ignore},
      {"another vendor", protocol::GaiaPacket{0x0057, 0x0001, {}}, Verdict::Ignore},
      {"another legacy command", protocol::GaiaPacket{0x000A, 0x0301, {}}, Verdict::Ignore},
      {"a read with a payload", request(0x0003, {0}), Verdict::Reject},
      {"prompt volume of 1 byte", request(0x3E01, {0xFA}), Verdict::Reject},
      {"prompt volume preview 2", request(0x3E01, {0xFA, 2}), Verdict::Reject},
      {"gains that do not fit their bands", request(0x0A06, {2, 3, 0, 90}), Verdict::Reject},
      {"bands backwards", request(0x0A05, {3, 2}), Verdict::Reject},
      {"a join of 12 bytes", request(0x3E04, Bytes(12, 0)), Verdict::Reject},
      {"a name prefix over the maximum", request(0x3E0E, Bytes(17, 'a')), Verdict::Reject},
      {"a transport parameter of 4 bytes", request(0x000D, {7, 0, 0, 4}), Verdict::Reject},
      {"an update packet longer than it says", request(0x0C02, {19, 0, 4, 1, 2, 3, 4, 5}), Verdict::Reject},
      {"an update packet of 2 bytes", request(0x0C02, {19, 0}), Verdict::Reject},
  };
  for (const auto& c : cases) {
    auto check = check_gaia_request(c.packet, 16);
    EXPECT_EQ(check.verdict, c.verdict) << c.name;
    // The status is compared for rejected packets alone, as ignored ones are not held to any
    // status.
    if (c.verdict == Verdict::Reject) {
      EXPECT_EQ(check.status, 5) << c.name;
    }
  }
}

TEST(SimHeadsetRefusals, DamagedFramesAreDroppedAndTheStreamReadOn) {
  const Bytes good = encode_gaia_frame(request(0x0A03, {1}));
  // The length byte counts the payload and not the four bytes of vendor and command, so it is 1
  // for this frame of nine bytes.
  EXPECT_EQ(good, (Bytes{0xFF, 1, 0, 1, 0x00, 0x1D, 0x0A, 0x03, 1}));
  // The same request with flag 1 set, which announces a checksum byte after the payload.
  Bytes checked{0xFF, 1, 1, 1, 0x00, 0x1D, 0x0A, 0x03, 1};
  std::uint8_t x = 0;
  // The checksum is the XOR of all bytes before it, start byte included.
  for (auto b : checked) x ^= b;
  Bytes stream{0x12, 0x34};                         // outside any frame
  stream.insert(stream.end(), checked.begin(), checked.end());
  // Flipping one bit of the right value gives a checksum that is wrong whatever the frame holds.
  stream.push_back(static_cast<std::uint8_t>(x ^ 1));  // a wrong checksum
  stream.insert(stream.end(), good.begin(), good.end());
  GaiaReceiver receiver;
  receiver.append(stream);
  std::vector<bool> taken;
  std::vector<protocol::GaiaPacket> packets;
  // The outer optional ends the loop when nothing more can be read yet; an empty inner one reports
  // bytes that were dropped.
  while (auto next = receiver.next()) {
    taken.push_back(next->has_value());
    if (*next) packets.push_back(**next);
  }
  // The garbage, the damaged frame's start byte, then the rest of that frame, then the good one.
  EXPECT_EQ(taken, (std::vector<bool>{false, false, false, true}));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], request(0x0A03, {1}));
  // A frame with a 16-bit length arrives in pieces.
  const Bytes wide = encode_gaia_frame(request(0x0C02, Bytes(300, 4)));
  // A payload of 300 does not fit a one-byte length, so flag 2 announces the two-byte form.
  EXPECT_EQ(wide[2], 0x02);
  receiver.append(std::span(wide).first(100));
  // An unfinished frame gives no result at all, not a dropped one, and its bytes are kept for the
  // next append.
  EXPECT_FALSE(receiver.next());
  receiver.append(std::span(wide).subspan(100));
  auto whole = receiver.next();
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->payload.size(), 300u);
}

}  // namespace
}  // namespace tamri::sim
