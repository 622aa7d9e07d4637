// A simulated dongle: its identity and HID collections, and a control responder that
// answers version 2 control requests from a default profile or from per-opcode scripts
// (status, payload, wrong opcode, silence, delay, events before and after, late
// responses, junk, unplugging). It reads every report the host sends with its own
// decoders (sim_dongle_wire.h) and, as the real dongle, answers none that breaks its
// collection's layout: it records the broken rule instead. It records every request.
// The transport around it (the in-process bus of sim_hid_bus.h or the seam program)
// delivers what it emits. Every member may be called from any thread.
//
// Its scheduler thread runs its answers, unplugging and replugging, and calls the
// transport's callbacks; its end joins that thread, so nothing the thread runs may own
// the dongle (the callbacks get it by reference, alive while they run).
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
#include <thread>
#include <vector>

#include "dongle-hid/descriptor.h"
#include "dongle-protocol/v2.h"
#include "sim/sim_dongle_wire.h"
#include "sim/sim_tunnel.h"

namespace tamri::sim {

using Bytes = std::vector<std::uint8_t>;

// ---- descriptors ----

struct ReportDecl {
  dongle_hid::ReportKind kind;
  std::uint8_t id;
  std::size_t bytes;  // without the id byte
};

// One vendor-page (0xFF00) application collection declaring the reports in 8-bit units.
Bytes collection_descriptor(std::uint16_t usage, const std::vector<ReportDecl>& reports);
Bytes update_descriptor();   // Feature 3 of 62, Output 5 of 254, Input 6 of 12
Bytes control_descriptor();  // Output 0x21 and Input 0x22 of 62
Bytes tunnel_descriptor();   // Output 0x23 and Input 0x24 of 62

// ---- record payloads ----

Bytes info_payload(const dongle_protocol::DongleInfo& info);
Bytes status_payload(const dongle_protocol::DongleStatus& status);
Bytes peer_payload(const dongle_protocol::PeerInfo& peer);
Bytes mute_payload(const dongle_protocol::LocalMicMute& mute);
// A whole input report 0x22.
Bytes control_frame(std::uint8_t kind, std::uint8_t opcode, std::uint16_t request_id, std::uint8_t status,
                    const Bytes& payload);

// Every opcode and capability the control session uses.
dongle_protocol::DongleInfo consumer_info();

struct SimRequest {
  std::uint8_t opcode = 0;
  std::uint16_t request_id = 0;
  Bytes payload;

  friend bool operator==(const SimRequest&, const SimRequest&) = default;
};

class SimDongle;
// A report the dongle emits in answer to a request.
using Emit = std::function<Bytes(const SimRequest& request, SimDongle& dongle)>;

// A STATUS event from the dongle's record after `change` (sequence advanced first).
Emit status_event(std::function<void(dongle_protocol::DongleStatus&)> change = {});
// The completion of the request (request id shifted by `id_delta`), `payload_size` bytes.
Emit completion(std::uint8_t result, std::uint8_t reason = 0, std::uint8_t scope = 0, int id_delta = 0,
                std::size_t payload_size = 8);
// A response carrying another request's id (as one that arrives after its time-out).
Emit late_response(std::uint8_t opcode, int id_delta = -1);
// Any bytes as they are.
Emit raw(Bytes report);

// One scripted answer to one request of an opcode. Unset fields take the default.
struct SimReply {
  std::optional<std::uint8_t> status;
  std::optional<Bytes> payload;
  std::optional<std::uint8_t> opcode;  // a wrong opcode in the response
  bool silent = false;                 // no response (emits still go)
  std::chrono::milliseconds delay{0};  // before anything is emitted
  std::vector<Emit> before;            // emitted before the response
  std::optional<std::vector<Emit>> after;  // emitted after it; none: the default events
  bool unplug = false;                 // pulled out instead of answering

