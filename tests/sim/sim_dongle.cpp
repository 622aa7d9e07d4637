/*
 * Simulates a HID dongle for tests: reports from the host enter through on_host_report, are
 * decoded and recorded, and the answers are queued for a scheduler thread that passes them to the
 * attached deliver function. Control requests are answered from the current records or from
 * scripted replies, update reports drive a simulated firmware update with faults on demand, and
 * tunnel reports go to a SimTunnel. One mutex guards the records, scripts, queue and update state.
 * Code that runs with it held puts its sends into deferred_, and answer_update runs them once the
 * mutex is free. A user attaches to receive reports and detaches before its callbacks go away.
 */
#include "sim/sim_dongle.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>

#include "sim/sim_dongle_wire.h"
#include "sim/sim_wire.h"
#include "support/time_scale.h"

namespace tamri::sim {

namespace dp = dongle_protocol;
using dongle_hid::ReportKind;

namespace {

// The control collection's frames and opcodes, as the dongle knows them.
constexpr std::size_t kControlFrameBytes = 63;
// The 63 bytes of a frame less the 8 header bytes that control_frame writes in front of the
// payload.
constexpr std::size_t kControlPayloadBytes = 55;
// The report ID of the input report that control_descriptor declares; it is the first byte of each
// frame sent to the host.
constexpr std::uint8_t kControlInput = 0x22;
constexpr std::uint8_t kControlResponse = 2;
constexpr std::uint8_t kControlEvent = 3;
namespace control_op {
constexpr std::uint8_t get_info = 0x01;
constexpr std::uint8_t status = 0x02;
constexpr std::uint8_t status_v3 = 0x03;
constexpr std::uint8_t get_peer = 0x04;
constexpr std::uint8_t get_local_mic_mute = 0x0A;
constexpr std::uint8_t set_mode = 0x10;
constexpr std::uint8_t start_pairing = 0x11;
constexpr std::uint8_t set_local_mic_mute = 0x14;
constexpr std::uint8_t status_event = 0x80;
constexpr std::uint8_t completion_event = 0x81;
constexpr std::uint8_t unsupported = 18;  // the result of an opcode the dongle does not have
}  // namespace control_op

// Low byte first, as the control records want it; update packets are the other way round and use
// be16. The buffer must already reach past `at`, since nothing here makes it grow.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A short item with the smallest data size that holds `value`.
void item(Bytes& out, std::uint8_t tag, std::uint32_t value) {
  // The low two bits of a short item's first byte are a size code in which 3 means four bytes, so
  // tags must come in with those bits clear. A value of 254 takes one data byte, 0xFF00 takes two.
  if (value <= 0xFF) {
    out.push_back(static_cast<std::uint8_t>(tag | 1));
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFFFF) {
    out.push_back(static_cast<std::uint8_t>(tag | 2));
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
  } else {
    out.push_back(static_cast<std::uint8_t>(tag | 3));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

}  // namespace

// Builds a HID report descriptor with one application collection. A declared size leaves out the
// report ID: the 62 bytes of control report 0x22 and its ID make up the 63-byte frame.
Bytes collection_descriptor(std::uint16_t usage, const std::vector<ReportDecl>& reports) {
  Bytes out;
  item(out, 0x04, 0xFF00);  // usage page (vendor)
  item(out, 0x08, usage);
  item(out, 0xA0, 0x01);  // application collection
  for (const auto& r : reports) {
    // Report ID, report size (8 bits), report count and usage have to come before the main item,
    // which takes up the values set so far.
    item(out, 0x84, r.id);
    item(out, 0x74, 8);
    item(out, 0x94, static_cast<std::uint32_t>(r.bytes));
    item(out, 0x08, 1);
    // The main item decides the direction: 0x80 is input, 0x90 output and 0xB0 feature.
    const std::uint8_t main = r.kind == ReportKind::Input ? 0x80 : r.kind == ReportKind::Output ? 0x90 : 0xB0;
    item(out, main, 0x02);
  }
  // End Collection carries no data, so it is pushed bare; item() would add a data byte to it.
  out.push_back(0xC0);
  return out;
}

// The 12 bytes of input report 6 are what update_packet fills at most: one length byte, the
// opcode, two bytes of payload length and eight of payload.
Bytes update_descriptor() {
  return collection_descriptor(0x0001, {{ReportKind::Feature, 3, 62}, {ReportKind::Output, 5, 254}, {ReportKind::Input, 6, 12}});
}
Bytes control_descriptor() {
  return collection_descriptor(0x0004, {{ReportKind::Output, 0x21, 62}, {ReportKind::Input, 0x22, 62}});
}
Bytes tunnel_descriptor() {
  return collection_descriptor(0x0005, {{ReportKind::Output, 0x23, 62}, {ReportKind::Input, 0x24, 62}});
}

// The offsets are the wire format, so a field must stay where it is. Bytes that are not written
// here remain 0.
Bytes info_payload(const dp::DongleInfo& info) {
  Bytes b(44, 0);
  std::memcpy(b.data(), "TAMR", 4);
  b[4] = info.protocol_major;
  if (info.firmware) {
    b[6] = info.firmware->major;
    b[7] = info.firmware->minor;
    b[8] = info.firmware->patch;
  } else {
    // A missing version is written as 0xFF in all three bytes, which leaves 0.0.0 free as a
    // version of its own.
    b[6] = b[7] = b[8] = 0xFF;
  }
  b[9] = info.variant;
  b[10] = info.channel;
  b[11] = info.trust;
  put16(b, 12, 0xFFFF);
  put32(b, 18, info.build);
  std::fill(b.begin() + 22, b.begin() + 28, 0xFF);
  put32(b, 28, info.commands);
  put32(b, 32, info.codec_mask);
  put32(b, 40, info.capabilities);
  return b;
}

// A fixed record of 48 bytes with multi-byte fields low byte first. The gaps, such as byte 12 and
// bytes 18 to 23, stay 0 and must not be closed up.
Bytes status_payload(const dp::DongleStatus& s) {
  Bytes b(48, 0);
  put32(b, 0, s.sequence);
  put32(b, 4, s.flags);
  b[8] = s.mode;
  b[9] = s.transport_policy;
  b[10] = s.requested_mode;
  b[11] = s.requested_transport_policy;
  b[13] = s.connection;
  b[14] = s.active_transport;
  b[15] = s.codec;
  put16(b, 16, s.activity);
  put32(b, 24, s.radio_rate_hz);
  put32(b, 28, s.bitrate);
  put16(b, 36, s.remembered);
  b[39] = s.command_in_progress ? 1 : 0;
  put16(b, 40, s.in_progress_request_id);
  put16(b, 42, s.last_request_id);
  b[44] = s.last_opcode;
  b[45] = s.last_result;
  b[46] = s.last_scope;
  b[47] = s.last_reason;
  return b;
}

Bytes peer_payload(const dp::PeerInfo& peer) {
  Bytes b(49, 0);
  // One bit each for connected, address present and name present: a connected peer with both gives
  // 7, and one with only a name gives 5.
  b[0] = static_cast<std::uint8_t>((peer.connected ? 1 : 0) | (peer.address ? 2 : 0) | (peer.name ? 4 : 0));
  b[1] = peer.active_transport;
  if (peer.address) {
    wire::put_dongle_address(b, 2, peer.address->bytes);
  } else {
    std::fill(b.begin() + 2, b.begin() + 8, 0xFF);
  }
  if (peer.name) {
    // The record has room for 40 bytes of name after its first 9. The length byte holds the
    // shortened length, so it agrees with what is copied.
    const std::size_t n = std::min<std::size_t>(peer.name->size(), 40);
    b[8] = static_cast<std::uint8_t>(n);
    std::copy_n(peer.name->begin(), n, b.begin() + 9);
  }
  return b;
}

Bytes mute_payload(const dp::LocalMicMute& m) {
  // An optional flag becomes 0 for false, 1 for true and 2 when it is not set.
  auto tri = [](std::optional<bool> v) -> std::uint8_t { return v ? (*v ? 1 : 0) : 2; };
  return {1, static_cast<std::uint8_t>(m.enabled ? 1 : 0), tri(m.host_hid), static_cast<std::uint8_t>(m.uac ? 1 : 0),
          tri(m.headset_hfp), static_cast<std::uint8_t>(m.local_gate ? 1 : 0), m.paths, 0};
}

// Frames have a fixed size: a payload shorter than 55 bytes is followed by zeros, a longer one is
// cut, and byte 7 holds the length actually copied.
Bytes control_frame(std::uint8_t kind, std::uint8_t opcode, std::uint16_t request_id, std::uint8_t status,
                    const Bytes& payload) {
  Bytes b(kControlFrameBytes, 0);
  b[0] = kControlInput;
  b[1] = 2;  // major
  b[2] = kind;
  b[3] = opcode;
  put16(b, 4, request_id);
  b[6] = status;
  const std::size_t n = std::min(payload.size(), kControlPayloadBytes);
  b[7] = static_cast<std::uint8_t>(n);
  std::copy_n(payload.begin(), n, b.begin() + 8);
  return b;
}

dp::DongleInfo consumer_info() {
  dp::DongleInfo info;
  info.protocol_major = 2;
  // The version the update collection reports too (SimVersionReply): one dongle, one version.
  info.firmware = dp::FirmwareVersion{3, 7, 0};
  info.variant = 1;
  info.channel = 2;
  info.trust = 1;
  info.build = 1234;
  // Sets one bit per opcode, bit 1 for 0x01 up to bit 20 for 0x14. These are the opcodes that
  // answer() has cases for, so a new case there needs its bit here.
  for (unsigned op : {0x01U, 0x02U, 0x03U, 0x04U, 0x0AU, 0x10U, 0x11U, 0x14U}) info.commands |= 1U << op;
  info.codec_mask = 0x6;
  info.capabilities = 1U << 11;
  return info;
}

// The returned function does its work when the event is sent, not when it is made. It goes through
// status() and set_status(), which take the lock, so it must run without it. `change` sees the
// raised sequence number and may overwrite it.
Emit status_event(std::function<void(dp::DongleStatus&)> change) {
  return [change](const SimRequest&, SimDongle& dongle) {
    auto s = dongle.status();
    s.sequence += 1;
    if (change) change(s);
    dongle.set_status(s);
    // Request ID 0, because a status event answers no particular request.
    return control_frame(kControlEvent, control_op::status_event, 0, 0, status_payload(s));
  };
}

// A nonzero `id_delta` makes a completion for a different request: with a delta of 1, request 7 is
// completed as 8, and 65535 wraps to 0. The shifted ID goes into the stored status too. Unlike
// status_event, this leaves the sequence number as it is.
Emit completion(std::uint8_t result, std::uint8_t reason, std::uint8_t scope, int id_delta, std::size_t payload_size) {
  return [=](const SimRequest& request, SimDongle& dongle) {
    const auto id = static_cast<std::uint16_t>(request.request_id + id_delta);
    auto s = dongle.status();
    s.command_in_progress = false;
    s.last_request_id = id;
    s.last_opcode = request.opcode;
    s.last_result = result;
    s.last_reason = reason;
    s.last_scope = scope;
    dongle.set_status(s);
    Bytes payload{request.opcode, reason, scope, 0, 0, 0, 0, 0};
    // Cuts the eight bytes short or pads them with zeros, so a test can send a completion of an
    // unusual length.
    payload.resize(payload_size);
    return control_frame(kControlEvent, control_op::completion_event, id, result, payload);
  };
}

// A bare success response with a free choice of opcode and a shifted request ID, for a response
// that does not belong to the request at hand.
Emit late_response(std::uint8_t opcode, int id_delta) {
  return [=](const SimRequest& request, SimDongle&) {
    return control_frame(kControlResponse, opcode, static_cast<std::uint16_t>(request.request_id + id_delta), 0, {});
  };
}

// Sends the bytes as they are, without a frame around them, so a report can be one that
// control_frame would never build.
Emit raw(Bytes report) {
  return [report](const SimRequest&, SimDongle&) { return report; };
}

// The tunnel and the thread are started only once the object is complete, since the thread uses
// its members at once. Both capture a raw pointer: a shared one would keep the dongle alive from
// within, and its destructor would never run.
std::shared_ptr<SimDongle> SimDongle::create(SimDongleOptions options) {
  auto dongle = std::shared_ptr<SimDongle>(new SimDongle(std::move(options)));
  dongle->tunnel_ = std::make_unique<SimTunnel>([raw = dongle.get()](Bytes report) { raw->emit(std::move(report)); });
  dongle->scheduler_ = std::thread([raw = dongle.get()] { raw->run_scheduler(); });
  return dongle;
}

SimDongle::SimDongle(SimDongleOptions options) : options_(std::move(options)) {
  info_ = consumer_info();
  status_.sequence = 1;
  status_.flags = (1U << 0) | (1U << 3) | (1U << 4) | (1U << 11) | (1U << 13);
  status_.transport_policy = 3;
  status_.connection = 3;
  status_.active_transport = 1;
  peer_.connected = true;
  peer_.active_transport = 1;
  peer_.address = dp::DongleId{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};
  peer_.name = "QMX70.2";
  mute_.host_hid = false;
  mute_.headset_hfp = false;
  mute_.paths = 1;
}

SimDongle::~SimDongle() {
  // Joining itself would end the process with a far less telling message.
  if (std::this_thread::get_id() == scheduler_.get_id()) {
    std::fputs("a simulated dongle ended on its own scheduler thread\n", stderr);
    std::abort();
  }
  {
    // The flag is set under the lock so that the scheduler cannot miss it between its check and
    // its wait. An action already running is finished; those still queued are dropped.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
}

// A descriptor given in the options replaces the built-in one, which lets a test present a dongle
// that declares something else.
Bytes SimDongle::update_collection() const { return options_.update_descriptor.value_or(update_descriptor()); }
// No value means that this dongle has no control collection at all, which is different from one
// with an odd descriptor.
std::optional<Bytes> SimDongle::control_collection() const {
  if (!options_.control) return std::nullopt;
  return options_.control_descriptor.value_or(control_descriptor());
}
std::optional<Bytes> SimDongle::tunnel_collection() const {
  if (!options_.tunnel) return std::nullopt;
  return options_.tunnel_descriptor.value_or(tunnel_descriptor());
}

// These setters and getters copy a whole record under the lock. A get followed by a set is
// therefore two steps, and a change made by another thread in between is overwritten.
void SimDongle::set_info(const dp::DongleInfo& info) {
  std::lock_guard lock(mutex_);
  info_ = info;
}
dp::DongleInfo SimDongle::info() const {
  std::lock_guard lock(mutex_);
  return info_;
}
void SimDongle::set_status(const dp::DongleStatus& status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}
dp::DongleStatus SimDongle::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}
void SimDongle::set_peer(const dp::PeerInfo& peer) {
  std::lock_guard lock(mutex_);
  peer_ = peer;
}
dp::PeerInfo SimDongle::peer() const {
  std::lock_guard lock(mutex_);
  return peer_;
}
void SimDongle::set_mute(const dp::LocalMicMute& mute) {
  std::lock_guard lock(mutex_);
  mute_ = mute;
}

dp::LocalMicMute SimDongle::mute() const {
  std::lock_guard lock(mutex_);
  return mute_;
}

// Replies queue up per opcode and are used in order, one for each request. When they run out, the
// dongle goes back to its default answer.
void SimDongle::script(std::uint8_t opcode, SimReply reply) {
  std::lock_guard lock(mutex_);
  scripts_[opcode].push_back(std::move(reply));
}

std::vector<SimRequest> SimDongle::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts control requests that passed the checks in on_host_report; refused reports and update
// reports are not among them.
std::size_t SimDongle::request_count(std::uint8_t opcode) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const SimRequest& r) { return r.opcode == opcode; }));
}

