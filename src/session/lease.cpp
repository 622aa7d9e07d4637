// The session's link lent to the firmware update: the update's side (the leased link and
// its reopener) and the session actor's (the lender and the post-reboot reconnect).
#include "session/lease.h"

#include <chrono>
#include <string>

#include "gaia_runtime/gaia_runtime.h"
#include "logging/log.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "transport/transport_error.h"

namespace tamri::session {
namespace {

// The lender and the reconnect run inside the session actor's task, and log as the actor.
constexpr const char* kLogTarget = "tamri_app_lib::session::actor";

using boost::asio::awaitable;

// Carries the leased link's bytes from the actor's unbounded side to the update's bounded
// receiver, waiting for room there.
awaitable<void> forward_lease_bytes(runtime::Receiver<Bytes> from, runtime::Sender<Bytes> to) {
  // Either side ends the forwarding: the actor's side has no more items, or the update's receiver
  // no longer takes any. Both channel ends belong to this coroutine, so returning drops them and
  // closes the update's stream of incoming bytes.
  for (;;) {
    auto item = co_await from.recv();
    if (!item) co_return;
    if (!co_await to.send(std::move(*item))) co_return;
  }
}

// Delivers the end of a lease from a task that may wait for room: ending it silently
// when the command channel happens to be full would leave the session leased for ever.
boost::asio::awaitable<void> deliver_end(CommandSender commands, std::uint64_t lease_id) {
  SessionCommand end{command::EndLease{lease_id}};
  (void)co_await commands.send(std::move(end));
}

}  // namespace

// Copies only the payload limit, the id and the upgrade stream out of the grant. The grant's
// incoming receiver stays with the caller, who moves it out after this constructor has run.
LinkLease::LinkLease(runtime::Executor executor, CommandSender commands, const LeaseGrant& grant)
    : executor_(std::move(executor)),
      max_payload_(grant.max_payload),
      commands_(std::move(commands)),
      lease_id_(grant.lease_id),
      upgrade_stream_(grant.upgrade_stream) {}

LinkLease::~LinkLease() {
  // The exchange lets only one of close() and the destructor send the end of the lease, whichever
  // comes first.
  if (closed_.exchange(true)) return;
  // A destructor cannot wait for room, so it tries once without waiting. A closed channel means
  // nobody is left to tell; any other failure is a full channel, which needs the task below.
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
  // The coroutine suspends before the actor reads the message, so the command carries its own copy
  // and does not depend on the storage behind the caller's span.
  Bytes copy(bytes.begin(), bytes.end());
  SessionCommand message{command::LeaseSend{lease_id_, std::move(copy), std::move(tx)}};
  auto delivered = co_await commands_.send(std::move(message));
  if (!delivered)
    co_return tamri::unexpected(transport::TransportError::disconnected("device session closed"));
  auto answer = co_await rx.recv();
  // An empty answer means the reply sender was dropped unanswered: the command had reached the
  // channel, but no result came back. That is reported as send_failed, while a command that could
  // not be delivered at all is reported as disconnected.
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
  // reopen() replaces the id once a new lease is granted, so reads take the same lock.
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
  // There are two ways to fail: the outer optional is empty when the reply was dropped unanswered,
  // the inner one when the session answered without a grant. The stored id stays unchanged in
  // both.
  if (!answer || !*answer) co_return std::nullopt;
  LeaseGrant grant = std::move(**answer);
  {
    // The lock covers only the assignment and is not held across a co_await. The next reopen()
    // then names the newest lease: if lease 1 was reopened as lease 2, the following request
    // carries 2.
    std::lock_guard lock(mutex_);
    lease_id_ = grant.lease_id;
  }
  auto link = std::make_shared<LinkLease>(executor_, commands_, grant);
  co_return transport::OpenedLink{std::move(link), std::move(grant.incoming)};
}

LeasedLink link_lease_from_grant(runtime::Executor executor, CommandSender commands, LeaseGrant grant) {
  // The link takes copies of the executor and the channel because the reopener still needs both;
  // the grant's receiver is moved out last.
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

// ---- the session's side -------------------------------------------------------

std::optional<SessionError> LinkLender::refusal(SessionState::Kind state, bool link_attached) const {
  using K = SessionState::Kind;
  switch (state) {
    case K::Lost:
    case K::Closed: return SessionError::not_connected();
    case K::Leased: return SessionError::device_busy();
    case K::Connecting:
    case K::Handshaking:
    case K::Reconnecting: return SessionError::session_not_ready();
    case K::Ready:
      if (!link_attached) return SessionError::session_not_ready();
      // Catches a lease that is draining or active although the session state still reads Ready.
      if (!idle()) return SessionError::device_busy();
      break;
  }
  return std::nullopt;
}

void LinkLender::begin(runtime::OneShotSender<LeaseAnswer> reply, Clock::time_point deadline) {
  // Overwrites whatever state is held, so the lender must be idle here: replacing a draining lease
  // would drop its asker's reply unanswered.
  state_ = LeaseDraining{std::move(reply), deadline};
}

std::optional<Clock::time_point> LinkLender::drain_deadline() const {
  if (const auto* draining = std::get_if<LeaseDraining>(&state_)) return draining->deadline;
  return std::nullopt;
}

bool LinkLender::grant_due(std::size_t in_flight, Clock::time_point now) const {
  const auto* draining = std::get_if<LeaseDraining>(&state_);
  // With two requests in flight this stays false until the deadline and turns true exactly at it;
  // with none in flight it is true at once.
  return draining && (in_flight == 0 || now >= draining->deadline);
}

std::pair<LeaseGrant, runtime::Sender<Bytes>> LinkLender::lend(const runtime::Executor& executor, std::uint64_t lease_id,
                                                               const transport::HeadsetLink* link,
                                                               std::optional<Bytes> pending) {
  // Two channels are joined by a forwarding task: the actor puts bytes into the unbounded one
  // without waiting for the update, and only the forwarder waits when the bounded one is full.
  auto bounded = runtime::channel<Bytes>(kLeaseIncomingCapacity);
  auto unbounded = runtime::unbounded_channel<Bytes>();
  runtime::spawn(executor, forward_lease_bytes(std::move(unbounded.second), std::move(bounded.first)));
  // Queued before the sender is handed to the caller, so these bytes precede anything the link
  // delivers later.
  if (pending) (void)unbounded.first.try_send(std::move(*pending));
  LeaseGrant grant{std::nullopt, std::move(bounded.second), lease_id, nullptr};
  if (link) {
    grant.max_payload = link->max_payload();
    grant.upgrade_stream = link->upgrade_stream();
  }
  return {std::move(grant), std::move(unbounded.first)};
}

bool LinkLender::grant(const runtime::Executor& executor, const transport::HeadsetLink* link,
                       std::optional<Bytes> pending) {
  auto* draining = std::get_if<LeaseDraining>(&state_);
  // True here means only that there was nothing to grant; the state is left as it was.
  if (!draining) return true;
  // The reply must be moved out before state_ is assigned below, because that assignment destroys
  // the LeaseDraining this pointer refers to.
  auto reply = std::move(draining->reply);
  // Incrementing first makes the first id 1, so the default id 0 never names a granted lease. An
  // id is used up even if its asker turns out to be gone.
  const std::uint64_t lease_id = ++counter_;
  auto lent = lend(executor, lease_id, link, std::move(pending));
  state_ = LeaseActive{lease_id, std::move(lent.second)};
  TLOG_INFO("link leased", logging::field("gen", lease_id));
  if (reply.send(LeaseAnswer(std::move(lent.first)))) return true;
  // Dropping the active state also drops the actor's sender, which lets the forwarding task
  // finish.
  state_ = LeaseNone{};
  return false;
}

bool LinkLender::grant_after_reboot(const runtime::Executor& executor, const transport::HeadsetLink& link,
                                    runtime::OneShotSender<std::optional<LeaseGrant>> reply) {
  const std::uint64_t lease_id = ++counter_;
  auto lent = lend(executor, lease_id, &link, std::nullopt);
  // Replaces the earlier lease, whose holder may still send its end late. The fresh id makes that
  // harmless: with lease 2 active, end(1) fails the holds() check and changes nothing.
  state_ = LeaseActive{lease_id, std::move(lent.second)};
  TLOG_INFO("post-reboot reconnect: new lease", logging::field("gen", lease_id));
  if (reply.send(std::optional<LeaseGrant>(std::move(lent.first)))) return true;
  state_ = LeaseNone{};
  return false;
}

bool LinkLender::pass_on(Bytes& bytes) {
  auto* leased = std::get_if<LeaseActive>(&state_);
  if (!leased) return false;
  // The bytes are moved from only here; on a false answer they are still the caller's. After
  // link_lost() there is no sender, so bytes are discarded yet still count as handled.
  if (leased->incoming) (void)leased->incoming->try_send(std::move(bytes));
  return true;
}

bool LinkLender::holds(std::uint64_t lease_id) const {
  const auto* leased = std::get_if<LeaseActive>(&state_);
  return leased && leased->lease_id == lease_id;
}

bool LinkLender::end(std::uint64_t lease_id) {
  if (!holds(lease_id)) {
    TLOG_DEBUG("ignoring a stale lease end", logging::field("gen", lease_id));
    return false;
  }
  TLOG_INFO("lease ended", logging::field("gen", lease_id));
  state_ = LeaseNone{};
  return true;
}

bool LinkLender::link_lost() {
  if (auto* leased = std::get_if<LeaseActive>(&state_)) {
    TLOG_INFO("leased link dropped; waiting for the lease holder", logging::field("gen", leased->lease_id));
    // Dropping the sender ends the holder's incoming stream once the forwarder runs out. The state
    // stays active with its id, so holds() and end() still recognise the holder.
    leased->incoming.reset();
    return true;
  }
  if (auto* draining = std::get_if<LeaseDraining>(&state_)) {
    // Moved out first, since resetting state_ destroys the draining lease; the lender is already
    // idle when the refusal goes out.
    auto reply = std::move(draining->reply);
    state_ = LeaseNone{};
    (void)reply.send(tamri::unexpected(SessionError::link_lost()));
  }
  return false;
}

void LinkLender::close() {
  if (auto* draining = std::get_if<LeaseDraining>(&state_))
    (void)draining->reply.send(tamri::unexpected(SessionError::not_connected()));
  // An active lease gets no message of its own: its sender goes with the state, which ends the
  // holder's stream.
  state_ = LeaseNone{};
}

awaitable<std::optional<transport::OpenedLink>> run_post_reboot_reconnect(std::shared_ptr<LinkConnector> connector,
                                                                        std::string device_id, SessionOptions options) {
  co_await runtime::sleep_for(to_clock(options.post_reboot_wait));
  // The window starts only after the reboot wait, so that wait does not use any of it up.
  const auto start = Clock::now();
  const auto window = to_clock(options.post_reboot_window);
  auto left = [&] {
    auto used = Clock::now() - start;
    // Clamped so that a timeout never gets a negative duration: of a 60 s window with 45 s used,
    // 15 s remain; with 70 s used, zero.
    return used >= window ? Clock::duration::zero() : window - used;
  };
  while (left() > Clock::duration::zero()) {
    auto opened = co_await runtime::timeout(left(), connector->open(device_id, true));
    // An empty outer result means the window ran out during the connect, which ends the reconnect.
    // An error inside it is a failed attempt, retried after a pause.
    if (!opened) co_return std::nullopt;
    if (!*opened) {
      TLOG_DEBUG("post-reboot connect attempt failed",
                 logging::display("error", transport::transport_error_text(opened->error())));
      co_await runtime::sleep_for(to_clock(options.post_reboot_retry_pause));
      continue;
    }
    transport::OpenedLink link = std::move(**opened);
    // The negotiation gets only what is left of the window: a headset that accepts the
    // connect but never answers must not hold the reconnect past it.
    auto negotiated = co_await runtime::timeout(left(), gaia_runtime::negotiate_v4(*link.link, link.incoming));
    if (negotiated && *negotiated) co_return std::move(link);
    std::string error = negotiated ? gaia_runtime::to_string(negotiated->error())
                                   : std::string("the post-reboot window ended during the negotiation");
    TLOG_WARN("V4 negotiation after reboot failed", logging::display("error", error));
    (void)co_await runtime::timeout(options.disconnect_timeout, link.link->close());
    { auto drop = std::move(link); }
    // A timed-out negotiation has used up the window, so there is no retry. One that failed with
    // an error is tried again on a new link, after the old one was closed and dropped.
    if (!negotiated) co_return std::nullopt;
    co_await runtime::sleep_for(to_clock(options.post_reboot_retry_pause));
  }
  // Reached when the window runs out between attempts, for instance during a retry pause, which is
  // not itself cut short by the window.
  co_return std::nullopt;
}

}  // namespace tamri::session