  SimReply& with_status(std::uint8_t value) { status = value; return *this; }
  SimReply& with_payload(Bytes value) { payload = std::move(value); return *this; }
  SimReply& with_opcode(std::uint8_t value) { opcode = value; return *this; }
  SimReply& quiet() { silent = true; return *this; }
  SimReply& after_delay(std::chrono::milliseconds value) { delay = value; return *this; }
  SimReply& emit_before(std::vector<Emit> value) { before = std::move(value); return *this; }
  SimReply& emit_after(std::vector<Emit> value) { after = std::move(value); return *this; }
  SimReply& pull_out() { unplug = true; return *this; }
};

// How the update collection answers the version exchange: the status request (feature
// report 3, code 0x02), the version request (25 -> 26) and the variant request (27 -> 28).
struct SimVersionReply {
  std::uint16_t major = 3;
  std::uint16_t minor = 7;
  std::uint16_t ps_config = 1;
  Bytes variant{'Z', 'R', 'P', 'L', '-', '0', '0', '1'};
  std::uint8_t status = 0;                   // first byte of the status answer
  bool silent = false;                       // the version request is never answered
  std::optional<Bytes> version_payload;      // replaces the version confirm's payload
  bool variant_first = false;                // a variant confirm answers the version request
  std::optional<std::uint16_t> error_code;   // an error indication answers the version request
  bool abort_first = false;                  // an abort confirm comes before the version confirm
};

// The steps of a firmware update at which a fault can be put.
enum class SimStep : std::uint8_t {
  Status,            // the status request (before the first sync)
  Sync,              // SYNC_REQ
  Start,             // START_REQ
  DataRequest,       // the data request (see `occurrence`: 0 the first, 1 the second, ...)
  Validation,        // IS_VALIDATION_DONE_REQ
  TransferComplete,  // where TRANSFER_COMPLETE_IND would go
  Reboot,            // TRANSFER_COMPLETE_RES: instead of rebooting
  Commit,            // IN_PROGRESS_RES: where COMMIT_REQ would go
  Complete,          // COMMIT_CFM: where the completion would go
  Readback,          // the version request after a committed update
};
enum class SimFault : std::uint8_t { Silence, Malformed, Unplug, DeviceError };

// How the update collection takes a firmware update.
struct SimUpdateProfile {
  // Content of the status answers, one per request (then {0}); an empty entry is an
  // answer without content.
  std::deque<Bytes> status_answers;
  std::uint8_t first_resume = 0;              // SYNC_CFM's resume point on a first connection
  std::deque<std::uint8_t> resume_after_reboot;  // then 3
  // (count, skip) of each data request; after the list: (4096, 0) until the last data.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> data_requests;
  // Delays of IS_VALIDATION_DONE_CFM before TRANSFER_COMPLETE_IND (per validation pass).
  std::deque<std::uint16_t> validation_delays{10};
  std::chrono::milliseconds reboot_time{150};  // gone for this long after TRANSFER_COMPLETE_RES
  int complete_answer = -1;  // COMMIT_CFM's answer: -1 COMPLETE_IND, 0..2 COMPLETE_IND_ALT with that result
  int sync_errors = 0;     // the first syncs answered ERROR_WARN_IND 0x0081
  bool ignore_abort = false;
  std::size_t stale_on_open = 0;  // reports waiting on each newly opened update handle
  std::optional<SimStep> fault_step;
  SimFault fault = SimFault::Silence;
  std::size_t occurrence = 0;       // which data request the fault is at
  std::uint16_t device_error = 0x21;
  std::uint16_t new_major = 3;      // the version the dongle runs once an update is committed
  std::uint16_t new_minor = 8;
  std::uint8_t new_patch = 0;       // its patch level, which only the information record carries
};

// What the update collection saw.
struct SimUpdateRecord {
  Bytes image;                  // the bytes received, in image order
  bool data_ok = true;          // every DATA packet fit its request and was at most 249 bytes
  bool last_seen = false;       // a DATA with the last flag arrived
  bool committed = false;       // a commit completed with success
  std::size_t reboots = 0;
  std::size_t back_after_reboot = 0;  // reboots over: counted as the dongle goes back to its transport
  std::size_t aborts = 0;
  std::size_t closing_requests = 0;
  std::vector<std::uint32_t> sync_ids;
};

struct SimDongleOptions {
  std::optional<std::string> serial = "0123456789AB";
  std::optional<std::string> product = "Zorpel Dongle";
  bool control = true;
  bool tunnel = true;
  std::optional<Bytes> update_descriptor;
  std::optional<Bytes> control_descriptor;
  std::optional<Bytes> tunnel_descriptor;

  static SimDongleOptions with_serial(std::optional<std::string> value) {
    SimDongleOptions options;
    options.serial = std::move(value);
    return options;
  }
};

class SimDongle : public std::enable_shared_from_this<SimDongle> {
 public:
  static std::shared_ptr<SimDongle> create(SimDongleOptions options = {});
  ~SimDongle();
  SimDongle(const SimDongle&) = delete;
  SimDongle& operator=(const SimDongle&) = delete;

  const SimDongleOptions& options() const { return options_; }
  Bytes update_collection() const;
  std::optional<Bytes> control_collection() const;
  std::optional<Bytes> tunnel_collection() const;

