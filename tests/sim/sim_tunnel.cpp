/*
 * Plays the dongle's side of the tunnel collection. A host report is paced, checked and then
 * handled either as a control request, answered from a scripted profile plus the session, lease
 * and batch state, or as a DATA child, which is joined with its neighbours into a parent packet
 * for the headset. An accepted OPEN must come before DATA is taken, and it also starts two tasks
 * that carry bytes to and from the headset. The state is guarded by one mutex; reports are built
 * under it but emitted after it is released. A link generation number lets tasks of an earlier
 * link see that they are out of date.
 */
#include "sim/sim_tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "runtime/task.h"
#include "sim/sim_dongle_wire.h"
#include "sim/sim_gaia.h"
#include "sim/sim_headset.h"
#include "sim/sim_wire.h"
#include "support/time_scale.h"

namespace tamri::sim {

namespace {

using wire::put_le;
// Inside payloads, nonces and owners are big-endian, while the frame header and the tunnel's other
// numbers are little-endian; mixing up the helpers would break the echo.
void put_be64(Bytes& out, std::size_t at, std::uint64_t value) { wire::put_be(out, at, value, 8); }
std::uint64_t get_be64(const Bytes& in, std::size_t at) { return wire::be64(in, at); }
std::uint32_t get_le32(const Bytes& in, std::size_t at) { return wire::le32(in, at); }
void put_wire(Bytes& out, std::size_t at, const dongle_protocol::DongleId& id) {
  wire::put_dongle_address(out, at, id.bytes);
}

// Frame kinds, CTRL operations, status pages and events of the tunnel collection.
constexpr std::uint8_t kCtrlFrame = 1, kDataFrame = 2, kEventFrame = 3;
// A report of 63 bytes less the 22 bytes of frame header.
constexpr std::size_t kChildBytes = 41;
namespace ctrl_op {
constexpr std::uint8_t open = 0x01, close = 0x02, status = 0x03, begin = 0x04, end = 0x05, heartbeat = 0x06,
                       stream_v2 = 0x07, batch = 0x08;
}  // namespace ctrl_op
namespace status_page {
constexpr std::uint8_t core = 0, tx = 1, lease = 3, target = 4;
}  // namespace status_page
namespace tunnel_event {
constexpr std::uint8_t link_up = 1, link_down = 2, tx_accepted = 3, control_complete = 4, capacity = 5,
                       batch_done = 6;
}  // namespace tunnel_event

// The image bytes an upgrade data packet carries (0 for anything else): a GAIA upgrade
// control command (0x0C02) holding update packet 4, DATA, whose first byte is the last flag.
std::uint32_t logical_size(const Bytes& pdu) {
  GaiaReceiver receiver;
  receiver.append(pdu);
  auto frame = receiver.next();
  // Either no complete frame is there, or the receiver dropped what it read as damaged.
  if (!frame || !*frame) return 0;
  const auto& packet = **frame;
  if (packet.vendor != 0x001D || packet.command != 0x0C02) return 0;
  const auto& p = packet.payload;
  // The size field covers the last flag and the image bytes. For 04 00 05 01 AA BB CC DD the
  // payload is 8 = 3 + 5 bytes long, and the result is 8 - 4 = 4 image bytes.
  if (p.size() < 4 || p[0] != 4 || p.size() != 3 + std::size_t{wire::be16(p, 1)}) return 0;
  return static_cast<std::uint32_t>(p.size() - 4);
}

}  // namespace

SimTunnel::SimTunnel(std::function<void(Bytes)> emit) : emit_(std::move(emit)) {}
SimTunnel::~SimTunnel() = default;

void SimTunnel::set_profile(SimTunnelProfile profile) {
  std::lock_guard lock(mutex_);
  profile_ = std::move(profile);
}
SimTunnelProfile SimTunnel::profile() const {
  std::lock_guard lock(mutex_);
  return profile_;
}
// The change runs with the lock held, so edits to several fields take effect together as seen by
// the other methods.
void SimTunnel::edit(const std::function<void(SimTunnelProfile&)>& change) {
  std::lock_guard lock(mutex_);
  change(profile_);
}

void SimTunnel::attach_headset(std::shared_ptr<SimHeadset> headset, runtime::Executor executor) {
  // The count at attachment is the baseline, so reboots from before are not taken for new ones. It
  // is read before locking, as the headset has a lock of its own.
  const int reboots = headset ? headset->reboots() : 0;
  std::lock_guard lock(mutex_);
  headset_reboots_seen_ = reboots;
  headset_ = std::move(headset);
  executor_ = std::move(executor);
}

// Reads no member, so it can be used with or without the lock. A payload over 41 bytes gives an
// empty result instead of a shortened frame.
Bytes SimTunnel::frame(std::uint8_t kind, std::uint8_t stream, std::uint32_t counter, std::uint64_t nonce,
                       std::uint32_t session, const Bytes& payload) const {
  // Input report 0x24: version 2, kind, sub-kind, id, flags 0, length, boot nonce, link
  // value, the payload zero-padded to 41 bytes.
  if (payload.size() > kChildBytes) return {};
  Bytes r(63, 0);
  r[0] = 0x24;
  r[1] = 2;
  r[2] = kind;
  r[3] = stream;
  put_le(r, 4, counter, 4);
  r[9] = static_cast<std::uint8_t>(payload.size());
  put_le(r, 10, nonce, 8);
  put_le(r, 18, session, 4);
  std::copy(payload.begin(), payload.end(), r.begin() + 22);
  return r;
}

void SimTunnel::emit_raw(Bytes report) { emit_(std::move(report)); }

// Takes the lock itself, so the caller must not hold it. The event carries the session as it is at
// this moment, so an event about a session has to go out before that session is cleared.
void SimTunnel::event(const Bytes& payload) {
  std::uint64_t nonce = 0;
  std::uint32_t session = 0;
  {
    std::lock_guard lock(mutex_);
    nonce = session_nonce_;
    session = session_;
  }
  emit_(frame(kEventFrame, 1, 1, nonce, session, payload));
}

// Echoes the request's id. With a zero nonce the link value is zero too, as the two go together.
void SimTunnel::reply(const TunnelHostFrame& request, const Bytes& payload, std::uint64_t nonce) {
  emit_(frame(kCtrlFrame, 0, request.id, nonce, nonce == 0 ? 0 : request.link, payload));
}

void SimTunnel::pace_report() {
  // Reports leave on a fixed grid: each one is due one pace after the previous one's due
  // time, so oversleeping one slot does not push every later one back. A link that fell
  // idle restarts the grid from now rather than bursting to catch up.
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(mutex_);
    const auto pace = profile_.pace;
    if (pace.count() <= 0) return;
    // With a pace of 10 ms and a report due at 110, one arriving at 104 waits until 110 and the
    // next is due at 120; one arriving at 150 passes at once and the next is due at 160.
    due = std::max(next_report_due_, std::chrono::steady_clock::now());
    next_report_due_ = due + pace;
  }
  // Sleeps without the lock, so other threads can use the tunnel meanwhile.
  std::this_thread::sleep_until(due);
}

