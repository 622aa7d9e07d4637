// Opening a headset session on a tunnel channel, its heartbeat, and the session's link:
// the plain send path with its receipt wait and STATUS TX recovery, and close.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/expected.h"
#include "dongle/tunnel/tunnel.h"
#include "logging/log.h"
#include "protocol/frame.h"
#include "protocol/gaia.h"
#include "protocol/upgrade_protocol.h"
#include "protocol/vmu_packet.h"
#include "runtime/timer.h"

namespace tamri::dongle::tunnel {

namespace {
// Opens a session by sending OPEN, waiting for its reply and then for LINK_UP, and wraps the
// result in a TunnelLink. Two entry points share send_open: one takes its ticket from a target
// view, the other from a fresh core status, and both pass a failed attempt to close_failed_open
// before they report or retry. A link's writes run one at a time under its write lock, either
// through the stream or as a plain parent split into children. Writes, heartbeat and frame
// dispatch share the session state, and once it is closed new writes fail.
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::tunnel";
using logging::display;
using logging::field;
}  // namespace

// ---- open ----

boost::asio::awaitable<expected<transport::OpenedLink, std::pair<TransportError, FailedOpen>>> send_open(OpenPlan plan) {
  using Result = expected<transport::OpenedLink, std::pair<TransportError, FailedOpen>>;
  // The reference points into plan, which the coroutine holds by value, so it stays valid across
  // the waits below.
  auto& tunnel = plan.tunnel;
  // The granted pair stays empty until the dongle accepts the OPEN; close_failed_open reads it to
  // decide whether there is a session to close.
  FailedOpen failed;
  // Copies failed at the moment of the call, so errors returned after the grant is recorded carry
  // the pair and earlier ones do not.
  auto fail = [&](TransportError error) -> Result { return unexpected(std::make_pair(std::move(error), failed)); };

  // The sending end goes to the session and the receiving end leaves with the OpenedLink, so DATA
  // can queue before the caller has its link.
  auto data = runtime::channel<Bytes>(tunnel->options.data_queue);
  auto session = std::make_shared<TunnelSessionState>(std::move(data.first), plan.pair);
  auto link_up = runtime::oneshot<LinkUpDelivery>();
  const auto request_id = tunnel->take_request_id();
  // The waiter is registered before OPEN is sent, because LINK_UP can come in before this
  // coroutine has handled the reply. It carries the same request id as the OPEN.
  tunnel->await_link_up(DongleTunnel::OpenWaiter{session, std::move(link_up.first), request_id});
  const auto payload = dp::encode_open_request(tunnel->owner, plan.peer, plan.route, plan.lease_id);
  auto reply = co_await send_ctrl_request(tunnel, request_id, Bytes(payload.begin(), payload.end()), plan.pair);
  if (!reply) co_return fail(reply.error());
  auto open = dp::parse_open_reply(reply->payload);
  if (!open || open->owner != tunnel->owner) co_return fail(TransportError::connect_failed("dongle tunnel: bad OPEN reply"));
  switch (open->status) {
    case 0:
    case 1:
      break;
    case dp::open_status::no_link:
      co_return fail(TransportError::device_unreachable(
          fmt::format("the dongle has no link to the headset (route {})", plan.route)));
    case dp::open_status::updating:
      co_return fail(TransportError::connect_failed("the dongle is updating"));
    // Both callers compare this exact text to recognise a stale ticket, so changing it here alone
    // would stop the retry and the "target changed" refusal.
    case dp::open_status::stale:
      co_return fail(TransportError::connect_failed("stale"));
    default:
      co_return fail(TransportError::connect_failed(fmt::format("dongle tunnel: OPEN refused ({:#04x})", open->status)));
  }
  // Recorded from the id in the reply and before the comparison below, so that on a mismatch the
  // CLOSE names the session the dongle reported, not the planned one.
  failed.granted = BootPair{plan.pair.nonce, open->session_id};
  if (open->session_id != plan.pair.session)
    co_return fail(TransportError::connect_failed("dongle tunnel: OPEN answered another session"));
  // The deadline is counted from here, after the OPEN reply, so a slow reply does not use up the
  // LINK_UP wait.
  auto delivered = co_await link_up.second.recv_until(Clock::now() + tunnel->options.link_up);
  if (!delivered) {
    if (delivered.error() == runtime::RecvError::TimedOut)
      co_return fail(TransportError::device_unreachable("dongle tunnel: no LINK_UP"));
    co_return fail(tunnel_closed_error());
  }
  if (delivered->pair != plan.pair)
    co_return fail(TransportError::connect_failed("dongle tunnel: LINK_UP for another session"));
  const auto& up = delivered->link_up;
  // Caps the frame size at 1024: a LINK_UP offering 2000 gives 1024, one offering 500 stays 500.
  const std::uint16_t max_frame = std::min<std::uint16_t>(up.max_frame, 1024);
  // The first grant must cover the children of one frame of the largest size, otherwise a frame
  // that passes the size check in write_parent could lack the grant to go out.
  if (max_frame == 0 || up.grant_end < dp::child_count(max_frame))
    co_return fail(TransportError::connect_failed("dongle tunnel: LINK_UP grants no whole frame"));
  // The grant is set before the link exists, so the first send already has it.
  session->start_transmit(up.grant_end);
  const auto caps = tunnel->capabilities();
  namespace cap = dp::core_capability;
  // stream_mode is compared as a whole mask: if it has several bits, all of them must be set, not
  // just one.
  const bool offered = plan.route == dp::route::le && (caps & cap::stream_mode) == cap::stream_mode;
  const auto& support = tunnel->options.stream_support;
  // A null stream is a normal result and leaves the link in plain mode.
  auto stream = offered && support ? support->open_session(tunnel, session, max_frame) : nullptr;
  TLOG_INFO("dongle tunnel open", field("session", plan.pair.session), field("route", plan.route),
            field("max_frame", max_frame), field("grant_end", up.grant_end), field("lease_id", plan.lease_id),
            field("stream", stream != nullptr));
  // The task takes weak handles, so the heartbeat does not keep a dropped tunnel or session alive
  // between beats.
  runtime::spawn(tunnel->executor, session_heartbeat_task(tunnel, session));
  auto link = std::make_shared<TunnelLink>(tunnel, session, max_frame, std::move(stream));
  co_return transport::OpenedLink{std::move(link), std::move(data.second)};
}

// Cleans up after a failed send_open. The waiter is dropped in every case; without a granted pair
// there is no session to name, so no CLOSE is sent.
boost::asio::awaitable<void> close_failed_open(std::shared_ptr<DongleTunnel> tunnel, FailedOpen failed) {
  tunnel->drop_open_waiter();
  if (!failed.granted) co_return;
  // A LINK_UP may already have made the failed session current: it goes with the OPEN.
  if (auto current = tunnel->take_session_with(*failed.granted)) current->close();
  co_await send_close(tunnel, *failed.granted);
}

namespace {

// An available page can still be refused for a missing address or a route the capabilities lack,
// so it gets the general code whatever its reason says. Otherwise the reason decides: 25 gives
// "dongle_target_call".
std::string_view refusal_code(const TargetView& view) {
  if (view.page.present && view.page.available) return "dongle_control_unavailable";
  switch (view.page.reason) {
    case 19:
    case 20:
    case 23:
      return "dongle_target_busy";
    case 25:
      return "dongle_target_call";
    case 33:
      return "upgrade_in_progress";
    default:
      return "dongle_control_unavailable";
  }
}

// Each route needs its own capability bit; an unknown route is refused even when every bit is set.
bool route_allowed(std::uint8_t route, std::uint16_t caps) {
  if (route == dp::route::classic) return (caps & dp::core_capability::route_classic) != 0;
  if (route == dp::route::le) return (caps & dp::core_capability::route_le) != 0;
  return false;
}

}  // namespace

// Makes a single attempt, since the ticket belongs to the view the caller passed in. A stale
// ticket is therefore reported as a changed target instead of being retried as in
// take_open_ticket.
boost::asio::awaitable<expected<transport::OpenedLink, TransportError>> check_target_state(
    std::shared_ptr<DongleTunnel> tunnel, TargetView view, std::uint64_t boot_nonce) {
  const auto& page = view.page;
  if (!page.present || !page.available || !page.address || !route_allowed(page.route, view.capabilities)) {
    co_return unexpected(TransportError::refused(
        {refusal_code(view), fmt::format("target not offered (route {}, reason {:#04x})", page.route, page.reason)}));
  }
  // The ticket serves as the session id of the pair, and send_open fails unless the reply and
  // LINK_UP both name it. The lease id is 0 on this path.
  OpenPlan plan{tunnel, BootPair{boot_nonce, page.ticket}, *page.address, page.route, 0};
  auto opened = co_await send_open(std::move(plan));
  if (opened) {
    // Recorded only after success, so a failed open does not change the peer that take_open_ticket
    // falls back on.
    tunnel->record_peer(*page.address);
    tunnel->cache_target(CachedTarget{view});
    co_return std::move(*opened);
  }
  // Only the error half of the pair is moved out; the FailedOpen half is still needed on the next
  // line.
  auto error = std::move(opened.error().first);
  co_await close_failed_open(tunnel, opened.error().second);
  if (error.kind == TransportError::Kind::ConnectFailed && error.text == "stale")
    co_return unexpected(TransportError::refused({"dongle_target_changed", "the target changed before OPEN"}));
  co_return unexpected(std::move(error));
}

boost::asio::awaitable<expected<transport::OpenedLink, TransportError>> take_open_ticket(
    std::shared_ptr<DongleTunnel> tunnel, std::uint32_t lease_id, std::optional<dongle_protocol::DongleId> peer) {
  if (!peer) peer = tunnel->last_peer();
  if (!peer) co_return unexpected(TransportError::device_unreachable("dongle tunnel: no headset to open"));
  for (int attempts = 1;; ++attempts) {
    // Read again on each round, because a retry after "stale" needs a new ticket and boot nonce.
    auto core = TAMRI_CO_TRY(co_await read_core_status(tunnel));
    if (core.page.open_ticket == 0) co_return unexpected(TransportError::connect_failed("dongle tunnel: no OPEN ticket"));
    OpenPlan plan{tunnel, BootPair{core.boot_nonce, core.page.open_ticket}, *peer, dp::route::classic, lease_id};
    auto opened = co_await send_open(std::move(plan));
    if (opened) {
      tunnel->record_peer(*peer);
      co_return std::move(*opened);
    }
    auto error = std::move(opened.error().first);
    co_await close_failed_open(tunnel, opened.error().second);
    const bool stale = error.kind == TransportError::Kind::ConnectFailed && error.text == "stale";
    // Allows one retry, for a stale ticket only: the first stale answer loops with attempts at 2,
    // and a second one is returned. Other errors return at once.
    if (!stale || attempts > 1) co_return unexpected(std::move(error));
  }
}

// ---- heartbeat ----

boost::asio::awaitable<void> session_heartbeat_task(std::weak_ptr<DongleTunnel> weak_tunnel,
                                                    std::weak_ptr<TunnelSessionState> weak_session) {
  // The strong handle lives only inside the block below, so the first sleep does not hold the
  // tunnel.
  Duration period{};
  {
    auto tunnel = weak_tunnel.lock();
    if (!tunnel) co_return;
    period = tunnel->options.heartbeat;
  }
  auto next = Clock::now() + period;
  for (;;) {
    co_await runtime::sleep_until(next);
    // The next beat is counted from the last deadline, not from the reply, so request time adds no
    // drift: with a period of 5 s and a reply after 1 s, the following beat comes 4 s later.
    next += period;
    // Locked only after the sleep and released at the end of the round; if either object is gone
    // or closed, the task ends.
    auto tunnel = weak_tunnel.lock();
    auto session = weak_session.lock();
    if (!tunnel || !session) co_return;
    if (tunnel->is_closed() || session->is_closed()) co_return;
    const auto payload = dp::encode_lease_request(dp::ctrl_op::heartbeat, tunnel->owner, 0);
    auto reply = co_await ctrl_request(tunnel, Bytes(payload.begin(), payload.end()), session->pair());
    if (!reply) {
      TLOG_DEBUG("dongle tunnel: HEARTBEAT failed", display("error", transport::transport_error_text(reply.error())));
    } else if (reply->payload.size() != 10 || reply->payload[1] != 0) {
      // Reached unless the reply has exactly 10 bytes with 0 in the second. The size is tested
      // first, so a short payload is not indexed. A refusal is only logged, and the beats go on.
      std::string hex;
      for (auto b : reply->payload) hex += fmt::format("{:02x}", b);
      TLOG_WARN("dongle tunnel: HEARTBEAT refused", display("reply", hex));
    }
  }
}

// ---- the link ----

TunnelLink::TunnelLink(std::shared_ptr<DongleTunnel> tunnel, std::shared_ptr<TunnelSessionState> session,
                       std::uint16_t max_frame, std::shared_ptr<SessionStream> stream)
    : session_(std::move(session)), tunnel_(std::move(tunnel)), max_frame_(max_frame), stream_(std::move(stream)) {
  if (tunnel_) tunnel_->add_user();
}

// close() empties tunnel_, so each link drops its user once, either there or here. No CLOSE is
// sent from here, as a destructor cannot await.
TunnelLink::~TunnelLink() {
  if (tunnel_) (void)tunnel_->drop_user();  // never closed: the channel goes with its last handle
}

// Copies the handle under the lock because close() may empty it at the same time; the copy keeps
// the channel alive while the caller works with it.
std::shared_ptr<DongleTunnel> TunnelLink::tunnel() const {
  std::lock_guard lock(tunnel_lock_);
  return tunnel_;
}

expected<std::shared_ptr<DongleTunnel>, TransportError> TunnelLink::open_tunnel() const {
  auto channel = tunnel();
  if (!channel) return unexpected(tunnel_closed_error());
  return channel;
}

std::shared_ptr<transport::UpgradeStream> TunnelLink::upgrade_stream() const { return stream_; }

// The bytes must still be valid when the awaitable starts; from then on the write uses its own
// copy.
boost::asio::awaitable<expected<void, TransportError>> TunnelLink::send(std::span<const std::uint8_t> bytes) {
  co_return co_await write_parent(Bytes(bytes.begin(), bytes.end()));
}

namespace {

enum class ParentKind { Data, Abort, Other };

// In stream mode only upgrade data packets (VMU opcode 4 inside command 0x0C02) go the
// stream way; aborts cancel the batch first.
std::pair<ParentKind, std::uint32_t> classify_parent(const Bytes& pdu) {
  // A PDU that does not parse is not an error here: it counts as Other and takes the plain path.
  protocol::FrameBuffer buffer(pdu);
  auto packet = protocol::scan_frame(buffer);
  if (!packet || packet->command != protocol::upgrade_word::kUpgradeControl) return {ParentKind::Other, 0};
  auto vmu = protocol::parse_vmu_packet(packet->payload);
  if (!vmu) return {ParentKind::Other, 0};
  // The logical length leaves out the first payload byte, so a payload of 201 bytes counts as 200.
  // The empty check keeps the subtraction from wrapping.
  if (vmu->opcode == protocol::vmu::DATA && !vmu->payload.empty())
    return {ParentKind::Data, static_cast<std::uint32_t>(vmu->payload.size() - 1)};
  if (vmu->opcode == protocol::vmu::ABORT_REQ) return {ParentKind::Abort, 0};
  return {ParentKind::Other, 0};
}

}  // namespace

boost::asio::awaitable<expected<void, TransportError>> TunnelLink::write_parent(Bytes pdu) {
  auto& session = *session_;
  if (session.is_closed()) co_return unexpected(tunnel_closed_error());
  const bool stream_on = streaming();
  const auto parent = stream_on ? classify_parent(pdu) : std::pair{ParentKind::Other, 0U};
  if (parent.first == ParentKind::Data) {
    co_return co_await write_stream_data(std::move(pdu), parent.second);
  }
  // The limit is checked here for plain writes only; stream data has already left above.
  if (pdu.size() > max_frame_)
    co_return unexpected(TransportError::send_failed(
        fmt::format("GAIA frame of {} bytes over the tunnel limit {}", pdu.size(), max_frame_)));
  // Held until the coroutine returns, including the receipt wait, so a second parent cannot start
  // while this one is unsettled.
  auto held = co_await write_lock_.lock();
  // Fetched after the lock is gained, because close() may have emptied the handle during the wait.
  // The session is checked again below for the same reason.
  auto tunnel = TAMRI_CO_TRY(open_tunnel());
  if (stream_on) {
    TAMRI_CO_TRY(co_await stream_->before_plain_write(parent.first == ParentKind::Abort));
  }
  if (session.is_closed()) co_return unexpected(tunnel_closed_error());
  auto pump = TAMRI_CO_TRY(tunnel->pump());
  co_return co_await send_plain(tunnel, pump, std::move(pdu));
}

// The stream writes the packet under the link's write lock, with the channel and pump the
// link hands it.
boost::asio::awaitable<expected<void, TransportError>> TunnelLink::write_stream_data(Bytes pdu, std::uint32_t logical) {
  auto held = co_await write_lock_.lock();
  auto tunnel = TAMRI_CO_TRY(open_tunnel());
  auto pump = TAMRI_CO_TRY(tunnel->pump());
  co_return co_await stream_->send_data(ParentWrite{tunnel, pump}, std::move(pdu), logical);
}

// Runs under the write lock taken by write_parent. A split error holding a value is a real split
// failure and closes the session; an empty one is reported as a closed tunnel.
boost::asio::awaitable<expected<void, TransportError>> TunnelLink::send_plain(std::shared_ptr<DongleTunnel> tunnel,
                                                                               std::shared_ptr<dongle_hid::LinkPump> pump,
                                                                               Bytes pdu) {
  auto& session = *session_;
  auto children = session.split_parent(pdu);
  // In stream mode the plain grant may lag behind the stream's: STATUS TX tells.
  if (!children && children.error() && *children.error() == dp::SplitError::NoGrant && streaming()) {
    auto page = co_await read_tx_status(tunnel, session_);
    if (!page) {
      session.close();
      co_return unexpected(page.error());
    }
    if (!session.take_reported_grant(page->next_expected_child, page->child_grant))
      co_return unexpected(tunnel_closed_error());
    // Splits once more with the reported grant; if that is still too small, the error falls
    // through to the failure branch below.
    children = session.split_parent(pdu);
  }
  if (!children) {
    if (!children.error()) co_return unexpected(tunnel_closed_error());
    session.close();
    co_return unexpected(TransportError::send_failed("dongle tunnel: " + std::string(dp::to_string(*children.error()))));
  }
  const auto started = Clock::now();
  auto written = co_await write_frames(std::move(pump), *children);
  if (!written) {
    session.close();
    co_return unexpected(written.error());
  }
  // The time is counted from before the write, so writing uses part of it: with a limit of 2 s and
  // a write of 0.5 s, 1.5 s remain for the receipt.
  auto settled =
      co_await runtime::timeout(started + tunnel->options.plain_receipt - Clock::now(), wait_tx_settled(session_));
  // An empty result means the time ran out; otherwise it holds the wait's own outcome, success or
  // error.
  if (settled) co_return std::move(*settled);
  co_return co_await recover_receipt(std::move(tunnel));
}

// No TX_ACCEPTED in time: STATUS TX says whether the frame was accepted after all.
boost::asio::awaitable<expected<void, TransportError>> TunnelLink::recover_receipt(std::shared_ptr<DongleTunnel> tunnel) {
  auto& session = *session_;
  TLOG_WARN("dongle tunnel: no TX_ACCEPTED; asking STATUS TX");
  // Each failure exit below goes through this, so a parent whose fate is unclear ends the session.
  auto fail = [&](TransportError error) {
    session.close();
    return unexpected(std::move(error));
  };
  const auto not_accepted = TransportError::send_failed("dongle tunnel: frame not accepted");
  // The reply must carry the same nonce and page, so an answer to another STATUS request is not
  // taken for this one.
  const auto nonce = random_nonzero_u64();
  const auto request = dp::encode_status_request(nonce, dp::status_page::tx, session.session_id);
  auto reply = co_await ctrl_request(tunnel, Bytes(request.begin(), request.end()), session.pair());
  if (!reply) co_return fail(reply.error());
  auto header = dp::parse_status_reply_header(reply->payload);
  if (!header || header->nonce != nonce || header->page != dp::status_page::tx)
    co_return fail(TransportError::send_failed("dongle tunnel: bad STATUS TX reply"));
  if (header->status != 0) co_return fail(not_accepted);
  auto page = dp::parse_tx_status(reply->payload);
  if (!page) co_return fail(TransportError::send_failed("dongle tunnel: short STATUS TX"));
  if (page->state == 5) {
    TLOG_WARN("dongle tunnel: the dongle's TX failed", field("failure", page->failure_reason));
    co_return fail(not_accepted);
  }
  // Feeds the reported acceptance into the session, as a TX_ACCEPTED event would on a plain
  // session.
  if (page->accepted_valid)
    session.accept_receipt(page->last_accepted_child, page->child_grant, page->state == 4, page->revision);
  // The session's own state decides, not the page alone, so a TX_ACCEPTED that arrived during the
  // request also counts as success.
  if (!session.transmit_busy()) co_return expected<void, TransportError>{};
  co_return fail(not_accepted);
}

boost::asio::awaitable<expected<void, TransportError>> TunnelLink::close() {
  std::shared_ptr<DongleTunnel> tunnel;
  {
    std::lock_guard lock(tunnel_lock_);
    // Taking the handle out under the lock makes a second close() return success at once, and the
    // lock is not held across the awaits below.
    tunnel = std::move(tunnel_);
    tunnel_.reset();
  }
  if (!tunnel) co_return expected<void, TransportError>{};
  // The CLOSE outcome is not checked: the local session ends and is released either way.
  co_await send_close(tunnel, session_->pair());
  session_->close();
  tunnel->release_session(session_);
  // The channel stays open while another link or the registry's lease uses it. Other
  // holders (a heartbeat's or the watcher's request in flight) do not keep it: their
  // requests fail, and the headset's route is released before the close returns, so
  // that nothing counts the headset as connected once its session has ended. The stream
  // handle and the registry hold weak handles only.
  const bool last_user = tunnel->drop_user();
  if (last_user || tunnel.use_count() == 1) {
    co_await shut_down_tunnel(std::move(tunnel));
  }
  co_return expected<void, TransportError>{};
}

}  // namespace tamri::dongle::tunnel
