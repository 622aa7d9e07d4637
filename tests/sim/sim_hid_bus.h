// A fake HID bus behind the raw HID interface: simulated dongles are plugged in and
// pulled out (open handles then fail), each either as one node per collection or as one
// shared node whose handles all see every input report. A next refresh or open can be
// made to fail, writes (all, or those of chosen reports) can come up short, a
// collection's descriptor can be unreadable.
// Reads wait on a condition variable. Any thread.
//
// A dongle's scheduler thread reaches the bus only through the bus's port, never owning
// the bus nor the dongle: neither ends on that thread (a dongle's end joins it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dongle-hid/raw_hid.h"
#include "sim/sim_dongle.h"

namespace tamri::sim {

enum class NodeForm { Separate, Shared };

class SimHidBus : public std::enable_shared_from_this<SimHidBus> {
 public:
  static std::shared_ptr<SimHidBus> create() { return std::shared_ptr<SimHidBus>(new SimHidBus()); }
  ~SimHidBus();

  // A context of its own (its own device list) on this bus.
  std::unique_ptr<dongle_hid::RawHidContext> context();

  // The bus holds the dongle weakly: the caller keeps it for as long as it is plugged.
  void plug(const std::shared_ptr<SimDongle>& dongle, NodeForm form);
  // Its nodes go and its open handles fail; the dongle is detached from the bus.
  void unplug(SimDongle& dongle);

  void fail_next_refresh(std::string text);
  void fail_next_open(std::string text);
  void set_short_writes(bool on);
  // Writes of the reports that `chosen` picks come up short (an empty function: none).
  // It runs on the writing thread with the bus locked.
  void set_short_writes_of(std::function<bool(std::span<const std::uint8_t>)> chosen);
  // The descriptor of the collection with `usage` (a whole shared node) cannot be read.
  void set_descriptor_unreadable(const SimDongle& dongle, std::uint16_t usage, bool unreadable);
  std::size_t open_handles() const;
  // True while `dongle` has nodes on the bus (between plug and unplug).
  bool plugged(const SimDongle& dongle) const;

  // Internal: the handle and context implementations.
  struct Node;
  struct Handle;

 private:
  // What the dongles' callbacks hold instead of the bus: the bus closes it as it ends,
  // waiting out a callback inside the bus.
  struct Port {
    std::mutex mutex;
    SimHidBus* bus = nullptr;
  };

  SimHidBus();
  friend class SimContext;
  friend class SimDevice;

  // `dongle` is alive for the call: its own scheduler calls it, or the caller holds it.
  void plug_dongle(SimDongle& dongle, NodeForm form);
  void deliver(const SimDongle* dongle, const Bytes& report);

  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::vector<std::weak_ptr<Handle>> handles_;
  std::optional<std::string> fail_refresh_;
  std::optional<std::string> fail_open_;
  std::function<bool(std::span<const std::uint8_t>)> short_writes_of_;
  int next_node_ = 0;
  std::shared_ptr<Port> port_;
};

}  // namespace tamri::sim