// Pacing comes first and blocks the calling thread, so refused reports use up a slot as well.
void SimTunnel::on_host_report(const Bytes& report) {
  pace_report();
  // A report that breaks the frame rules, or a CTRL request that breaks its own layout,
  // is not taken: the dongle answers nothing and the broken rule is recorded.
  auto checked = decode_tunnel_report(report);
  std::optional<Refusal> refused;
  if (!checked)
    refused = std::move(checked.error());
  else if (checked->kind == kCtrlFrame)
    refused = check_tunnel_ctrl(*checked);
  if (refused) {
    {
      std::lock_guard lock(mutex_);
      violations_.push_back(std::move(*refused));
    }
    changed_.notify_all();
    return;
  }
  if (checked->kind == kDataFrame) return on_data(*checked);
  return answer_ctrl(*checked);
}

// The request is the CTRL payload, not the whole report: the nonce is in bytes 1 to 8 and the page
// in byte 9. The layout check has already made sure that these bytes exist.
Bytes SimTunnel::status_reply(const Bytes& request, bool headset_down) {
  // Called with the lock held.
  const std::uint8_t page_asked = request[9];
  std::uint64_t nonce = get_be64(request, 1);
  // Flipping one bit is enough to make the echo differ from whatever nonce was asked with.
  if (profile_.wrong_nonce_echo) nonce ^= 1;
  // The 11 bytes common to the pages. A refusal consists of these alone, with a non-zero status.
  auto head = [&](std::size_t size, std::uint8_t status) {
    Bytes out(size, 0);
    out[0] = ctrl_op::status;
    out[1] = status;
    put_be64(out, 2, nonce);
    out[10] = page_asked;
    return out;
  };
  switch (page_asked) {
    case status_page::core: {
      Bytes out = head(35, 0);
      put_le(out, 25, profile_.capabilities, 2);
      put_le(out, 27, profile_.open_ticket, 4);
      return out;
    }
    case status_page::lease: {
      Bytes out = head(40, 0);
      out[11] = lease_state_;
      if (lease_state_ != 0) {
        put_le(out, 12, lease_held_id_, 4);
        // The complement differs from our owner in every bit, so it cannot be mistaken for it.
        put_be64(out, 16, profile_.lease_held_by_other ? ~lease_owner_ : lease_owner_);
      }
      return out;
    }
    case status_page::target: {
      // A scripted refusal goes before a scripted page, and that before the page built here. A
      // scripted page is sent as given except for the nonce, which has to match the request.
      if (profile_.target_status != 0) return head(11, profile_.target_status);
      if (profile_.target_page) {
        Bytes out = *profile_.target_page;
        put_be64(out, 2, nonce);
        return out;
      }
      Bytes out = head(32, 0);
      out[11] = 1;
      // The target must be enabled in the profile, not marked as gone, and not refusing
      // connections. Otherwise the page stays zero apart from byte 11 and the reason 20 in byte
      // 22.
      if (profile_.target_present && headset_present_ && !headset_down) {
        out[12] = 1;
        out[13] = 1;
        put_wire(out, 14, profile_.headset);
        out[20] = profile_.route;
        out[21] = profile_.target_available ? 1 : 0;
        out[22] = profile_.target_available ? 0 : profile_.target_reason;
        out[23] = profile_.target_upgrade ? 1 : 0;
        // The ticket is shown just while the target can be opened.
        if (profile_.target_available) put_le(out, 24, profile_.open_ticket, 4);
      } else {
        out[22] = 20;
      }
      return out;
    }
    case status_page::tx: {
      if (profile_.tx_status_refusal != 0) return head(11, profile_.tx_status_refusal);
      Bytes out = head(40, 0);
      out[11] = profile_.tx_state;
      put_le(out, 13, revision_, 4);
      // With child 5 due next and a grant_end of 32, the page shows 5 and the limit 37;
      // tx_counter_ahead shifts the first number alone.
      put_le(out, 17, next_child_ + profile_.tx_counter_ahead, 4);
      put_le(out, 21, next_child_ + profile_.grant_end, 4);
      // Child numbers start at 1, so 0 means that nothing was accepted yet, and the flag in byte
      // 31 stays 0.
      if (last_accepted_ != 0) {
        put_le(out, 25, last_accepted_, 4);
        out[31] = 1;
      }
      // Byte 31 is otherwise 0 or 1, so 2 makes the page malformed.
      if (profile_.tx_page_broken) out[31] = 2;
      return out;
    }
    default:
      return head(11, 0x10);
  }
}

