// What the dongle service and its watcher use of the headset tunnels: the registry of
// open tunnels (leases, cached targets, the per-dongle open lock, the live tunnel) and
// the tunnel link operations of a temporary target read. The tunnel module supplies the
// real ones; until a dongle's tunnel exists, NoTunnels answers that there is none.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "dongle-hid/link.h"
#include "dongle-protocol/dongle_id.h"
#include "dongle/records.h"
#include "runtime/mutex.h"
#include "session/client.h"
#include "transport/transport_error.h"

namespace tamri::dongle {

// Open headset routes per dongle, and how often a headset route of each dongle has opened
// or closed so far: a route that opens and closes again between two looks of the watcher
// still shows as a change. Any thread; its lock is its own and held by nothing else.
class RouteCounts {
 public:
  void open(const dongle_protocol::DongleId& id);
  // A route that was never counted open still counts as a change.
  void close(const dongle_protocol::DongleId& id);
  bool is_open(const dongle_protocol::DongleId& id) const;
  struct Look {
    std::set<dongle_protocol::DongleId> open;
    std::map<dongle_protocol::DongleId, std::uint64_t> changes;
  };
  Look look() const;

 private:
  mutable std::mutex lock_;
  std::map<dongle_protocol::DongleId, std::uint64_t> counts_;  // an entry only while at least 1
  std::map<dongle_protocol::DongleId, std::uint64_t> changes_;
};

// An opened tunnel collection that counts as an open route of its dongle until it goes:
// dropping it closes the collection first, then releases the route. The watcher's own
// short reads of the target (`headset` false) are no headset route: they are neither
// counted nor a change. (A dongle update must not be refused for them: the page closes
// the headset's route and starts the update at once, and that very close makes the
// watcher read the target. The update instead waits for such a read to end, see the
// upgrade run.)
class RoutedLink {
 public:
  RoutedLink(dongle_hid::HidLink link, std::shared_ptr<RouteCounts> routes, dongle_protocol::DongleId id,
             bool headset = true);
  ~RoutedLink();
  RoutedLink(const RoutedLink&) = delete;
  RoutedLink& operator=(const RoutedLink&) = delete;

  dongle_hid::HidLink& link() { return *link_; }
  const dongle_protocol::DongleId& id() const { return id_; }

 private:
  std::optional<dongle_hid::HidLink> link_;
  std::shared_ptr<RouteCounts> routes_;
  dongle_protocol::DongleId id_;
  bool headset_;
};

// An open tunnel over one dongle's tunnel collection (opaque to the watcher).
class TunnelChannel {
 public:
  virtual ~TunnelChannel() = default;
};

// How a "dongle:" connector opens the dongle's tunnel collection (on the blocking pool)
// and asks the control session for the headset on a Classic link.
struct RouteOpenError {
  bool not_found = false;
  std::string text;
};
using RouteOpener =
    std::function<expected<std::unique_ptr<RoutedLink>, RouteOpenError>(const dongle_protocol::DongleId&)>;
using PeerQuery = std::function<boost::asio::awaitable<expected<dongle_protocol::DongleId, transport::TransportError>>(
    dongle_protocol::DongleId)>;

class TunnelAccess {
 public:
  virtual ~TunnelAccess() = default;
  // True when the dongle's tunnel is lent to a headset firmware update.
  virtual bool dongle_registry_contains(const dongle_protocol::DongleId& id) = 0;
  // The target the dongle's live tunnel read last; sends nothing and removes nothing.
  virtual std::optional<TargetRecord> dongle_registry_take(const dongle_protocol::DongleId& id) = 0;
  // The dongle's open lock (the entry is made when missing).
  virtual std::shared_ptr<runtime::Mutex<>> dongle_registry_get(const dongle_protocol::DongleId& id) = 0;
  // The dongle's tunnel while it is alive and not closed.
  virtual std::shared_ptr<TunnelChannel> dongle_registry_get_arc(const dongle_protocol::DongleId& id) = 0;
  // Reads the target again through the live tunnel; the one read before when that fails
  // (logged at DEBUG) or yields no page; none without a request when none was read.
  virtual boost::asio::awaitable<std::optional<TargetRecord>> refresh_dongle_target(
      const dongle_protocol::DongleId& id) = 0;
  // Starts a tunnel over an opened tunnel collection (which it keeps until closed).
  virtual expected<std::shared_ptr<TunnelChannel>, transport::TransportError> start_tunnel_link(
      std::unique_ptr<RoutedLink> link) = 0;
  virtual boost::asio::awaitable<expected<TargetRecord, transport::TransportError>> read_dongle_status(
      TunnelChannel& tunnel) = 0;
  // Marks the tunnel closed and stops its pump; waits for the pump thread.
  virtual boost::asio::awaitable<void> close_tunnel_link(std::shared_ptr<TunnelChannel> tunnel) = 0;
  // The connector of a "dongle:" session (its first link and every reconnect).
  virtual std::shared_ptr<session::LinkConnector> connector(RouteOpener opener, PeerQuery peer) = 0;
};

// No tunnel is ever open: no lease, no cached target, and a temporary tunnel cannot start.
class NoTunnels final : public TunnelAccess {
 public:
  bool dongle_registry_contains(const dongle_protocol::DongleId&) override { return false; }
  std::optional<TargetRecord> dongle_registry_take(const dongle_protocol::DongleId&) override { return std::nullopt; }
  std::shared_ptr<runtime::Mutex<>> dongle_registry_get(const dongle_protocol::DongleId& id) override;
  std::shared_ptr<TunnelChannel> dongle_registry_get_arc(const dongle_protocol::DongleId&) override { return nullptr; }
  boost::asio::awaitable<std::optional<TargetRecord>> refresh_dongle_target(const dongle_protocol::DongleId&) override;
  expected<std::shared_ptr<TunnelChannel>, transport::TransportError> start_tunnel_link(
      std::unique_ptr<RoutedLink> link) override;
  boost::asio::awaitable<expected<TargetRecord, transport::TransportError>> read_dongle_status(TunnelChannel&) override;
  boost::asio::awaitable<void> close_tunnel_link(std::shared_ptr<TunnelChannel>) override;
  std::shared_ptr<session::LinkConnector> connector(RouteOpener, PeerQuery) override;

 private:
  std::mutex lock_;
  std::map<dongle_protocol::DongleId, std::shared_ptr<runtime::Mutex<>>> open_locks_;
};

}  // namespace tamri::dongle