// `count` is the total since the dongle was made, not since this call, so requests that came
// earlier satisfy it at once. Returns false when the scaled limit runs out first.
bool SimDongle::wait_for_requests(std::uint8_t opcode, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, test::scaled(limit), [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const SimRequest& r) { return r.opcode == opcode; })) >= count;
  });
}

// The receiver is looked up when the report's turn comes, so a report queued before detach() is
// dropped after it. It is called without the lock because it may call back into the dongle.
void SimDongle::emit(Bytes report) {
  schedule(std::chrono::steady_clock::now(), [this, report = std::move(report)] {
    std::function<void(Bytes)> deliver;
    {
      std::lock_guard lock(mutex_);
      deliver = deliver_;
    }
    if (deliver) deliver(report);
  });
}

// The event is built on the scheduler thread, so its change to the status takes effect in turn
// with the reports queued before it. The empty request is a filler that status_event does not look
// at.
void SimDongle::emit_status(std::function<void(dp::DongleStatus&)> change) {
  auto make = status_event(std::move(change));
  schedule(std::chrono::steady_clock::now(), [this, make] {
    Bytes report = make(SimRequest{}, *this);
    std::function<void(Bytes)> deliver;
    {
      std::lock_guard lock(mutex_);
      deliver = deliver_;
    }
    if (deliver) deliver(report);
  });
}