// Replies and events are collected under the lock and sent after it, in the order in which they
// were added. The switch may index the payload freely because check_tunnel_ctrl has already passed
// it.
void SimTunnel::answer_ctrl(const TunnelHostFrame& request) {
  const Bytes& p = request.payload;
  if (p.empty()) return;
  const std::uint8_t op = p[0];
  // A headset that is rebooting or switched off has no link to the dongle: the TARGET page
  // names none and an OPEN finds none. Asked before the lock, as the headset has its own.
  std::shared_ptr<SimHeadset> headset;
  {
    std::lock_guard lock(mutex_);
    headset = headset_;
  }
  const bool headset_down = headset && headset->refusing_connects();
  std::vector<Bytes> replies;  // whole reports, in order
  std::vector<Bytes> after;    // events after the reply (payloads)
  bool start_link = false, stop_link = false;
  {
    std::lock_guard lock(mutex_);
    // Counted and stored before anything is decided, so requests left unanswered on purpose show
    // up in count() and ctrl_payloads() too.
    ++counts_[op];
    payloads_[op].push_back(p);
    auto short_reply = [&](std::uint8_t status) {
      Bytes out(10, 0);
      out[0] = op;
      out[1] = status;
      return out;
    };
    // Does what reply() does, but queues the report, since the lock is held here.
    auto ctrl = [&](const Bytes& payload, std::uint64_t nonce) {
      replies.push_back(frame(kCtrlFrame, 0, request.id, nonce, nonce == 0 ? 0 : request.link, payload));
    };
    switch (op) {
      case ctrl_op::status: {
        auto out = status_reply(p, headset_down);
        const bool core = p[9] == status_page::core;
        std::uint64_t nonce = profile_.boot_nonce;
        if (core && profile_.zero_boot_nonce_core) nonce = 0;
        ctrl(out, nonce);
        break;
      }
      case ctrl_op::open: {
        // Remembered even if the OPEN is then refused.
        owner_ = get_be64(p, 1);
        std::uint8_t status = 0;
        // Scripted statuses are used up one per OPEN and take precedence over the headset being
        // down.
        if (!profile_.open_statuses.empty()) {
          status = profile_.open_statuses.front();
          profile_.open_statuses.pop_front();
        } else if (headset_down) {
          status = 32;  // no link to the headset on that route
        }
        // The ticket that the host sent as link value becomes the session id: an OPEN with 0x101
        // starts session 0x101.
        const std::uint32_t granted = request.link;
        Bytes out(14, 0);
        out[0] = ctrl_op::open;
        out[1] = status;
        put_be64(out, 2, owner_);
        put_le(out, 10, granted, 4);
        ctrl(out, profile_.boot_nonce);
        // Statuses 0 and 1 open the session. Any other leaves an earlier session, its counters and
        // its batch as they were.
        if (status > 1) break;
        if (p[19] != 0 || p[18] != 0 || p[17] != 0 || p[16] != 0) {
          // Opened under a lease: it stays with this session.
        }
        session_ = granted;
        session_nonce_ = profile_.boot_nonce;
        // Child numbers start over at 1 in both directions, and half-assembled data or a batch of
        // the previous session is dropped.
        next_child_ = 1;
        data_out_ = 1;
        revision_ = 0;
        last_accepted_ = 0;
        assembling_.clear();
        batch_.reset();
        stream_on_ = false;
        if (profile_.fresh_ticket_after_open) ++profile_.open_ticket;
        // The session is open for the host's DATA, but no event is sent and no link to the headset
        // is started.
        if (profile_.link_up == SimTunnelProfile::LinkUp::None) break;
        Bytes up(32, 0);
        up[0] = tunnel_event::link_up;
        put_le(up, 1, request.id, 4);
        put_be64(up, 5, owner_);
        put_wire(up, 13, profile_.headset);
        put_le(up, 19, profile_.max_frame, 2);
        put_le(up, 21, profile_.stream_frame, 2);
        put_le(up, 24, profile_.grant_end, 4);
        // For ForeignBoot the event names a session one higher than the one granted, and the
        // headset link is not started.
        const std::uint32_t frame_session =
            profile_.link_up == SimTunnelProfile::LinkUp::ForeignBoot ? granted + 1 : granted;
        replies.push_back(frame(kEventFrame, 1, 1, session_nonce_, frame_session, up));
        start_link = profile_.link_up == SimTunnelProfile::LinkUp::Normal;
        break;
      }
      case ctrl_op::close:
        // Just a CLOSE of the current session takes the headset link down; any other gets the same
        // reply and changes nothing. The test has to be made before session_ is cleared.
        stop_link = request.link == session_ && session_ != 0;
        if (stop_link) session_ = 0;
        ctrl(short_reply(0), profile_.boot_nonce);
        break;
      case ctrl_op::heartbeat:
        // Lease id 0 marks a heartbeat for the session alone, which has its own scripted status.
        ctrl(short_reply(get_le32(p, 9) == 0 ? profile_.heartbeat_status : profile_.lease_heartbeat_status),
             profile_.boot_nonce);
        break;
      case ctrl_op::begin: {
        // A scripted reply is sent as it is, and no lease is recorded for it.
        if (profile_.begin_reply) {
          ctrl(*profile_.begin_reply, profile_.boot_nonce);
          break;
        }
        std::uint8_t status = 0;
        if (!profile_.begin_statuses.empty()) {
          status = profile_.begin_statuses.front();
          profile_.begin_statuses.pop_front();
        }
        // Statuses 0 and 1 both grant the lease, and the counter moves on so that the next grant
        // gets another id.
        if (status <= 1) {
          lease_state_ = 2;
          lease_held_id_ = profile_.lease_id++;
          lease_owner_ = get_be64(p, 1);
        }
        ctrl(short_reply(status), profile_.boot_nonce);
        // Status 1 means accepted but still to be completed, so the completion event follows the
        // reply. For status 0 there is none.
        if (status == 1 && profile_.control_complete) {
          Bytes done(24, 0);
          done[0] = tunnel_event::control_complete;
          put_le(done, 1, request.id, 4);
          put_be64(done, 5, lease_owner_);
          done[14] = profile_.complete_status;
          put_le(done, 15, lease_held_id_, 4);
          done[19] = 2;
          // A lease can begin without an open session; the event then carries the boot nonce and
          // link value 1 instead of zeros.
          replies.push_back(frame(kEventFrame, 1, 1, session_nonce_ ? session_nonce_ : profile_.boot_nonce,
                                  session_ ? session_ : 1, done));
        }
        break;
      }
      case ctrl_op::end:
        // Another lease's id leaves the held lease alone, though the reply is the scripted status
        // either way.
        if (get_le32(p, 9) == lease_held_id_) lease_state_ = 0;
        ctrl(short_reply(profile_.end_status), profile_.boot_nonce);
        break;
      case ctrl_op::stream_v2: {
        // The reboot limit compares with the reboots counted so far: a value of 1 allows the
        // stream until the first reboot has been seen and refuses it from then on.
        if (profile_.stream_refuse ||
            (profile_.stream_refused_from_reboot && reboots_ >= *profile_.stream_refused_from_reboot)) {
          Bytes out(10, 0);
          out[0] = 7;
          out[1] = 0x1a;
          put_be64(out, 2, get_be64(p, 1));
          ctrl(out, profile_.boot_nonce);
          break;
        }
        Bytes out(38, 0);
        out[0] = 7;
        put_be64(out, 2, get_be64(p, 1));
        out[10] = 2;
        out[11] = 1;
        // Adding 1 makes the reply name a lease other than the one asked about.
        put_le(out, 12, get_le32(p, 9) + (profile_.stream_other_lease ? 1 : 0), 4);
        put_le(out, 16, profile_.logical, 2);
        put_le(out, 18, profile_.native, 2);
        out[20] = 8;
        out[21] = 2;
        out[22] = 4;
        out[23] = profile_.slots;
        put_le(out, 24, next_child_, 4);
        put_le(out, 28, next_child_ + profile_.grant_end, 4);
        put_le(out, 32, profile_.deadline_ms, 2);
        ctrl(out, profile_.boot_nonce);
        // From here on deliver_parent() works out image bytes; before this, packets do not count
        // towards a batch.
        stream_on_ = true;
        break;
      }
      case ctrl_op::batch: {
        // Operation 1 is BEGIN, 2 is STATUS and 3 is CANCEL.
        const std::uint8_t operation = p[14];
        const std::uint32_t id = get_le32(p, 15);
        if (operation == 1 && profile_.silent_batch_begins > 0) {
          --profile_.silent_batch_begins;  // lost on the way: no batch, no answer
          break;
        }
        if (operation == 2 && profile_.silent_batch_statuses > 0) {
          --profile_.silent_batch_statuses;
          break;
        }
        if (operation == 2 && profile_.batch_status_refusal != 0) {
          Bytes out(10, 0);
          out[0] = 8;
          out[1] = profile_.batch_status_refusal;
          put_be64(out, 2, get_be64(p, 1));
          ctrl(out, profile_.boot_nonce);
          break;
        }
        // A BEGIN replaces whatever batch there was, finished or not, and starts counting from
        // zero.
        if (operation == 1) {  // BEGIN
          Batch b;
          b.id = id;
          b.planned = get_le32(p, 19);
          b.lease = get_le32(p, 9);
          batch_ = b;
        }
        Bytes out(41, 0);
        out[0] = 8;
        put_be64(out, 2, get_be64(p, 1));
        out[10] = 2;
        // State 1 also goes out for an id that is not the current batch, in which case the counts
        // in bytes 20 to 31 stay zero.
        std::uint8_t state = 1;
        if (batch_ && batch_->id == id) {
          auto& b = *batch_;
          // With cancel_settles_later a CANCEL is just noted and reported as state 1; the next
          // STATUS then finds it settled and gets state 4. Without it the CANCEL itself gets 4.
          if (operation == 3 && profile_.cancel_settles_later) {  // CANCEL, taken but not through yet
            b.cancelling = true;
          } else if (operation == 3 || b.cancelling) {  // CANCEL, or the STATUS after a late one
            state = 4;
            b.cancelling = false;
            // A batch planned with 0 bytes is not taken as complete here by its count alone.
            b.done = true;
          } else if (b.done || (b.planned != 0 && b.accepted == b.planned)) {
            state = 2;
          } else if (operation == 2 && profile_.running_batch_state) {
            state = *profile_.running_batch_state;
          }
          put_le(out, 20, b.planned, 4);
          // The reply to BEGIN shows a scripted count, later replies the real one.
          put_le(out, 24, operation == 1 ? profile_.begin_reports_accepted : b.accepted, 4);
          put_le(out, 28, b.accepted_parent, 4);
        }
        out[11] = state;
        put_le(out, 12, get_le32(p, 9), 4);
        put_le(out, 16, id, 4);
        const std::uint32_t accepted_parent = batch_ ? batch_->accepted_parent : 0;
        put_le(out, 32, accepted_parent + profile_.parent_grant_step, 4);
        put_le(out, 36, revision_, 4);
        out[40] = 4;
        ctrl(out, profile_.boot_nonce);
        break;
      }
      default:
        break;
    }
  }
  // The link starts after the replies are out, so the headset's first DATA cannot overtake the
  // reply to OPEN and the link-up event.
  for (auto& r : replies) emit_(std::move(r));
  if (stop_link) stop_headset_link();
  if (start_link) start_headset_link();
}