  // Profile.
  void set_info(const dongle_protocol::DongleInfo& info);
  dongle_protocol::DongleInfo info() const;
  void set_status(const dongle_protocol::DongleStatus& status);
  dongle_protocol::DongleStatus status() const;
  void set_peer(const dongle_protocol::PeerInfo& peer);
  dongle_protocol::PeerInfo peer() const;
  void set_mute(const dongle_protocol::LocalMicMute& mute);
  dongle_protocol::LocalMicMute mute() const;

  // Scripts: each request of `opcode` takes the next reply queued for it.
  void script(std::uint8_t opcode, SimReply reply);
  std::vector<SimRequest> requests() const;
  std::size_t request_count(std::uint8_t opcode) const;
  // Waits (up to `limit`) until `count` requests of the opcode were recorded.
  bool wait_for_requests(std::uint8_t opcode, std::size_t count, std::chrono::milliseconds limit);

  // The dongle's firmware version, as the update collection's version exchange answers it
  // and as the control collection's information record carries it (major and minor; a
  // committed update moves both to the new version, and the record's patch level too).
  void set_version_reply(SimVersionReply reply);
  void set_update_profile(SimUpdateProfile profile);
  SimUpdateRecord update_record() const;
  // The reports a newly opened update handle finds waiting (the stale-report knob).
  std::vector<Bytes> stale_reports_on_open() const;
  // Where a reboot brings the dongle back (kept across unplugging).
  void set_replug(std::function<void()> replug);
  // Every report the host sent to the update collection (output 5 and feature 3).
  std::vector<Bytes> update_requests() const;
  // The rules broken by the reports of the update and control collections that the
  // dongle did not take, in arrival order (the tunnel keeps its own, SimTunnel::violations).
  std::vector<Refusal> refusals() const;

  // Emits a report now (from the dongle).
  void emit(Bytes report);
  void emit_status(std::function<void(dongle_protocol::DongleStatus&)> change = {});

  // Transport side: a report the host wrote, and where emitted reports and a scripted
  // unplug go (called on the scheduler thread only). Once detach returns, the scheduler
  // no longer runs a callback it was given (detach waits for the one running, unless the
  // scheduler itself detaches).
  void on_host_report(const Bytes& report);
  void attach(std::function<void(Bytes)> deliver, std::function<void()> unplug);
  void detach();

  // The tunnel collection's responder.
  SimTunnel& tunnel() { return *tunnel_; }

  // The default payload of an answer to `opcode`, from the current records.
  Bytes default_payload(std::uint8_t opcode) const;

 private:
  explicit SimDongle(SimDongleOptions options);
  void answer(const SimRequest& request);
  void schedule(std::chrono::steady_clock::time_point due, std::function<void()> action);
  void run_scheduler();

  SimDongleOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  dongle_protocol::DongleInfo info_;
  dongle_protocol::DongleStatus status_;
  dongle_protocol::PeerInfo peer_;
  dongle_protocol::LocalMicMute mute_;
  std::map<std::uint8_t, std::deque<SimReply>> scripts_;
  SimVersionReply version_reply_;
  void run_version(std::uint16_t major, std::uint16_t minor, std::optional<std::uint8_t> patch = std::nullopt);
  std::vector<Bytes> update_requests_;
  void answer_update(const Bytes& report);
  void refuse(Refusal rule);
  // The update responder: its state and the answers it sends.
  bool fault_here(SimStep step, std::size_t occurrence = 0);
  void send_update(std::uint8_t opcode, const Bytes& payload);
  void send_raw(Bytes report);
  void answer_update_locked(const UpdateRequest& request);
  std::vector<std::function<void()>> deferred_;  // sent once the lock is released
  void next_data_request();
  void reboot();
  void pull_out();
  SimUpdateProfile update_profile_;
  SimUpdateRecord update_record_;
  bool rebooted_ = false;
  bool image_mismatch_ = false;  // the last image does not match its identifier
  std::vector<Refusal> refusals_;
  std::uint8_t resume_ = 0;
  std::uint64_t data_pos_ = 0;
  std::uint64_t request_left_ = 0;
  std::size_t data_requests_sent_ = 0;
  std::function<void()> replug_;
  std::vector<SimRequest> requests_;
  std::function<void(Bytes)> deliver_;
  std::function<void()> unplug_;
  struct Scheduled {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    std::function<void()> action;
  };
  std::vector<Scheduled> queue_;
  std::uint64_t next_order_ = 0;
  bool stopping_ = false;
  bool acting_ = false;  // the scheduler runs an action
  std::thread scheduler_;
  std::unique_ptr<SimTunnel> tunnel_;
};

}  // namespace tamri::sim