void SimDongle::attach(std::function<void(Bytes)> deliver, std::function<void()> unplug) {
  std::lock_guard lock(mutex_);
  deliver_ = std::move(deliver);
  unplug_ = std::move(unplug);
}

// On return from another thread, no callback is running and none will start, so the caller may
// destroy what they use.
void SimDongle::detach() {
  std::unique_lock lock(mutex_);
  // A callback may itself detach; on the scheduler thread the wait would be for the very action
  // that is calling.
  if (std::this_thread::get_id() != scheduler_.get_id()) changed_.wait(lock, [this] { return !acting_; });
  deliver_ = nullptr;
  unplug_ = nullptr;
}

void SimDongle::set_version_reply(SimVersionReply reply) {
  std::lock_guard lock(mutex_);
  version_reply_ = std::move(reply);
  // Carries the version into the information record as well. No patch is passed, so the record
  // keeps the one it had.
  run_version(version_reply_.major, version_reply_.minor);
}

// Called with the lock held.
void SimDongle::run_version(std::uint16_t major, std::uint16_t minor, std::optional<std::uint8_t> patch) {
  version_reply_.major = major;
  version_reply_.minor = minor;
  // The information record carries the version in single bytes.
  if (info_.firmware) {
    info_.firmware->major = static_cast<std::uint8_t>(major);
    info_.firmware->minor = static_cast<std::uint8_t>(minor);
    if (patch) info_.firmware->patch = *patch;
  }
}

