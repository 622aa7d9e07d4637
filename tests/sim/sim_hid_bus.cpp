/*
 * Emulates a HID bus in memory, where a plugged dongle becomes one or more nodes that a context
 * lists and opens. Each open gives a handle with its own inbox. Host writes go straight to the
 * dongle, while its reports come back through callbacks that pass the port, are queued per
 * matching handle and wake the waiting readers. One mutex guards nodes, handles and scripted
 * failures; the port has its own, which the callbacks take before the bus's. A context lists
 * nothing until it is refreshed, but opening looks at the live nodes.
 */
#include "sim/sim_hid_bus.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "dongle-hid/enumerate.h"

namespace tamri::sim {

using dongle_hid::HidDeviceInfo;
using dongle_hid::LinkError;

// One openable path. Entries and usages run in parallel: one of each for a node per collection,
// several for a shared node.
struct SimHidBus::Node {
  std::string path;
  std::vector<HidDeviceInfo> entries;
  std::vector<std::uint16_t> usages;
  Bytes descriptor;
  bool unreadable = false;
  // Weak: the caller keeps the dongle plugged for as long as it holds it.
  std::weak_ptr<SimDongle> dongle;
  // Compared as an address and not followed, so nodes can still be matched once the weak pointer
  // has expired.
  const SimDongle* owner = nullptr;
};

// The state of one open. The device owns it and the bus keeps a weak reference, so destroying the
// device closes it. It keeps its node alive after an unplug. Once dead it stays dead: a replug
// makes new nodes, which must be opened afresh.
struct SimHidBus::Handle {
  std::shared_ptr<Node> node;
  std::deque<Bytes> inbox;
  bool dead = false;
};

namespace {

// Sorts an input report by its first byte; an id other than 0x22 and 0x24 counts as the update
// collection's.
std::uint16_t usage_of_input(std::uint8_t report_id) {
  switch (report_id) {
    case 0x22: return dongle_hid::kControlUsage;
    case 0x24: return dongle_hid::kTunnelUsage;
    default: return dongle_hid::kUpdateUsage;
  }
}

}  // namespace

class SimDevice final : public dongle_hid::RawHidDevice {
 public:
  SimDevice(std::shared_ptr<SimHidBus> bus, std::shared_ptr<SimHidBus::Handle> handle)
      : bus_(std::move(bus)), handle_(std::move(handle)) {}

  tamri::expected<std::size_t, LinkError> write(std::span<const std::uint8_t> report) override {
    return send(report);
  }
  tamri::expected<std::size_t, LinkError> send_feature_report(std::span<const std::uint8_t> report) override {
    return send(report);
  }

  // Returns 0 on timeout. A dead handle is checked before the inbox, so reports still queued at an
  // unplug are lost. A report longer than the buffer is cut: 64 bytes read into 16 return 16, and
  // the other 48 are gone.
  tamri::expected<std::size_t, LinkError> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    if (buffer.empty()) return tamri::unexpected(LinkError::io(dongle_hid::kEmptyDataText));
    std::unique_lock lock(bus_->mutex_);
    // The condition is shared by all handles, so a wakeup may be meant for another one; the
    // predicate looks at this handle's own state.
    bus_->readable_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return handle_->dead || !handle_->inbox.empty(); });
    if (handle_->dead) return tamri::unexpected(LinkError::disconnected());
    if (handle_->inbox.empty()) return std::size_t{0};
    Bytes report = std::move(handle_->inbox.front());
    handle_->inbox.pop_front();
    const std::size_t n = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), n, buffer.begin());
    return n;
  }

  std::optional<std::vector<std::uint8_t>> report_descriptor() override {
    std::lock_guard lock(bus_->mutex_);
    if (handle_->node->unreadable) return std::nullopt;
    return handle_->node->descriptor;
  }

 private:
  tamri::expected<std::size_t, LinkError> send(std::span<const std::uint8_t> report) {
    if (report.empty()) return tamri::unexpected(LinkError::io(dongle_hid::kEmptyDataText));
    std::shared_ptr<SimDongle> dongle;
    {
      std::lock_guard lock(bus_->mutex_);
      if (handle_->dead) return tamri::unexpected(LinkError::disconnected());
      // A scripted short write claims one byte less than was given (63 for 64), and the dongle
      // never sees the report.
      if (bus_->short_writes_of_ && bus_->short_writes_of_(report)) return report.size() - 1;
      // The strong reference taken here keeps the dongle alive through the call below, which runs
      // unlocked because input reports coming back need the same mutex.
      dongle = handle_->node->dongle.lock();
    }
    if (!dongle) return tamri::unexpected(LinkError::disconnected());
    dongle->on_host_report(Bytes(report.begin(), report.end()));
    return report.size();
  }

  std::shared_ptr<SimHidBus> bus_;
  std::shared_ptr<SimHidBus::Handle> handle_;
};