void SimTunnel::on_data(const TunnelHostFrame& f) {
  std::optional<std::pair<Bytes, std::pair<std::uint32_t, std::uint32_t>>> whole;
  {
    std::lock_guard lock(mutex_);
    // Counts DATA reports that are then ignored or refused, too.
    ++data_reports_;
    // DATA of no open session (one the dongle has just closed, say) goes nowhere.
    if (session_ == 0 || f.link != session_ || f.boot_nonce != session_nonce_) return;
    // A repeated or skipped child is recorded and dropped without moving the counter: if 3 is due
    // and 4 arrives, 4 and those after it are refused until 3 comes.
    if (f.id != next_child_) {
      violations_.push_back(fmt::format("child {} where {} was due", f.id, next_child_));
      return;
    }
    ++next_child_;
    // Flag 1 marks the first child and flag 2 the last, so a single child has 3. A parent of 100
    // bytes comes as 41 + 41 + 18 with flags 1, 0 and 2.
    if (f.flags & 0x01) {  // the parent's first child
      assembling_.clear();
      assembling_first_ = f.id;
    }
    assembling_.insert(assembling_.end(), f.payload.begin(), f.payload.end());
    if (f.flags & 0x02) {  // its last
      whole = std::make_pair(std::move(assembling_), std::make_pair(assembling_first_, f.id));
      assembling_.clear();
    }
  }
  // Done after the lock is released, as deliver_parent() takes it again.
  if (whole) deliver_parent(std::move(whole->first), whole->second.first, whole->second.second);
}