// Holds update reports as they arrived, including those that could not be decoded, whereas
// requests() lists accepted control requests only.
std::vector<Bytes> SimDongle::update_requests() const {
  std::lock_guard lock(mutex_);
  return update_requests_;
}

namespace {
// Input report 6 carrying one update packet (at most 8 payload bytes).
Bytes update_packet(std::uint8_t opcode, const Bytes& payload) {
  // The second byte counts the opcode and the two length bytes as well, hence the 3. A payload of
  // four bytes starts 6, 7, opcode, 0, 4.
  Bytes report{6, static_cast<std::uint8_t>(payload.size() + 3), opcode, static_cast<std::uint8_t>(payload.size() >> 8),
               static_cast<std::uint8_t>(payload.size() & 0xFF)};
  report.insert(report.end(), payload.begin(), payload.end());
  return report;
}
Bytes be16(std::uint16_t value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }
}  // namespace

// Replaces the whole profile. Its lists and its fault are used up as an update proceeds, so a
// second update needs a new profile to meet them again.
void SimDongle::set_update_profile(SimUpdateProfile profile) {
  std::lock_guard lock(mutex_);
  update_profile_ = std::move(profile);
}

SimUpdateRecord SimDongle::update_record() const {
  std::lock_guard lock(mutex_);
  return update_record_;
}

