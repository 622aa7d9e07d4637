// The link lease lent to the firmware update and its reopener.
#include "session/lease.h"

#include "runtime/task.h"

namespace tamri::session {
namespace {

// Delivers the end of a lease from a task that may wait for room: ending it silently
// when the command channel happens to be full would leave the session leased for ever.
boost::asio::awaitable<void> deliver_end(CommandSender commands, std::uint64_t lease_id) {
  SessionCommand end{command::EndLease{lease_id}};
  (void)co_await commands.send(std::move(end));
}

}  // namespace

LinkLease::LinkLease(runtime::Executor executor, CommandSender commands, const LeaseGrant& grant)
    : executor_(std::move(executor)),
      max_payload_(grant.max_payload),
      commands_(std::move(commands)),
      lease_id_(grant.lease_id),
      upgrade_stream_(grant.upgrade_stream) {}

LinkLease::~LinkLease() {
  if (closed_.exchange(true)) return;
  auto attempt = commands_.try_send(SessionCommand(command::EndLease{lease_id_}));
  if (attempt || attempt.error().closed()) return;
  // Full: hand the end to a task that waits for a free place.
  runtime::spawn(executor_, deliver_end(commands_, lease_id_));
}

boost::asio::awaitable<tamri::expected<void, transport::TransportError>> LinkLease::send(
    std::span<const std::uint8_t> bytes) {
  auto tx_rx_ = runtime::oneshot<LeaseSendAnswer>();
  auto tx = std::move(tx_rx_.first);
  auto rx = std::move(tx_rx_.second);
  Bytes copy(bytes.begin(), bytes.end());
  SessionCommand message{command::LeaseSend{lease_id_, std::move(copy), std::move(tx)}};
  auto delivered = co_await commands_.send(std::move(message));
  if (!delivered)
    co_return tamri::unexpected(transport::TransportError::disconnected("device session closed"));
  auto answer = co_await rx.recv();
  if (!answer) co_return tamri::unexpected(transport::TransportError::send_failed("the link was lost"));
  co_return std::move(*answer);
}

boost::asio::awaitable<tamri::expected<void, transport::TransportError>> LinkLease::close() {
  if (closed_.exchange(true)) co_return tamri::expected<void, transport::TransportError>{};
  SessionCommand end{command::EndLease{lease_id_}};
  (void)co_await commands_.send(std::move(end));
  co_return tamri::expected<void, transport::TransportError>{};
}

SessionLeaseReopener::SessionLeaseReopener(runtime::Executor executor, CommandSender commands,
                                           std::uint64_t lease_id)
    : executor_(std::move(executor)),
      commands_(std::move(commands)), lease_id_(lease_id) {}

std::uint64_t SessionLeaseReopener::lease_id() const {
  std::lock_guard lock(mutex_);
  return lease_id_;
}

boost::asio::awaitable<std::optional<transport::OpenedLink>> SessionLeaseReopener::reopen() {
  auto tx_rx_ = runtime::oneshot<std::optional<LeaseGrant>>();
  auto tx = std::move(tx_rx_.first);
  auto rx = std::move(tx_rx_.second);
  SessionCommand message{command::PostRebootReconnect{lease_id(), std::move(tx)}};
  auto delivered = co_await commands_.send(std::move(message));
  if (!delivered) co_return std::nullopt;
  auto answer = co_await rx.recv();
  if (!answer || !*answer) co_return std::nullopt;
  LeaseGrant grant = std::move(**answer);
  {
    std::lock_guard lock(mutex_);
    lease_id_ = grant.lease_id;
  }
  auto link = std::make_shared<LinkLease>(executor_, commands_, grant);
  co_return transport::OpenedLink{std::move(link), std::move(grant.incoming)};
}

LeasedLink link_lease_from_grant(runtime::Executor executor, CommandSender commands, LeaseGrant grant) {
  auto link = std::make_shared<LinkLease>(executor, commands, grant);
  auto reopener = std::make_shared<SessionLeaseReopener>(std::move(executor), std::move(commands), grant.lease_id);
  return LeasedLink{std::move(link), std::move(grant.incoming), std::move(reopener), grant.lease_id};
}

boost::asio::awaitable<LeaseAnswer> begin_lease(const CommandSender& commands) {
  auto tx_rx_ = runtime::oneshot<LeaseAnswer>();
  auto tx = std::move(tx_rx_.first);
  auto rx = std::move(tx_rx_.second);
  SessionCommand message{command::BeginLease{std::move(tx)}};
  auto delivered = co_await commands.send(std::move(message));
  if (!delivered)
    co_return tamri::unexpected(SessionError::not_connected());
  auto answer = co_await rx.recv();
  if (!answer) co_return tamri::unexpected(SessionError::not_connected());
  co_return std::move(*answer);
}

}  // namespace tamri::session