// Hands a whole parent to the headset and reports its acceptance. The numbers of its first and
// last child go into the receipt. Events are gathered under the lock and sent at the end, because
// event() locks as well.
void SimTunnel::deliver_parent(Bytes pdu, std::uint32_t first, std::uint32_t last) {
  std::vector<Bytes> events;
  {
    std::lock_guard lock(mutex_);
    parents_.push_back(pdu);
    // The result is ignored: the parent is still recorded and acknowledged if the headset's link
    // does not take it.
    if (to_headset_) (void)to_headset_->try_send(pdu);
    ++revision_;
    last_accepted_ = last;
    // Zero while the stream is off or for a packet without image bytes; such a parent gets a plain
    // receipt, if receipts are enabled, and does not advance the batch.
    const std::uint32_t logical = stream_on_ ? logical_size(pdu) : 0;
    auto receipt = [&] {
      Bytes r(24, 0);
      r[0] = tunnel_event::tx_accepted;
      put_le(r, 1, first, 4);
      put_le(r, 5, last, 4);
      put_le(r, 9, pdu.size(), 2);
      put_le(r, 15, next_child_ + profile_.grant_end, 4);
      put_le(r, 20, revision_, 4);
      return r;
    };
    if (batch_ && !batch_->done && logical != 0) {
      auto& b = *batch_;
      b.accepted += logical;
      ++b.parents;
      b.accepted_parent = b.parents;
      last_accepted_ = last;
      if (!profile_.silent_batch) {
        // A receipt is held until a second one joins it, and then the newer goes out first.
        if (profile_.reverse_receipts) {
          b.held_receipts.push_back(receipt());
          if (b.held_receipts.size() == 2) {
            events.push_back(b.held_receipts.back());
            events.push_back(b.held_receipts.front());
            b.held_receipts.clear();
          }
        } else {
          events.push_back(receipt());
        }
        using Fault = SimTunnelProfile::CapacityFault;
        // Each fault spoils one field of an otherwise consistent event: the lease id, the parent
        // grant, which shrinks to what is already accepted, or the next child number.
        const auto fault = profile_.capacity_fault;
        Bytes cap(39, 0);
        cap[0] = tunnel_event::capacity;
        put_be64(cap, 1, lease_owner_ ? lease_owner_ : owner_);
        put_le(cap, 9, b.lease + (fault == Fault::OtherLease ? 1 : 0), 4);
        put_le(cap, 13, b.id, 4);
        put_le(cap, 17, b.accepted_parent, 4);
        put_le(cap, 21, b.accepted_parent + (fault == Fault::ShrunkGrant ? 0 : profile_.parent_grant_step), 4);
        put_le(cap, 25, next_child_ + (fault == Fault::CounterAhead ? 1 : 0), 4);
        put_le(cap, 29, next_child_ + profile_.grant_end, 4);
        put_le(cap, 33, revision_, 4);
        cap[37] = 4;
        cap[38] = 2;
        events.push_back(cap);
        // For 1000 planned bytes in parents of 400, 400 and 200, the third brings the count to
        // 1000, and the done event follows that parent's receipt and capacity event.
        if (b.accepted >= b.planned) {
          Bytes done(34, 0);
          done[0] = tunnel_event::batch_done;
          put_be64(done, 1, lease_owner_ ? lease_owner_ : owner_);
          put_le(done, 9, b.lease, 4);
          put_le(done, 13, b.id, 4);
          done[17] = profile_.done_result;
          put_le(done, 18, b.planned, 4);
          put_le(done, 22, b.accepted, 4);
          put_le(done, 26, b.accepted_parent, 4);
          events.push_back(done);
          b.done = true;
        }
      }
    } else if (profile_.receipts) {
      last_accepted_ = last;
      events.push_back(receipt());
    }
  }
  for (auto& e : events) event(e);
}