std::vector<Bytes> SimDongle::stale_reports_on_open() const {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> out;
  // These stand for answers left over from an earlier session, and they are returned, not sent. A
  // setting of 2 gives two packets and the status answer, three reports in all.
  for (std::size_t i = 0; i < update_profile_.stale_on_open; ++i) out.push_back(update_packet(8, {}));
  if (update_profile_.stale_on_open) out.push_back(Bytes{6, 1, 3});  // an old status answer: "busy"
  return out;
}

void SimDongle::set_replug(std::function<void()> replug) {
  std::lock_guard lock(mutex_);
  replug_ = std::move(replug);
}

// Called with the lock held.
bool SimDongle::fault_here(SimStep step, std::size_t occurrence) {
  // Occurrences count from 0. Clearing the fault once it is taken lets the host's next attempt at
  // the same step go through.
  if (!update_profile_.fault_step || *update_profile_.fault_step != step || update_profile_.occurrence != occurrence)
    return false;
  update_profile_.fault_step.reset();  // once
  return true;
}

void SimDongle::send_raw(Bytes report) {
  // The caller holds the lock, and emit() would take it again through schedule(). The send is
  // therefore put off until answer_update has let the lock go.
  deferred_.push_back([this, r = std::move(report)] { emit(r); });
}

void SimDongle::send_update(std::uint8_t opcode, const Bytes& payload) {
  deferred_.push_back([this, r = update_packet(opcode, payload)] { emit(r); });
}

void SimDongle::pull_out() {
  // Put off twice: first until the lock is free, then to the scheduler, so that reports queued
  // earlier still reach the host before the plug is pulled.
  deferred_.push_back([this] { schedule(std::chrono::steady_clock::now(), [this] {
    std::function<void()> unplug;
    {
      std::lock_guard lock(mutex_);
      unplug = unplug_;
    }
    if (unplug) unplug();
  }); });
}

// Called with the lock held.
void SimDongle::reboot() {
  ++update_record_.reboots;
  // From here on a sync answers with the resume point for after a reboot, and the status fault no
  // longer strikes.
  rebooted_ = true;
  // The short delay lets answers that are already due leave first. With a reboot time of zero both
  // actions fall due together, and the order of scheduling still puts the unplugging first.
  const auto gone = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  const auto back = gone + update_profile_.reboot_time;
  deferred_.push_back([this, gone, back] {
  schedule(gone, [this] {
    std::function<void()> unplug;
    {
      std::lock_guard lock(mutex_);
      unplug = unplug_;
    }
    if (unplug) unplug();
  });
  schedule(back, [this] {
    std::function<void()> replug;
    {
      std::lock_guard lock(mutex_);
      // Counted under the lock before the replug callback runs, so a test told of the return
      // already sees it in the record.
      ++update_record_.back_after_reboot;
      replug = replug_;
    }
    changed_.notify_all();
    if (replug) replug();
  });
  });
}

