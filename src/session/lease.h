// The session's link lent to the firmware update. The update's side: a HeadsetLink whose
// sends travel through the session actor, and the reopener with which the update asks the
// session for a fresh lease after the headset rebooted or the link dropped. The session's
// side: the lease's states and their moves, and the reconnect after the headset's reboot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/wait_queue.h"
#include "session/client.h"
#include "session/commands.h"
#include "session/request.h"
#include "session/session_error.h"
#include "session/session_options.h"
#include "session/session_status.h"
#include "transport/headset_link.h"

namespace tamri::session {

class LinkLease final : public transport::HeadsetLink {
 public:
  // `executor` runs the task that delivers the end of the lease when the command
  // channel is full at release.
  LinkLease(runtime::Executor executor, CommandSender commands, const LeaseGrant& grant);
  ~LinkLease() override;

  boost::asio::awaitable<tamri::expected<void, transport::TransportError>> send(
      std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<tamri::expected<void, transport::TransportError>> close() override;
  std::optional<std::size_t> max_payload() const override { return max_payload_; }
  std::shared_ptr<transport::UpgradeStream> upgrade_stream() const override { return upgrade_stream_; }

  std::uint64_t lease_id() const { return lease_id_; }

 private:
  runtime::Executor executor_;
  std::optional<std::size_t> max_payload_;
  CommandSender commands_;
  std::uint64_t lease_id_;
  std::shared_ptr<transport::UpgradeStream> upgrade_stream_;
  std::atomic<bool> closed_{false};
};

// The update's reopener: asks the session to reconnect after the headset's reboot and to
// lease the new link.
class SessionLeaseReopener final : public transport::LinkReopener {
 public:
  SessionLeaseReopener(runtime::Executor executor, CommandSender commands, std::uint64_t lease_id);
  boost::asio::awaitable<std::optional<transport::OpenedLink>> reopen() override;
  std::uint64_t lease_id() const;

 private:
  runtime::Executor executor_;
  CommandSender commands_;
  mutable std::mutex mutex_;
  std::uint64_t lease_id_;
};

struct LeasedLink {
  std::shared_ptr<transport::HeadsetLink> link;
  runtime::Receiver<Bytes> incoming;
  std::shared_ptr<SessionLeaseReopener> reopener;
  std::uint64_t lease_id = 0;
};

LeasedLink link_lease_from_grant(runtime::Executor executor, CommandSender commands, LeaseGrant grant);

// Asks the session for a lease: the grant, or the actor's refusal.
boost::asio::awaitable<LeaseAnswer> begin_lease(const CommandSender& commands);

// ---- the session's side -------------------------------------------------------

// The lease as the session actor holds it: none; draining (the requests in flight finish
// before the grant); or active (the update holds the link, whose bytes go to it; none
// after the leased link was lost).
struct LeaseNone {};
struct LeaseDraining {
  runtime::OneShotSender<LeaseAnswer> reply;
  Clock::time_point deadline;
};
struct LeaseActive {
  std::uint64_t lease_id = 0;
  std::optional<runtime::Sender<Bytes>> incoming;
};
using LeaseState = std::variant<LeaseNone, LeaseDraining, LeaseActive>;

// The session actor's lender of its link: the lease's state and its moves. The actor owns
// the link and its requests; it sends nothing of its own while the lender is not idle, and
// takes the link back when a move answers false or the lease ends. It lives in the actor's
// task and logs as the actor.
class LinkLender {
 public:
  bool idle() const { return std::holds_alternative<LeaseNone>(state_); }
  // Why a lease cannot begin in the session's state; none: it can.
  std::optional<SessionError> refusal(SessionState::Kind state, bool link_attached) const;
  // The lease asked for: it drains until `deadline`.
  void begin(runtime::OneShotSender<LeaseAnswer> reply, Clock::time_point deadline);
  std::optional<Clock::time_point> drain_deadline() const;
  // A draining lease is granted once nothing is in flight or its deadline has passed.
  bool grant_due(std::size_t in_flight, Clock::time_point now) const;
  // Grants the draining lease on `link` (none while the link is down), the bytes received
  // but not read going first; false when the asker has gone (the lease is then over).
  bool grant(const runtime::Executor& executor, const transport::HeadsetLink* link, std::optional<Bytes> pending);
  // A new lease on the link the post-reboot reconnect brought, answered through `reply`;
  // false when the update has gone (the lease is then over).
  bool grant_after_reboot(const runtime::Executor& executor, const transport::HeadsetLink& link,
                          runtime::OneShotSender<std::optional<LeaseGrant>> reply);
  // The link's bytes while a lease is active go to its holder; false: no lease is active.
  bool pass_on(Bytes& bytes);
  // Whether the active lease is `lease_id`.
  bool holds(std::uint64_t lease_id) const;
  // Ends the active lease `lease_id`; false for a stale one.
  bool end(std::uint64_t lease_id);
  // The link dropped: true while an active lease's holder waits for the link to come back;
  // a draining lease is refused with link_lost.
  bool link_lost();
  // The session ends: a draining lease is refused with not_connected.
  void close();

 private:
  std::pair<LeaseGrant, runtime::Sender<Bytes>> lend(const runtime::Executor& executor, std::uint64_t lease_id,
                                                     const transport::HeadsetLink* link, std::optional<Bytes> pending);

  LeaseState state_ = LeaseNone{};
  std::uint64_t counter_ = 0;
};

// The reconnect after the headset's commit reboot: waits for the reboot, then connects
// again within its window, each new link negotiated to protocol version 4.
boost::asio::awaitable<std::optional<transport::OpenedLink>> run_post_reboot_reconnect(
    std::shared_ptr<LinkConnector> connector, std::string device_id, SessionOptions options);

}  // namespace tamri::session
