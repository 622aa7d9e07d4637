// The simulated dongle's tunnel responder: it answers the host's CTRL requests (STATUS
// pages CORE, TX, LEASE and TARGET; OPEN with LINK_UP; CLOSE; heartbeats; the lease's
// BEGIN and END; STREAM_V2 and batch requests), reassembles DATA children into the
// headset's frames, hands them to a simulated headset behind it and sends the headset's
// bytes back as DATA, with receipts, CAPACITY and BATCH_DONE events. While the headset is
// down (rebooting into a new image, or switched off) the TARGET page names no target and
// an OPEN finds no link (status 32); its reboot takes an LE lease with it, as its going
// away does. Every report from the host is read with the dongle's own decoders
// (sim_dongle_wire.h): one that breaks the frame rules or its CTRL request's layout is
// not answered, and the broken rule is recorded. Knobs script refusals, silences and
// faults. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dongle-protocol/dongle_id.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "sim/sim_dongle_wire.h"
#include "transport/headset_link.h"

namespace tamri::sim {

class SimHeadset;
using Bytes = std::vector<std::uint8_t>;

struct SimTunnelProfile {
  std::uint64_t boot_nonce = 0x1122334455667788ULL;
  std::uint16_t capabilities = 0x0001 | 0x0004 | 0x0008 | 0x0030;
  std::uint32_t open_ticket = 0x0101;
  dongle_protocol::DongleId headset{{0xAA, 0xBB, 0xCC, 0x11, 0x22, 0x33}};
  // TARGET page: present and available on `route` unless `target_present` is false.
  bool target_present = true;
  bool target_available = true;
  std::uint8_t route = 1;
  std::uint8_t target_reason = 0;
  bool target_upgrade = true;
  std::optional<Bytes> target_page;  // a raw TARGET reply payload instead
  std::uint8_t target_status = 0;
  bool wrong_nonce_echo = false;     // STATUS replies echo another nonce
  bool zero_boot_nonce_core = false;  // the CORE reply's frame carries boot nonce 0
  // OPEN: statuses for the next OPENs (then 0); LINK_UP shape.
  std::deque<std::uint8_t> open_statuses;
  enum class LinkUp { Normal, ForeignBoot, None } link_up = LinkUp::Normal;
  std::uint16_t max_frame = 1024;
  std::uint16_t stream_frame = 251;
  std::uint32_t grant_end = 100000;
  bool fresh_ticket_after_open = true;  // each OPEN moves the ticket on
  std::uint8_t heartbeat_status = 0;
  // The lease.
  std::deque<std::uint8_t> begin_statuses;  // then 0
  bool control_complete = true;              // after a BEGIN answered 1
  std::uint8_t complete_status = 0;
  std::uint32_t lease_id = 7;
  std::uint8_t end_status = 0;
  std::uint8_t lease_heartbeat_status = 0;   // the answer to a HEARTBEAT that names a lease
  bool lease_kept_on_reboot = false;          // an LE lease survives the headset's link loss or reboot
  bool lease_held_by_other = false;           // the LEASE page names another host as the holder
  std::optional<Bytes> begin_reply;           // a raw answer to a lease BEGIN instead of the short reply
  // Receipts: per parent, or none.
  bool receipts = true;
  std::uint8_t tx_state = 0;  // STATUS TX transmitter state
  std::uint8_t tx_status_refusal = 0;  // STATUS TX refused with this status
  bool tx_page_broken = false;         // the STATUS TX page's accepted flag is 2
  std::uint32_t tx_counter_ahead = 0;  // STATUS TX names a next child this far past the real one
  // Stream mode.
  bool stream_refuse = false;
  // STREAM_V2 refused once the headset behind has rebooted this many times (counted from
  // the tunnel's start, headset_reboots()).
  std::optional<std::size_t> stream_refused_from_reboot;
  bool stream_other_lease = false;       // STREAM_V2 answered for the next lease id, not the one asked for
  std::size_t silent_batch_begins = 0;   // the next batch BEGINs are never answered
  std::size_t silent_batch_statuses = 0; // the next batch STATUS requests are never answered
  std::uint32_t begin_reports_accepted = 0;  // a batch BEGIN answers as if that many bytes were taken already
  // While a batch runs, a batch STATUS reports this state instead of 1 (ACTIVE); a
  // complete batch is still reported complete.
  std::optional<std::uint8_t> running_batch_state;
  std::uint8_t batch_status_refusal = 0;  // a batch STATUS is refused with this status
  bool cancel_settles_later = false;      // CANCEL answered ACTIVE; the next STATUS reports it cancelled
  // What CAPACITY reports besides the truth: grants below the ones given before, a next
  // child past the real one, or another lease.
  enum class CapacityFault { None, ShrunkGrant, CounterAhead, OtherLease } capacity_fault = CapacityFault::None;
  std::uint16_t deadline_ms = 2000;
  std::uint16_t logical = 1024;
  std::uint16_t native = 251;
  std::uint8_t slots = 4;
  std::uint32_t parent_grant_step = 4;   // parents granted ahead of the accepted ones
  bool reverse_receipts = false;          // receipts of a batch in the wrong order
  bool silent_batch = false;              // no receipts nor BATCH_DONE in a batch
  std::uint8_t done_result = 0;
  // Headset bytes back as DATA: a counter gap or a repeat before the next chunk.
  bool data_gap_once = false;
  bool data_repeat_once = false;
  // Each host report takes this long (the HID rate).
  std::chrono::microseconds pace{0};
};

class SimTunnel {
 public:
  explicit SimTunnel(std::function<void(Bytes)> emit);
  ~SimTunnel();