// Called with the lock held.
void SimDongle::next_data_request() {
  // The request used when the profile lists none: 4096 bytes, continuing where the last data
  // ended.
  std::uint32_t count = 4096, skip = 0;
  if (!update_profile_.data_requests.empty()) {
    std::tie(count, skip) = update_profile_.data_requests.front();
    update_profile_.data_requests.pop_front();
  }
  // Counts requests from 0 within one transfer, so a fault can be aimed at, say, the third one
  // with occurrence 2.
  const std::size_t n = data_requests_sent_++;
  if (fault_here(SimStep::DataRequest, n)) {
    switch (update_profile_.fault) {
      case SimFault::Silence: return;
      case SimFault::Malformed: return send_raw(Bytes{6, 12, 3, 0, 8});
      case SimFault::Unplug: return pull_out();
      case SimFault::DeviceError: return send_update(17, be16(update_profile_.device_error));
    }
  }
  // The skip is relative to the current position: after 4096 bytes, a skip of 100 puts the next
  // data at offset 4196. A fault above returns before the position moves.
  data_pos_ += skip;
  request_left_ = count;
  // Both numbers go out most significant byte first, so 4096 becomes 0, 0, 16, 0.
  Bytes payload{static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
  for (int i = 3; i >= 0; --i) payload.push_back(static_cast<std::uint8_t>(skip >> (8 * i)));
  send_update(3, payload);
}

// Records why a report was not accepted and wakes waiting tests; the host gets no answer. It takes
// the lock, so code that holds it adds to refusals_ directly.
void SimDongle::refuse(Refusal rule) {
  {
    std::lock_guard lock(mutex_);
    refusals_.push_back(std::move(rule));
  }
  changed_.notify_all();
}

std::vector<Refusal> SimDongle::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

namespace {

// The image identifier the host must send before an image: the first four bytes of the
// image's SHA-256 digest, most significant first; 0 stands for 1.
std::uint32_t image_identifier(const Bytes& image) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A result of 0 can only mean that the digest failed, because an identifier of 0 is turned into
  // 1 below.
  if (EVP_Digest(image.data(), image.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 4) return 0;
  const std::uint32_t id = wire::be32(std::span<const std::uint8_t>(digest, size), 0);
  return id == 0 ? 1 : id;
}

}  // namespace

// Keeps the report and works out the answer under the lock, while the sends gather in deferred_.
void SimDongle::answer_update(const Bytes& report) {
  auto request = decode_update_report(report);
  std::vector<std::function<void()>> out;
  {
    std::lock_guard lock(mutex_);
    update_requests_.push_back(report);
    if (request)
      answer_update_locked(*request);
    else
      refusals_.push_back(std::move(request.error()));  // not answered
    // Taken out under the lock and run after it, because each of these functions takes the lock
    // itself.
    out.swap(deferred_);
  }
  changed_.notify_all();
  for (auto& f : out) f();
}

void SimDongle::answer_update_locked(const UpdateRequest& request) {
  auto& p = update_profile_;
  auto& rec = update_record_;
  // A fault in place of the answer at `step`; true when it was taken.
  auto faulted = [&](SimStep step, std::size_t occurrence = 0) {
    if (!fault_here(step, occurrence)) return false;
    switch (p.fault) {
      case SimFault::Silence: break;
      case SimFault::Malformed: send_raw(Bytes{6, 12, 3, 0, 8}); break;
      case SimFault::Unplug: pull_out(); break;
      case SimFault::DeviceError: send_update(17, be16(p.device_error)); break;
    }
    return true;
  };
  if (const auto* feature = std::get_if<UpdateFeature>(&request)) {
    if (feature->code == 0x07) {
      ++rec.closing_requests;
      return;
    }
    // The fault applies to the connection before the reboot, so it cannot hit the status request
    // that follows one.
    if (!rebooted_ && faulted(SimStep::Status)) return;
    // Prepared answers are used up first, one per request, and then the fixed status serves. An
    // answer may have more than one byte, and the length byte follows its size.
    Bytes content{version_reply_.status};
    if (!p.status_answers.empty()) {
      content = p.status_answers.front();
      p.status_answers.pop_front();
    }
    Bytes answer{6, static_cast<std::uint8_t>(content.size())};
    answer.insert(answer.end(), content.begin(), content.end());
    send_raw(answer);
    return;
  }
  const auto& packet = std::get<UpdatePacket>(request);
  const Bytes& payload = packet.payload;
  switch (packet.opcode) {
    case 25: {  // VERSION_REQ
      const auto& reply = version_reply_;
      // Only a version request made after the commit counts as the readback, so an earlier one
      // leaves this fault in place.
      if (rec.committed && faulted(SimStep::Readback)) return;
      if (reply.silent) return;
      // Does not end the answer: the abort packet goes out first, and the error, variant or
      // version follows it.
      if (reply.abort_first) send_update(8, {});
      if (reply.error_code) return send_update(17, be16(*reply.error_code));
      if (reply.variant_first) return send_update(28, reply.variant);
      Bytes version = be16(reply.major);
      for (auto b : be16(reply.minor)) version.push_back(b);
      for (auto b : be16(reply.ps_config)) version.push_back(b);
      return send_update(26, reply.version_payload.value_or(version));
    }
    case 27: return send_update(28, version_reply_.variant);
    case 19: {  // SYNC_REQ
      rec.sync_ids.push_back(wire::be32(payload, 0));
      if (faulted(SimStep::Sync)) return;
      // Refuses as many syncs as the profile says and then accepts, so a setting of 2 lets the
      // third attempt through.
      if (p.sync_errors > 0) {
        --p.sync_errors;
        return send_update(17, be16(0x0081));
      }
      // Where the host is to go on: the profile's first point before a reboot; after one, the next
      // listed point, or 3 when none is left.
      resume_ = p.first_resume;
      if (rebooted_) {
        resume_ = 3;
        if (!p.resume_after_reboot.empty()) {
          resume_ = p.resume_after_reboot.front();
          p.resume_after_reboot.pop_front();
        }
      }
      Bytes cfm{resume_};
      // The identifier is sent back unchanged between the resume point and a closing 0, so the
      // host can tell which sync is confirmed.
      cfm.insert(cfm.end(), payload.begin(), payload.end());
      cfm.push_back(0);
      return send_update(20, cfm);
    }
    case 1:  // START_REQ
      if (faulted(SimStep::Start)) return;
      return send_update(2, {0, 0, 0});
    case 21:  // START_DATA_REQ
      // Everything about the transfer starts afresh, so that data from a broken-off attempt cannot
      // end up in the next image.
      rec.image.clear();
      data_pos_ = 0;
      data_requests_sent_ = 0;
      image_mismatch_ = false;
      return next_data_request();
    case 4: {  // DATA
      // The first payload byte marks the last packet and the rest is image data, which is why the
      // sizes below are one less.
      const bool last = payload[0] == 1;
      const std::size_t bytes = payload.size() - 1;
      // Data beyond what was asked for is noted as an error by the host but still stored.
      if (bytes > request_left_) rec.data_ok = false;
      // Grows the image up to the end of this packet. If a request skipped ahead, the gap in
      // between is filled with zeros.
      if (rec.image.size() < data_pos_ + bytes) rec.image.resize(data_pos_ + bytes);
      std::copy(payload.begin() + 1, payload.end(), rec.image.begin() + static_cast<std::ptrdiff_t>(data_pos_));
      data_pos_ += bytes;
      // The smaller of the two is taken off, since an unsigned count would wrap to a huge number
      // when a packet is too long.
      request_left_ -= std::min<std::uint64_t>(request_left_, bytes);
      if (last) {
        rec.last_seen = true;
        // The dongle checks the whole image against the identifier it was synchronised
        // with, and fails the validation that follows when they differ.
        const std::uint32_t id = image_identifier(rec.image);
        if (rec.sync_ids.empty() || rec.sync_ids.back() != id) {
          image_mismatch_ = true;
          refusals_.push_back(fmt::format("an image whose identifier {:#010x} is not the one synchronised ({:#010x})", id,
                                          rec.sync_ids.empty() ? 0U : rec.sync_ids.back()));
        }
        return;
      }
      // Asks for more only when the current request is served in full. The last packet has
      // returned above, so nothing is requested after it.
      if (request_left_ == 0) next_data_request();
      return;
    }
    case 22:  // IS_VALIDATION_DONE_REQ
      if (image_mismatch_) {
        // Reported once, and ahead of the profile's own faults, which stay in place for a later
        // request.
        image_mismatch_ = false;
        return send_update(17, be16(p.device_error));
      }
      if (faulted(SimStep::Validation)) return;
      // Each delay answers one request, and the host is expected to ask again. With two delays
      // listed, the third request gets the packet that ends validation.
      if (!p.validation_delays.empty()) {
        const auto delay = p.validation_delays.front();
        p.validation_delays.pop_front();
        return send_update(23, be16(delay));
      }
      if (faulted(SimStep::TransferComplete)) return;
      return send_update(11, {});
    case 12:  // TRANSFER_COMPLETE_RES: the dongle reboots into the new image
      if (faulted(SimStep::Reboot)) return;
      return reboot();
    case 14:  // IN_PROGRESS_RES
      if (faulted(SimStep::Commit)) return;
      return send_update(15, {});
    case 16:  // COMMIT_CFM
      if (faulted(SimStep::Complete)) return;
      // An answer of 0 leaves the old version in place. A positive one commits and is sent as it
      // is; a negative one commits too but is answered with a different packet.
      if (p.complete_answer != 0) {
        rec.committed = true;
        // The version changes now, so the next version request and the information record both
        // show the new image.
        run_version(p.new_major, p.new_minor, p.new_patch);
      }
      if (p.complete_answer < 0) return send_update(18, {});
      return send_update(37, {static_cast<std::uint8_t>(p.complete_answer)});
    case 7:  // ABORT_REQ
      // Counted even when the profile has the dongle ignore it, so a test can see that the host
      // did ask.
      ++rec.aborts;
      if (p.ignore_abort) return;
      return send_update(8, {});
    default: return;  // ERROR_WARN_RES: nothing to answer
  }
}

// The report ID decides the path: 3 and 5 belong to the update collection, 0x23 to the tunnel and
// 0x21 to control. A control report must pass both checks before it counts as a request.
void SimDongle::on_host_report(const Bytes& report) {
  if (report.empty()) return refuse("an empty report");
  switch (report[0]) {
    case 3:
    case 5: return answer_update(report);
    case 0x23: return tunnel_->on_host_report(report);
    case 0x21: break;
    default: return refuse(fmt::format("no output report {:#04x}", report[0]));
  }
  auto decoded = decode_control_report(report);
  if (!decoded) return refuse(std::move(decoded.error()));
  if (auto bad = check_control_payload(*decoded)) return refuse(std::move(*bad));
  SimRequest request{decoded->opcode, decoded->request_id, std::move(decoded->payload)};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // A test waiting for this request may wake before the answer has been queued.
  changed_.notify_all();
  answer(request);
}

// Changes that a request makes to the records happen here, at once, while the response is built
// later on the scheduler thread.
void SimDongle::answer(const SimRequest& request) {
  SimReply reply;
  bool scripted = false;
  std::uint8_t status = 0;
  std::vector<Emit> default_after;
  {
    std::lock_guard lock(mutex_);
    if (auto it = scripts_.find(request.opcode); it != scripts_.end() && !it->second.empty()) {
      reply = std::move(it->second.front());
      it->second.pop_front();
      scripted = true;
    }
    switch (request.opcode) {
      case control_op::get_info:
      case control_op::status:
      case control_op::status_v3:
      case control_op::get_peer:
      case control_op::get_local_mic_mute: break;
      case control_op::set_local_mic_mute:
        // A scripted status other than 0 or 2 leaves the mute setting alone, so a response that
        // reports such a result does not come with a changed record.
        if (!scripted || !reply.status || *reply.status == 0 || *reply.status == 2) {
          if (request.payload.size() >= 2) mute_.enabled = request.payload[1] != 0;
        }
        break;
      case control_op::set_mode:
      case control_op::start_pairing: {
        // The response is only the first part here: a status event showing the command in progress
        // follows it, and then the completion that clears that flag.
        status = 1;
        // A transport byte of 0xFF keeps the dongle's policy.
        if (request.opcode == control_op::set_mode && request.payload.size() >= 1) status_.mode = request.payload[0];
        if (request.opcode == control_op::set_mode && request.payload.size() >= 2 && request.payload[1] != 0xFF)
          status_.transport_policy = request.payload[1];
        const std::uint16_t id = request.request_id;
        default_after.push_back(status_event([id](dp::DongleStatus& s) {
          s.command_in_progress = true;
          s.in_progress_request_id = id;
        }));
        default_after.push_back(completion(0));
        break;
      }
      default: status = control_op::unsupported; break;
    }
  }
  if (reply.status) status = *reply.status;
  const std::optional<Bytes> scripted_payload = reply.payload;
  // A script may answer under a different opcode; the default payload below still goes by the
  // opcode that was asked.
  const std::uint8_t opcode = reply.opcode.value_or(request.opcode);
  const auto due = std::chrono::steady_clock::now() + reply.delay;
  // Replaces the whole exchange: after the delay the dongle is unplugged, and neither the response
  // nor the events are sent.
  if (reply.unplug) {
    schedule(due, [this] {
      std::function<void()> unplug;
      {
        std::lock_guard lock(mutex_);
        unplug = unplug_;
      }
      if (unplug) unplug();
    });
    return;
  }
  // The order is the script's earlier reports, the response, then the later ones. A silent reply
  // drops just the response.
  std::vector<Emit> emits = reply.before;
  if (!reply.silent)
    emits.push_back([=](const SimRequest&, SimDongle& self) {
      // Records are read as the answer leaves, so emits before it can change them.
      return control_frame(kControlResponse, opcode, request.request_id, status,
                           scripted_payload ? *scripted_payload : self.default_payload(request.opcode));
    });
  // An empty list in the script suppresses the default events, while leaving the list unset keeps
  // them.
  for (auto& e : reply.after.value_or(default_after)) emits.push_back(e);
  // One action sends the whole sequence, so no other queued report can get in between. The
  // receiver is looked up for each report, and a detach during one of them stops the rest.
  schedule(due, [this, request, emits = std::move(emits)] {
    for (const auto& e : emits) {
      Bytes report = e(request, *this);
      std::function<void(Bytes)> deliver;
      {
        std::lock_guard lock(mutex_);
        deliver = deliver_;
      }
      if (deliver) deliver(report);
    }
  });
}

// Takes the lock itself, which is why answer() calls it from the queued action and not while it
// holds the lock.
Bytes SimDongle::default_payload(std::uint8_t opcode) const {
  std::lock_guard lock(mutex_);
  switch (opcode) {
    case control_op::get_info: return info_payload(info_);
    case control_op::status:
    case control_op::status_v3: return status_payload(status_);
    case control_op::get_peer: return peer_payload(peer_);
    case control_op::get_local_mic_mute:
    case control_op::set_local_mic_mute: return mute_payload(mute_);
    default: return {};
  }
}

// Must be called without the lock. The running number keeps actions with the same due time in the
// order they were queued.
void SimDongle::schedule(std::chrono::steady_clock::time_point due, std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({due, next_order_++, std::move(action)});
  }
  changed_.notify_all();
}

void SimDongle::run_scheduler() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // The earliest due time wins and the running number breaks ties, so reports queued for the
    // same moment keep their order.
    auto next = std::min_element(queue_.begin(), queue_.end(), [](const Scheduled& a, const Scheduled& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (next->due > std::chrono::steady_clock::now()) {
      const auto due = next->due;  // a copy: the queue may grow while this waits
      // Wakes at the due time or at any notification, then starts over, because an earlier action
      // may have been queued or the dongle may be stopping.
      changed_.wait_until(lock, due);
      continue;
    }
    // The action is moved out and its entry erased before the lock goes, since `next` may no
    // longer be valid once others can add to the queue.
    auto action = std::move(next->action);
    queue_.erase(next);
    acting_ = true;
    lock.unlock();
    action();
    action = nullptr;  // what it holds goes here too, before a detach is told it is over
    lock.lock();
    acting_ = false;
    // Wakes a detach() that is waiting for this action to end.
    changed_.notify_all();
  }
}

}  // namespace tamri::sim