// The caller chooses the number, so a test can send one out of turn; the tunnel's own data_out_
// counter is not moved.
void SimTunnel::emit_data(std::uint32_t counter, Bytes payload) {
  std::uint64_t nonce = 0;
  std::uint32_t session = 0;
  {
    std::lock_guard lock(mutex_);
    nonce = session_nonce_;
    session = session_;
  }
  emit_(frame(kDataFrame, 1, counter, nonce, session, payload));
}

// Joins the open session to the headset with two tasks, one per direction. The receiving task
// refers to this tunnel by plain pointer, so the tunnel must outlive it, and holds the headset
// weakly, so as not to keep it alive.
void SimTunnel::start_headset_link() {
  std::shared_ptr<SimHeadset> headset;
  std::optional<runtime::Executor> executor;
  std::uint64_t generation = 0;
  // A placeholder, replaced by the real receiver under the lock.
  runtime::Receiver<Bytes> pdus = runtime::unbounded_channel<Bytes>().second;
  {
    std::lock_guard lock(mutex_);
    headset = headset_;
    executor = executor_;
    // Without a headset or an executor the session stays open, with no one behind it.
    if (!headset || !executor) return;
    // Makes tasks left over from an earlier link out of date.
    generation = ++link_generation_;
    auto [tx, rx] = runtime::unbounded_channel<Bytes>();
    to_headset_ = std::move(tx);
    pdus = std::move(rx);
  }
  auto opened = std::make_shared<transport::OpenedLink>(headset->attach_memory_link());
  // Frames for the headset, in order.
  runtime::spawn(*executor, [opened, pdus = std::make_shared<runtime::Receiver<Bytes>>(std::move(pdus))]() mutable
                 -> boost::asio::awaitable<void> {
    // Ends once the sender is gone, which stop_headset_link() brings about, and then closes the
    // link.
    for (;;) {
      auto pdu = co_await pdus->recv();
      if (!pdu) break;
      (void)co_await opened->link->send(*pdu);
    }
    (void)co_await opened->link->close();
  });
  // The headset's bytes back as DATA.
  runtime::spawn(*executor, [this, weak = std::weak_ptr<SimHeadset>(headset), opened, generation]()
                                 -> boost::asio::awaitable<void> {
    for (;;) {
      auto chunk = co_await opened->incoming.recv();
      if (!chunk) {
        // The headset dropped its link (a reboot, say): the dongle reports the link down.
        // A reboot is known by the headset's own count, not by a look at it while it is
        // still down: on a busy machine this task may run only after it is back.
        const auto still = weak.lock();
        // A headset that no longer exists counts as 0 reboots, so its end is not taken for a
        // reboot.
        const int reboots = still ? still->reboots() : 0;
        const bool refusing = still && still->refusing_connects();
        bool current = false;
        bool rebooted = false;
        {
          std::lock_guard lock(mutex_);
          current = generation == link_generation_;
          // Raising the seen count under the same lock keeps one reboot from being counted twice:
          // with 0 seen and a count of 1, the first task to get here notes the reboot, and a later
          // one finds 1 seen.
          rebooted = reboots > headset_reboots_seen_;
          headset_reboots_seen_ = std::max(headset_reboots_seen_, reboots);
        }
        // A headset that went down to reboot takes an LE lease with it, as when it goes
        // away; so it does when the host had closed its session a moment before.
        if (current) headset_link_down(1);
        if (rebooted || (current && refusing)) {
          std::lock_guard lock(mutex_);
          ++reboots_;
          // Just a lease on route 2 is lost, unless the profile keeps it.
          if (profile_.route == 2 && !profile_.lease_kept_on_reboot) lease_state_ = 0;
        }
        co_return;
      }
      std::vector<std::pair<std::uint32_t, Bytes>> frames;
      std::uint64_t nonce = 0;
      std::uint32_t session = 0;
      {
        std::lock_guard lock(mutex_);
        // Bytes from an earlier link are dropped here, so they are not sent under the number and
        // nonce of a newer session.
        if (generation != link_generation_) co_return;
        nonce = session_nonce_;
        session = session_;
        // Cuts the chunk into children of at most 41 bytes: 100 bytes become 41, 41 and 18, with
        // consecutive numbers.
        for (std::size_t at = 0; at < chunk->size(); at += kChildBytes) {
          const auto end = std::min(chunk->size(), at + kChildBytes);
          Bytes piece(chunk->begin() + static_cast<std::ptrdiff_t>(at), chunk->begin() + static_cast<std::ptrdiff_t>(end));
          // Sends the previous number once more with a single zero byte ahead of the real piece.
          // It needs a number already used, hence the wait until data_out_ is past 1.
          if (profile_.data_repeat_once && data_out_ > 1) {
            profile_.data_repeat_once = false;
            frames.emplace_back(data_out_ - 1, Bytes{0x00});
          }
          // Skips one number, so the host sees a gap although no bytes are missing.
          if (profile_.data_gap_once) {
            profile_.data_gap_once = false;
            ++data_out_;
          }
          frames.emplace_back(data_out_++, std::move(piece));
        }
      }
      for (auto& [counter, piece] : frames)
        emit_(frame(kDataFrame, 1, counter, nonce, session, piece));
    }
  });
}

