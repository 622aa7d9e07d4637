// What the dongle service keeps between its commands, its watcher, its control sessions
// and the upgrade job: the attached dongles with the running update and the kept
// decisions, each dongle's live record and control target, the control sessions, and
// what the watcher last saw of the headset routes. Behind operations, each of which
// takes the locks it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "dongle-protocol/dongle_id.h"
#include "dongle/backend/backend.h"
#include "dongle/control/control.h"
#include "dongle/firmware_source.h"
#include "dongle/records.h"
#include "dongle/tunnels.h"
#include "dongle/upgrade/cancel.h"

namespace tamri::dongle {

struct KnownDongle {
  std::optional<std::string> product;
  DongleVersion firmware;
  std::uint64_t generation = 0;
  bool stale = false;
  bool control = false;
  bool tunnel = false;
};

// The running dongle upgrade: its cancel token and dongle.
struct UpgradeJob {
  upgrade::CancelToken cancel;
  dongle_protocol::DongleId id;
};

// Why an update cannot start.
struct UpgradeRefusal {
  enum class Kind : std::uint8_t {
    Running,           // an update runs already (on `running`)
    HeadsetUpdate,     // a headset firmware update runs
    HeadsetConnected,  // a headset route through the dongle is open
    NotAttached,
    NoDecision,        // the last check did not decide "update"
  };
  Kind kind;
  dongle_protocol::DongleId running{};
};

// What the firmware check starts from: the attachment it checks, and the version kept for
// it when it can be used as it is.
struct CheckBasis {
  std::uint64_t generation = 0;
  std::optional<DongleVersion::Numbers> usable;
};
enum class CheckRefusal : std::uint8_t { UpgradeRunning, NotFound };

struct ConnectedDongleHeadset {
  std::string route;
  std::string name;
  std::optional<std::string> address;
};

struct Reconciliation {
  std::vector<dongle_protocol::DongleId> gone;
  std::vector<AttachedDongle> fresh;
};

// The service's state. Its plain locks are short and never held across a wait; two are
// held together only in this order, outer first: the inventory (attached dongles, kept
// decisions, the running update) before the live records, the route counts and the
// headset-update probe; the control sessions before a session's own locks. The service's
// HID lock (an asynchronous one, held across a whole enumeration, version read or
// transfer) is never taken while one of these is held.
class ServiceState {
 public:
  explicit ServiceState(std::shared_ptr<RouteCounts> routes) : routes_(std::move(routes)) {}
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // ---- the attached dongles and the update ----
  bool upgrade_running() const;
  // While someone else holds the inventory the answer is yes: a close must not slip past
  // an update that is starting.
  bool upgrade_blocks_close() const;
  std::optional<UpgradeJob> running_upgrade() const;
  // The update's claim: refused while one runs, while `headset_busy` says a headset update
  // runs, while a headset route through the dongle is open, for a dongle not attached or
  // without an "update" decision; otherwise the decision's plan, taken, and the update
  // recorded as running.
  expected<DongleUpdatePlan, UpgradeRefusal> claim_upgrade(const dongle_protocol::DongleId& id,
                                                           const upgrade::CancelToken& cancel,
                                                           const std::function<bool()>& headset_busy);
  // The update has ended: the dongle's version is stale, its decision gone.
  void end_upgrade(const dongle_protocol::DongleId& id);

  Reconciliation reconcile(const std::vector<AttachedDongle>& list);
  // A fresh attachment, with a new generation and no decision; its record.
  Dongle record_attached(const AttachedDongle& entry, DongleVersion version);
  std::optional<KnownDongle> known(const dongle_protocol::DongleId& id) const;
  // The dongles with a control collection (and whether they have a tunnel one); none
  // during an update.
  std::optional<std::vector<std::pair<dongle_protocol::DongleId, bool>>> controlled_dongles() const;
  bool has_tunnel(const dongle_protocol::DongleId& id) const;
  // The page's list: every attached dongle with its live record.
  std::vector<Dongle> list() const;