class SimContext final : public dongle_hid::RawHidContext {
 public:
  explicit SimContext(std::shared_ptr<SimHidBus> bus) : bus_(std::move(bus)) {}

  tamri::expected<void, std::string> refresh() override {
    std::lock_guard lock(bus_->mutex_);
    // A scripted failure is used up by one refresh and leaves the previous device list in place.
    if (bus_->fail_refresh_) {
      auto text = std::move(*bus_->fail_refresh_);
      bus_->fail_refresh_.reset();
      return tamri::unexpected(std::move(text));
    }
    devices_.clear();
    for (const auto& node : bus_->nodes_) devices_.insert(devices_.end(), node->entries.begin(), node->entries.end());
    return {};
  }

  const std::vector<HidDeviceInfo>& devices() const override { return devices_; }

  tamri::expected<std::unique_ptr<dongle_hid::RawHidDevice>, std::string> open(const std::string& path) override {
    // Let go of after the bus's lock: if this is the dongle's last owner, its end waits for
    // its scheduler, which may be waiting for the bus.
    std::shared_ptr<SimDongle> dongle;
    std::lock_guard lock(bus_->mutex_);
    if (bus_->fail_open_) {
      auto text = std::move(*bus_->fail_open_);
      bus_->fail_open_.reset();
      return tamri::unexpected(std::move(text));
    }
    // Searches the live nodes, so a path from an outdated list fails once its dongle was
    // unplugged, even if it has come back under a new number.
    auto it = std::find_if(bus_->nodes_.begin(), bus_->nodes_.end(), [&](const auto& n) { return n->path == path; });
    if (it == bus_->nodes_.end()) return tamri::unexpected(std::string("No such device"));
    auto handle = std::make_shared<SimHidBus::Handle>();
    handle->node = *it;
    const auto& usages = handle->node->usages;
    // Leftover reports go in before the handle is registered, so they are read ahead of anything
    // delivered later. A shared node carries the update usage too, so opening it also gets them.
    if (std::find(usages.begin(), usages.end(), dongle_hid::kUpdateUsage) != usages.end())
      if ((dongle = handle->node->dongle.lock()))
        for (auto& stale : dongle->stale_reports_on_open()) handle->inbox.push_back(std::move(stale));
    bus_->handles_.push_back(handle);
    return std::unique_ptr<dongle_hid::RawHidDevice>(std::make_unique<SimDevice>(bus_, std::move(handle)));
  }

 private:
  std::shared_ptr<SimHidBus> bus_;
  std::vector<HidDeviceInfo> devices_;
};

SimHidBus::SimHidBus() : port_(std::make_shared<Port>()) { port_->bus = this; }

// Whatever dongle still calls in finds the port closed.
SimHidBus::~SimHidBus() {
  // Waits for a callback already inside the port to finish before the bus goes away.
  std::lock_guard lock(port_->mutex);
  port_->bus = nullptr;
}

// Needs the bus to be owned by a shared pointer; the context and the devices it opens then keep it
// alive.
std::unique_ptr<dongle_hid::RawHidContext> SimHidBus::context() {
  return std::make_unique<SimContext>(shared_from_this());
}

void SimHidBus::plug(const std::shared_ptr<SimDongle>& dongle, NodeForm form) { plug_dongle(*dongle, form); }

void SimHidBus::plug_dongle(SimDongle& dongle, NodeForm form) {
  const std::weak_ptr<SimDongle> weak_dongle = dongle.weak_from_this();
  struct Collection {
    std::uint16_t usage;
    Bytes descriptor;
  };
  // The order here sets the numbering. With the counter at 4 and all three collections present,
  // separate nodes become hidraw4 (update), hidraw5 (control) and hidraw6 (tunnel); a shared node
  // is hidraw4 with three entries.
  std::vector<Collection> collections{{dongle_hid::kUpdateUsage, dongle.update_collection()}};
  if (auto c = dongle.control_collection()) collections.push_back({dongle_hid::kControlUsage, *c});
  if (auto t = dongle.tunnel_collection()) collections.push_back({dongle_hid::kTunnelUsage, *t});
  auto entry = [&](const std::string& path, std::uint16_t usage) {
    return HidDeviceInfo{path, dongle_hid::kDongleVendorId, dongle_hid::kDongleProductId, dongle.options().serial,
                         dongle.options().product, dongle_hid::kDongleUsagePage, usage, 0};
  };
  {
    std::lock_guard lock(mutex_);
    // A dongle that is ending (its last owner let go while its reboot's way back waited
    // for the bus) stays away.
    if (weak_dongle.expired()) return;
    if (form == NodeForm::Shared) {
      auto node = std::make_shared<Node>();
      node->path = "/sim/hidraw" + std::to_string(next_node_++);
      node->dongle = weak_dongle;
      node->owner = &dongle;
      for (auto& c : collections) {
        node->entries.push_back(entry(node->path, c.usage));
        node->usages.push_back(c.usage);
        node->descriptor.insert(node->descriptor.end(), c.descriptor.begin(), c.descriptor.end());
      }
      nodes_.push_back(std::move(node));
    } else {
      for (auto& c : collections) {
        auto node = std::make_shared<Node>();
        node->path = "/sim/hidraw" + std::to_string(next_node_++);
        node->dongle = weak_dongle;
        node->owner = &dongle;
        node->entries.push_back(entry(node->path, c.usage));
        node->usages.push_back(c.usage);
        node->descriptor = std::move(c.descriptor);
        nodes_.push_back(std::move(node));
      }
    }
  }
  // Only the dongle's own scheduler calls these, so the dongle is alive while they run;
  // they hold the port, never the bus or the dongle.
  SimDongle* raw = &dongle;
  // Handed over after the bus lock is released, since the callbacks take that lock themselves.
  dongle.attach(
      [port = port_, raw](Bytes report) {
        std::lock_guard lock(port->mutex);
        if (port->bus) port->bus->deliver(raw, report);
      },
      [port = port_, raw] {
        std::lock_guard lock(port->mutex);
        if (port->bus) port->bus->unplug(*raw);
      });
  // Keeps the form, so the dongle returns with the same node layout but on new paths.
  dongle.set_replug([port = port_, raw, form] {
    std::lock_guard lock(port->mutex);
    if (port->bus) port->bus->plug_dongle(*raw, form);
  });
}