// The new generation silences the task that reads from the headset, and dropping the sender lets
// the other one finish and close the link.
void SimTunnel::stop_headset_link() {
  std::lock_guard lock(mutex_);
  ++link_generation_;
  to_headset_.reset();
}

// The order matters: the event must go out while session_ still names the session, and both calls
// take the lock themselves, so it is held here just for the last step.
void SimTunnel::headset_link_down(std::uint8_t reason) {
  Bytes down(18, 0);
  down[0] = tunnel_event::link_down;
  down[1] = reason;
  event(down);
  stop_headset_link();
  std::lock_guard lock(mutex_);
  session_ = 0;
}

// After this the TARGET page names no headset until headset_back().
void SimTunnel::headset_gone() {
  headset_link_down(1);
  std::lock_guard lock(mutex_);
  headset_present_ = false;
  if (profile_.route == 2 && !profile_.lease_kept_on_reboot) lease_state_ = 0;
}

// Makes the headset visible again but restores no session; the host has to send a new OPEN.
void SimTunnel::headset_back() {
  std::lock_guard lock(mutex_);
  headset_present_ = true;
}

// Counts requests that passed the checks; refused reports are found in violations() instead.
std::size_t SimTunnel::count(std::uint8_t op) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}
std::vector<Bytes> SimTunnel::ctrl_payloads(std::uint8_t op) const {
  std::lock_guard lock(mutex_);
  auto it = payloads_.find(op);
  return it == payloads_.end() ? std::vector<Bytes>{} : it->second;
}
std::vector<std::string> SimTunnel::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}
std::vector<Bytes> SimTunnel::parents() const {
  std::lock_guard lock(mutex_);
  return parents_;
}
std::size_t SimTunnel::data_reports() const {
  std::lock_guard lock(mutex_);
  return data_reports_;
}
std::uint64_t SimTunnel::last_owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}
std::uint32_t SimTunnel::session_id() const {
  std::lock_guard lock(mutex_);
  return session_;
}
std::size_t SimTunnel::headset_reboots() const {
  std::lock_guard lock(mutex_);
  return reboots_;
}
// State 2 is what a granted BEGIN sets.
bool SimTunnel::lease_held() const {
  std::lock_guard lock(mutex_);
  return lease_state_ == 2;
}
// Ends the lease silently: no event tells the host, which can find out from the LEASE page.
void SimTunnel::drop_lease() {
  std::lock_guard lock(mutex_);
  lease_state_ = 0;
}
// Polls every 2 ms up to the scaled limit. The count is looked at before the clock, so a count
// already reached succeeds even with a limit of zero.
bool SimTunnel::wait_count(std::uint8_t op, std::size_t n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + test::scaled(limit);
  while (count(op) < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tamri::sim
