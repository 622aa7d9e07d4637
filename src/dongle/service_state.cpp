// The dongle service's state: see service_state.h.
#include "dongle/service_state.h"

#include <algorithm>

namespace tamri::dongle {

namespace {
// Leaves out the generation and the stale mark, which are internal to this state. Callers pass
// fields of an entry in `attached_`, so they call it with the inventory lock held.
Dongle record_of(const dongle_protocol::DongleId& id, const KnownDongle& known, std::optional<DongleLive> live) {
  return Dongle{format_bt_address(id), known.product, known.firmware, known.control, known.tunnel, std::move(live)};
}
}  // namespace

// ---- the attached dongles and the update ----

bool ServiceState::upgrade_running() const {
  std::lock_guard lock(inventory_lock_);
  return upgrade_.has_value();
}

bool ServiceState::upgrade_blocks_close() const {
  // Never waits: a close gets its answer at once. Any brief holder of the lock, such as `list()`,
  // also yields true, so true does not prove that an upgrade runs.
  std::unique_lock lock(inventory_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  return upgrade_.has_value();
}

std::optional<UpgradeJob> ServiceState::running_upgrade() const {
  std::lock_guard lock(inventory_lock_);
  return upgrade_;
}

expected<DongleUpdatePlan, UpgradeRefusal> ServiceState::claim_upgrade(const dongle_protocol::DongleId& id,
                                                                       const upgrade::CancelToken& cancel,
                                                                       const std::function<bool()>& headset_busy) {
  using Kind = UpgradeRefusal::Kind;
  // Held from the first check to the assignment of `upgrade_`, so two claims cannot both pass.
  // `headset_busy` runs under this lock, which is not recursive: a probe that called back into an
  // operation taking the inventory lock would deadlock.
  std::lock_guard lock(inventory_lock_);
  if (upgrade_) return unexpected(UpgradeRefusal{Kind::Running, upgrade_->id});
  if (headset_busy()) return unexpected(UpgradeRefusal{Kind::HeadsetUpdate});
  if (routes_->is_open(id)) return unexpected(UpgradeRefusal{Kind::HeadsetConnected});
  if (!attached_.contains(id)) return unexpected(UpgradeRefusal{Kind::NotAttached});
  // The decision is touched only after the refusals above, so a claim refused there leaves it in
  // place for a later try. From here on it is used up: one check starts at most one update.
  std::optional<DongleUpdatePlan> kept;
  if (auto it = checks_.find(id); it != checks_.end()) {
    kept = std::move(it->second);
    checks_.erase(it);
  }
  // Empty in two cases: the dongle has no entry in `checks_`, or its entry holds no plan because
  // the check did not decide "update".
  if (!kept) return unexpected(UpgradeRefusal{Kind::NoDecision});
  upgrade_ = UpgradeJob{cancel, id};
  return std::move(*kept);
}

void ServiceState::end_upgrade(const dongle_protocol::DongleId& id) {
  std::lock_guard lock(inventory_lock_);
  upgrade_.reset();
  checks_.erase(id);
  // Raised even when the dongle has gone. A check begun before the update then no longer matches:
  // if it started at generation 4 and this makes it 5, `keep_decision` with 4 stores nothing.
  const std::uint64_t generation = ++generation_;
  if (auto it = attached_.find(id); it != attached_.end()) {
    // Makes the next `reconcile` list the dongle as fresh although it never left, and keeps
    // `check_basis` from offering the version read before the update.
    it->second.stale = true;
    it->second.generation = generation;
  }
}

// Compares by id. With A and B attached, B stale, and a list of B and C, `gone` is A and `fresh`
// is B and C.
Reconciliation ServiceState::reconcile(const std::vector<AttachedDongle>& list) {
  std::set<dongle_protocol::DongleId> listed;
  for (const auto& dongle : list) listed.insert(dongle.id);
  Reconciliation result;
  std::lock_guard lock(inventory_lock_);
  for (auto it = attached_.begin(); it != attached_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    // Only the attachment and its decision are dropped here; the control session and live record
    // stay until `close_control_session` runs for the id.
    result.gone.push_back(it->first);
    checks_.erase(it->first);
    it = attached_.erase(it);
  }
  for (const auto& dongle : list) {
    auto it = attached_.find(dongle.id);
    // Fresh dongles are reported but not stored, so they come up again on each call until
    // `record_attached` enters them.
    if (it == attached_.end() || it->second.stale) result.fresh.push_back(dongle);
  }
  return result;
}

Dongle ServiceState::record_attached(const AttachedDongle& entry, DongleVersion version) {
  std::lock_guard lock(inventory_lock_);
  // The new generation makes a check begun on an earlier attachment of the same id fail its match
  // in `keep_decision`. The literal false is the stale mark.
  KnownDongle known{entry.product, version, ++generation_, false, entry.control, entry.tunnel};
  attached_.insert_or_assign(entry.id, known);
  checks_.erase(entry.id);
  return record_of(entry.id, known, std::nullopt);
}

std::optional<KnownDongle> ServiceState::known(const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(inventory_lock_);
  auto it = attached_.find(id);
  if (it == attached_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::pair<dongle_protocol::DongleId, bool>>> ServiceState::controlled_dongles() const {
  std::lock_guard lock(inventory_lock_);
  // No value means an upgrade runs; an empty vector means that no attached dongle has a control
  // collection. Callers must tell the two apart.
  if (upgrade_) return std::nullopt;
  std::vector<std::pair<dongle_protocol::DongleId, bool>> controlled;
  for (const auto& [id, known] : attached_)
    if (known.control) controlled.emplace_back(id, known.tunnel);
  return controlled;
}

bool ServiceState::has_tunnel(const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(inventory_lock_);
  auto it = attached_.find(id);
  return it != attached_.end() && it->second.tunnel;
}

std::vector<Dongle> ServiceState::list() const {
  std::vector<Dongle> records;
  // Both locks are held for the whole copy, inventory first. A dongle without a live record is
  // still listed, while a live record without an attached dongle is left out.
  std::lock_guard inventory(inventory_lock_);
  std::lock_guard live(live_lock_);
  for (const auto& [id, known] : attached_) {
    std::optional<DongleLive> copy;
    if (auto it = live_.find(id); it != live_.end()) copy = it->second;
    records.push_back(record_of(id, known, std::move(copy)));
  }
  return records;
}

// ---- the firmware check's decisions ----

expected<CheckBasis, CheckRefusal> ServiceState::check_basis(const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(inventory_lock_);
  if (upgrade_) return unexpected(CheckRefusal::UpgradeRunning);
  auto it = attached_.find(id);
  if (it == attached_.end()) return unexpected(CheckRefusal::NotFound);
  // The caller hands this generation back to `keep_decision`, which uses it to see whether the
  // attachment is still the one checked.
  CheckBasis basis{it->second.generation, std::nullopt};
  if (it->second.firmware.known && !it->second.stale) basis.usable = it->second.firmware.known;
  return basis;
}

std::optional<Dongle> ServiceState::record_version(const dongle_protocol::DongleId& id,
                                                   DongleVersion::Numbers version) {
  std::lock_guard lock(inventory_lock_);
  auto it = attached_.find(id);
  if (it == attached_.end()) return std::nullopt;
  // The generation stays as it is, so a check that reads the version midway can still keep its
  // decision. Clearing the stale mark also stops `reconcile` from listing the dongle as fresh.
  it->second.firmware = DongleVersion::version(version.major, version.minor);
  it->second.stale = false;
  return record_of(id, it->second, std::nullopt);
}

void ServiceState::keep_decision(const dongle_protocol::DongleId& id, std::uint64_t generation,
                                 std::optional<DongleUpdatePlan> plan) {
  std::lock_guard lock(inventory_lock_);
  // The old decision goes before the test below, so it is lost even when the new one is not kept.
  checks_.erase(id);
  auto it = attached_.find(id);
  if (it != attached_.end() && it->second.generation == generation && !upgrade_) checks_[id] = std::move(plan);
}

// ---- live records and control targets ----

std::optional<DongleLive> ServiceState::live(const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(live_lock_);
  auto it = live_.find(id);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

void ServiceState::record_live(const dongle_protocol::DongleId& id, DongleLive live) {
  std::lock_guard lock(live_lock_);
  live_.insert_or_assign(id, std::move(live));
}

std::vector<ConnectedDongleHeadset> ServiceState::connected_headsets() const {
  std::vector<ConnectedDongleHeadset> out;
  {
    std::lock_guard lock(live_lock_);
    for (const auto& [id, record] : live_) {
      if (!record.headset_route || !record.peer) continue;
      ConnectedDongleHeadset headset{*record.headset_route, record.peer->name.value_or(""), record.peer->address};
      // The address from the control target wins over the peer's, which remains when the target
      // has none.
      if (record.control_target && record.control_target->address) headset.address = record.control_target->address;
      out.push_back(std::move(headset));
    }
  }
  // Sorted after the live lock is released, on the copies. Entries with equal routes keep the id
  // order of the map.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.route < b.route; });
  return out;
}

std::optional<TargetRecord> ServiceState::target(const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(targets_lock_);
  auto it = targets_.find(id);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

std::optional<TargetRecord> ServiceState::store_target(const dongle_protocol::DongleId& id, TargetRecord record) {
  std::lock_guard lock(targets_lock_);
  // Passed as an lvalue, so `record` is still whole for the replacement below.
  auto [it, inserted] = targets_.try_emplace(id, record);
  if (inserted) return std::nullopt;
  auto previous = std::move(it->second);
  it->second = std::move(record);
  return previous;
}

void ServiceState::mark_live_ready(const dongle_protocol::DongleId& id) {
  std::lock_guard lock(ready_lock_);
  live_ready_.insert(id);
}

// Each call uses up what it reports: the ready marks are emptied and the route looks replaced, so
// a second call with nothing new in between returns an empty set.
std::set<dongle_protocol::DongleId> ServiceState::targets_due() {
  std::set<dongle_protocol::DongleId> due;
  {
    std::lock_guard lock(ready_lock_);
    due.swap(live_ready_);
  }
  // One look serves all the comparisons below, taken before the lock so that the two are not
  // nested.
  auto now = routes_->look();
  std::lock_guard lock(routes_seen_lock_);
  // The two loops give the difference both ways: with A open before and B open now, A is due as
  // closed and B as opened.
  for (const auto& id : routes_seen_)
    if (!now.open.contains(id)) due.insert(id);
  for (const auto& id : now.open)
    if (!routes_seen_.contains(id)) due.insert(id);
  // A headset route that opened and closed again since the previous look: open now and
  // open then look alike, but the target may have changed meanwhile.
  for (const auto& [id, count] : now.changes) {
    auto it = changes_seen_.find(id);
    // A dongle not seen before counts as 0, so its first nonzero count makes it due. A count going
    // from 2 to 4 does so even if the route was open at both looks.
    if (count != (it == changes_seen_.end() ? 0 : it->second)) due.insert(id);
  }
  routes_seen_ = std::move(now.open);
  changes_seen_ = std::move(now.changes);
  return due;
}

// ---- control sessions ----

std::shared_ptr<ControlSession> ServiceState::control(const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(controls_lock_);
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

std::shared_ptr<ControlSession> ServiceState::running_control(const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(controls_lock_);
  auto it = controls_.find(id);
  // `ended()` is asked under the controls lock, which comes before a session's own locks.
  if (it == controls_.end() || it->second->ended()) return nullptr;
  return it->second;
}

bool ServiceState::control_due(const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(controls_lock_);
  auto it = controls_.find(id);
  return it == controls_.end() || it->second->ended();
}

std::optional<ControlState> ServiceState::control_state(const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(controls_lock_);
  auto it = controls_.find(id);
  if (it == controls_.end()) return std::nullopt;
  // Empty also when the session exists but has published nothing yet. The state is copied out
  // while `published` is still held.
  if (auto published = it->second->state().borrow(); published && *published) return **published;
  return std::nullopt;
}

std::shared_ptr<ControlSession> ServiceState::put_control(const dongle_protocol::DongleId& id,
                                                          std::shared_ptr<ControlSession> session) {
  std::lock_guard lock(controls_lock_);
  auto& slot = controls_[id];
  // Null when the slot was just created. The displaced session is handed back, not closed here,
  // because closing it is a wait and must happen outside the lock.
  auto displaced = std::move(slot);
  slot = std::move(session);
  return displaced;
}

// Removes only the session; the opening time stays. `close_control_session` calls `forget_live`
// after the close has finished, so that a record published while closing is cleared too.
std::shared_ptr<ControlSession> ServiceState::take_control(const dongle_protocol::DongleId& id) {
  std::lock_guard lock(controls_lock_);
  auto it = controls_.find(id);
  if (it == controls_.end()) return nullptr;
  auto session = std::move(it->second);
  controls_.erase(it);
  return session;
}

// Takes the locks one after another, never nested, so another thread may see the records partly
// cleared.
void ServiceState::forget_live(const dongle_protocol::DongleId& id) {
  {
    std::lock_guard lock(live_lock_);
    live_.erase(id);
  }
  {
    std::lock_guard lock(targets_lock_);
    targets_.erase(id);
  }
  {
    std::lock_guard lock(ready_lock_);
    live_ready_.erase(id);
  }
  std::lock_guard lock(routes_seen_lock_);
  // With the looks forgotten, a route that is still open counts as newly opened in the next
  // `targets_due`, so its target is read again.
  routes_seen_.erase(id);
  changes_seen_.erase(id);
}

void ServiceState::note_control_opened(const dongle_protocol::DongleId& id) {
  std::lock_guard lock(controls_lock_);
  // `open_control_session` notes this before it tries to open, so the time is that of the last
  // attempt, including failed ones.
  control_opened_.insert_or_assign(id, std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::time_point> ServiceState::control_opened_at(
    const dongle_protocol::DongleId& id) const {
  std::lock_guard lock(controls_lock_);
  auto it = control_opened_.find(id);
  if (it == control_opened_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tamri::dongle