// Marks the open handles dead and wakes their readers, which then report a disconnect. The dongle
// is detached outside the bus lock, and only if it had nodes, so a repeated unplug does nothing to
// it.
void SimHidBus::unplug(SimDongle& dongle) {
  std::vector<std::shared_ptr<Node>> removed;
  {
    std::lock_guard lock(mutex_);
    auto keep = std::stable_partition(nodes_.begin(), nodes_.end(),
                                      [&](const auto& n) { return n->owner != &dongle; });
    removed.assign(keep, nodes_.end());
    nodes_.erase(keep, nodes_.end());
    for (auto& weak : handles_)
      if (auto h = weak.lock(); h && h->node->owner == &dongle) h->dead = true;
  }
  readable_.notify_all();
  if (!removed.empty()) dongle.detach();
}

// Copies the report into the inbox of each live handle on this dongle that should see it. With
// separate nodes, id 0x22 reaches only handles on the control node.
void SimHidBus::deliver(const SimDongle* dongle, const Bytes& report) {
  if (report.empty()) return;
  {
    std::lock_guard lock(mutex_);
    const std::uint16_t usage = usage_of_input(report[0]);
    for (auto& weak : handles_) {
      auto h = weak.lock();
      if (!h || h->dead || h->node->owner != dongle) continue;
      // A shared node hands every input report to every handle on it.
      if (h->node->usages.size() > 1 ||
          std::find(h->node->usages.begin(), h->node->usages.end(), usage) != h->node->usages.end())
        h->inbox.push_back(report);
    }
    // Closed handles leave only weak entries behind, which are cleared out here.
    std::erase_if(handles_, [](const auto& w) { return w.expired(); });
  }
  readable_.notify_all();
}

void SimHidBus::fail_next_refresh(std::string text) {
  std::lock_guard lock(mutex_);
  fail_refresh_ = std::move(text);
}

void SimHidBus::fail_next_open(std::string text) {
  std::lock_guard lock(mutex_);
  fail_open_ = std::move(text);
}

void SimHidBus::set_short_writes(bool on) {
  // Switching off stores an empty function, which the write path tests for before calling.
  set_short_writes_of(on ? [](std::span<const std::uint8_t>) { return true; }
                         : std::function<bool(std::span<const std::uint8_t>)>{});
}

// The chosen function runs under the bus lock on the writing thread, so it should not call back
// into the bus.
void SimHidBus::set_short_writes_of(std::function<bool(std::span<const std::uint8_t>)> chosen) {
  std::lock_guard lock(mutex_);
  short_writes_of_ = std::move(chosen);
}

// Acts on the nodes plugged now, including handles already open on them; a replug starts readable
// again. On a shared node, one matching usage affects the whole descriptor.
void SimHidBus::set_descriptor_unreadable(const SimDongle& dongle, std::uint16_t usage, bool unreadable) {
  std::lock_guard lock(mutex_);
  for (auto& node : nodes_)
    if (node->owner == &dongle && std::find(node->usages.begin(), node->usages.end(), usage) != node->usages.end())
      node->unreadable = unreadable;
}

bool SimHidBus::plugged(const SimDongle& dongle) const {
  std::lock_guard lock(mutex_);
  return std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n->owner == &dongle; });
}

// Handles left dead by an unplug still count until their device is destroyed.
std::size_t SimHidBus::open_handles() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(handles_.begin(), handles_.end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace tamri::sim