  // ---- the firmware check's decisions ----
  expected<CheckBasis, CheckRefusal> check_basis(const dongle_protocol::DongleId& id) const;
  // The version read over the update collection; the dongle's record when it is attached.
  std::optional<Dongle> record_version(const dongle_protocol::DongleId& id, DongleVersion::Numbers version);
  // The check's decision (its plan, or none), kept only for the attachment it checked and
  // while no update runs.
  void keep_decision(const dongle_protocol::DongleId& id, std::uint64_t generation,
                     std::optional<DongleUpdatePlan> plan);

  // ---- live records and control targets ----
  std::optional<DongleLive> live(const dongle_protocol::DongleId& id) const;
  void record_live(const dongle_protocol::DongleId& id, DongleLive live);
  std::vector<ConnectedDongleHeadset> connected_headsets() const;
  std::optional<TargetRecord> target(const dongle_protocol::DongleId& id) const;
  // Stores the target; the one stored before, if any.
  std::optional<TargetRecord> store_target(const dongle_protocol::DongleId& id, TargetRecord record);
  // A live record with a tunnel was published: the watcher reads its target.
  void mark_live_ready(const dongle_protocol::DongleId& id);
  // The dongles whose target the watcher reads now: those whose live record came, and
  // those whose headset route opened, closed or changed since its previous look.
  std::set<dongle_protocol::DongleId> targets_due();

  // ---- control sessions ----
  std::shared_ptr<ControlSession> control(const dongle_protocol::DongleId& id) const;
  // The session while it runs.
  std::shared_ptr<ControlSession> running_control(const dongle_protocol::DongleId& id) const;
  // None, or one that has ended.
  bool control_due(const dongle_protocol::DongleId& id) const;
  std::optional<ControlState> control_state(const dongle_protocol::DongleId& id) const;
  // The session in the dongle's slot; the one it displaces.
  std::shared_ptr<ControlSession> put_control(const dongle_protocol::DongleId& id,
                                              std::shared_ptr<ControlSession> session);
  // The session taken out, and the dongle's live record, target and route looks forgotten.
  std::shared_ptr<ControlSession> take_control(const dongle_protocol::DongleId& id);
  void forget_live(const dongle_protocol::DongleId& id);
  void note_control_opened(const dongle_protocol::DongleId& id);
  std::optional<std::chrono::steady_clock::time_point> control_opened_at(const dongle_protocol::DongleId& id) const;

  const std::shared_ptr<RouteCounts>& routes() const { return routes_; }

 private:
  mutable std::mutex inventory_lock_;
  std::map<dongle_protocol::DongleId, KnownDongle> attached_;
  // The latest check of each dongle: its plan when it decided "update", else none.
  std::map<dongle_protocol::DongleId, std::optional<DongleUpdatePlan>> checks_;
  std::optional<UpgradeJob> upgrade_;
  std::uint64_t generation_ = 0;

  mutable std::mutex live_lock_;
  std::map<dongle_protocol::DongleId, DongleLive> live_;

  mutable std::mutex targets_lock_;
  std::map<dongle_protocol::DongleId, TargetRecord> targets_;

  mutable std::mutex ready_lock_;
  std::set<dongle_protocol::DongleId> live_ready_;

  // What the watcher's last target look saw of the routes: the dongles with a route open,
  // and the route change counts of every dongle.
  mutable std::mutex routes_seen_lock_;
  std::set<dongle_protocol::DongleId> routes_seen_;
  std::map<dongle_protocol::DongleId, std::uint64_t> changes_seen_;

  mutable std::mutex controls_lock_;
  std::map<dongle_protocol::DongleId, std::shared_ptr<ControlSession>> controls_;
  std::map<dongle_protocol::DongleId, std::chrono::steady_clock::time_point> control_opened_;

  std::shared_ptr<RouteCounts> routes_;
};

}  // namespace tamri::dongle
