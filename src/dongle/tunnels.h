// What the dongle service and its watcher use of the headset tunnels: the registry of
// open tunnels (leases, cached targets, the per-dongle open lock, the live tunnel) and
// the tunnel link operations of a temporary target read. The tunnel module supplies the
// real ones; until a dongle's tunnel exists, NoTunnels answers that there is none.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "dongle-hid/link.h"
#include "dongle/dongle_id.h"
#include "dongle/records.h"
#include "runtime/mutex.h"
#include "transport/transport_error.h"

namespace tamri::dongle {

// Open headset routes per dongle; an entry exists only while its count is at least 1.
struct RouteCounts {
  std::mutex lock;
  std::map<DongleId, std::uint64_t> counts;
};

// An opened tunnel collection that counts as an open route of its dongle until it goes:
// dropping it closes the collection first, then releases the route.
class RoutedLink {
 public:
  RoutedLink(dongle_hid::HidLink link, std::shared_ptr<RouteCounts> routes, DongleId id);
  ~RoutedLink();
  RoutedLink(const RoutedLink&) = delete;
  RoutedLink& operator=(const RoutedLink&) = delete;

  dongle_hid::HidLink& link() { return *link_; }
  const DongleId& id() const { return id_; }

 private:
  std::optional<dongle_hid::HidLink> link_;
  std::shared_ptr<RouteCounts> routes_;
  DongleId id_;
};

// An open tunnel over one dongle's tunnel collection (opaque to the watcher).
class TunnelLink {
 public:
  virtual ~TunnelLink() = default;
};

class TunnelAccess {
 public:
  virtual ~TunnelAccess() = default;
  // True when the dongle's tunnel is lent to a headset firmware update.
  virtual bool dongle_registry_has_lease(const DongleId& id) = 0;
  // The target the dongle's live tunnel read last; sends nothing.
  virtual std::optional<TargetRecord> dongle_registry_cached_target(const DongleId& id) = 0;
  // The dongle's open lock (the entry is made when missing).
  virtual std::shared_ptr<runtime::Mutex<>> dongle_registry_get(const DongleId& id) = 0;
  // The dongle's tunnel while it is alive and not closed.
  virtual std::shared_ptr<TunnelLink> dongle_registry_get_arc(const DongleId& id) = 0;
  // Reads the target again through the live tunnel; the one read before when that fails
  // (logged at DEBUG) or yields no page; none without a request when none was read.
  virtual boost::asio::awaitable<std::optional<TargetRecord>> refresh_dongle_target(const DongleId& id) = 0;
  // Starts a tunnel over an opened tunnel collection (which it keeps until closed).
  virtual expected<std::shared_ptr<TunnelLink>, transport::TransportError> start_tunnel_link(
      std::unique_ptr<RoutedLink> link) = 0;
  virtual boost::asio::awaitable<expected<TargetRecord, transport::TransportError>> read_dongle_status(
      TunnelLink& tunnel) = 0;
  // Marks the tunnel closed and stops its pump; waits for the pump thread.
  virtual boost::asio::awaitable<void> close_tunnel_link(std::shared_ptr<TunnelLink> tunnel) = 0;
};

// No tunnel is ever open: no lease, no cached target, and a temporary tunnel cannot start.
class NoTunnels final : public TunnelAccess {
 public:
  bool dongle_registry_has_lease(const DongleId&) override { return false; }
  std::optional<TargetRecord> dongle_registry_cached_target(const DongleId&) override { return std::nullopt; }
  std::shared_ptr<runtime::Mutex<>> dongle_registry_get(const DongleId& id) override;
  std::shared_ptr<TunnelLink> dongle_registry_get_arc(const DongleId&) override { return nullptr; }
  boost::asio::awaitable<std::optional<TargetRecord>> refresh_dongle_target(const DongleId&) override;
  expected<std::shared_ptr<TunnelLink>, transport::TransportError> start_tunnel_link(
      std::unique_ptr<RoutedLink> link) override;
  boost::asio::awaitable<expected<TargetRecord, transport::TransportError>> read_dongle_status(TunnelLink&) override;
  boost::asio::awaitable<void> close_tunnel_link(std::shared_ptr<TunnelLink>) override;

 private:
  std::mutex lock_;
  std::map<DongleId, std::shared_ptr<runtime::Mutex<>>> open_locks_;
};

}  // namespace tamri::dongle