  void set_profile(SimTunnelProfile profile);
  SimTunnelProfile profile() const;
  void edit(const std::function<void(SimTunnelProfile&)>& change);

  // The headset behind the dongle; its GAIA side runs on `executor`.
  void attach_headset(std::shared_ptr<SimHeadset> headset, runtime::Executor executor);

  void on_host_report(const Bytes& report);

  // Events from the dongle.
  void headset_link_down(std::uint8_t reason = 1);
  // The headset's link goes and the target is gone until `back()`; an LE lease goes with
  // it unless the profile keeps it.
  void headset_gone();
  void headset_back();
  void emit_raw(Bytes report);
  // A DATA frame for the current session with any counter.
  void emit_data(std::uint32_t counter, Bytes payload);
  Bytes frame(std::uint8_t kind, std::uint8_t stream, std::uint32_t counter, std::uint64_t nonce,
              std::uint32_t session, const Bytes& payload) const;

  // What the host sent.
  std::size_t count(std::uint8_t op) const;  // CTRL requests by op
  std::vector<Bytes> ctrl_payloads(std::uint8_t op) const;
  std::vector<std::string> violations() const;  // host reports that broke the rules, not taken
  std::vector<Bytes> parents() const;           // reassembled PDUs
  std::size_t data_reports() const;
  std::uint64_t last_owner() const;
  std::uint32_t session_id() const;
  bool lease_held() const;
  std::size_t headset_reboots() const;
  void drop_lease();
  // Waits until `op` was requested `n` times.
  bool wait_count(std::uint8_t op, std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void answer_ctrl(const TunnelHostFrame& frame);
  void on_data(const TunnelHostFrame& frame);
  void reply(const TunnelHostFrame& request, const Bytes& payload, std::uint64_t nonce);
  void event(const Bytes& payload);
  Bytes status_reply(const Bytes& request, bool headset_down);
  void start_headset_link();
  void stop_headset_link();
  void deliver_parent(Bytes pdu, std::uint32_t first, std::uint32_t last);
  void pace_report();

  std::function<void(Bytes)> emit_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SimTunnelProfile profile_;
  std::map<std::uint8_t, std::size_t> counts_;
  std::map<std::uint8_t, std::vector<Bytes>> payloads_;
  std::vector<std::string> violations_;
  std::vector<Bytes> parents_;
  std::size_t data_reports_ = 0;
  std::chrono::steady_clock::time_point next_report_due_{};
  std::uint64_t owner_ = 0;
  // The session.
  std::uint32_t session_ = 0;
  std::uint64_t session_nonce_ = 0;
  std::uint32_t next_child_ = 1;
  std::uint32_t revision_ = 0;
  std::uint32_t last_accepted_ = 0;
  Bytes assembling_;
  std::uint32_t assembling_first_ = 0;
  std::uint32_t data_out_ = 1;
  bool headset_present_ = true;
  std::size_t reboots_ = 0;
  int headset_reboots_seen_ = 0;  // the headset's own reboot count, as far as counted
  // The lease.
  std::uint8_t lease_state_ = 0;
  std::uint32_t lease_held_id_ = 0;
  std::uint64_t lease_owner_ = 0;
  // A batch.
  struct Batch {
    std::uint32_t id = 0, planned = 0, accepted = 0, accepted_parent = 0, parents = 0;
    std::uint32_t lease = 0;
    std::deque<Bytes> held_receipts;
    bool done = false;
    bool cancelling = false;  // a CANCEL was answered while the batch still ran
  };
  std::optional<Batch> batch_;
  bool stream_on_ = false;
  // The headset.
  std::shared_ptr<SimHeadset> headset_;
  std::optional<runtime::Executor> executor_;
  std::optional<runtime::Sender<Bytes>> to_headset_;
  std::uint64_t link_generation_ = 0;
};

}  // namespace tamri::sim
