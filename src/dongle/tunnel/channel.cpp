// The tunnel channel: its pump and reader, the CTRL request/reply exchange, dispatching
// of DATA and events, closing, and the status pages.
#include <sys/random.h>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "dongle/tunnel/tunnel.h"
#include "logging/log.h"
#include "protocol/headset_model.h"
#include "runtime/timer.h"

namespace tamri::dongle::tunnel {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::tunnel";
using logging::display;
using logging::field;
constexpr std::string_view kControlUnavailable = "dongle_control_unavailable";

std::string hex_status(std::uint8_t status) { return fmt::format("0x{:02x}", status); }
}  // namespace

std::string tunnel_error_text(std::string_view message) { return std::string(message); }
TransportError tunnel_closed_error() { return TransportError::disconnected("dongle tunnel closed"); }

std::uint64_t random_nonzero_u64() {
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
      const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::uint64_t value = 0;
    for (auto b : bytes) value = (value << 8) | b;  // most significant first
    if (value != 0) return value;
  }
}

// ---- session state ----

TunnelSessionState::TunnelSessionState(runtime::Sender<Bytes> sender, BootPair pair)
    : data(std::move(sender)),
      boot_nonce(pair.nonce),
      session_id(pair.session),
      change_(runtime::watch<std::uint64_t>(0).first) {}

void TunnelSessionState::signal() {
  change_.send_modify([](std::uint64_t& v) { ++v; });
}

void close_session_state(TunnelSessionState& session) {
  if (session.closed.exchange(true)) return;
  std::optional<runtime::Sender<Bytes>> sender;
  {
    std::lock_guard lock(session.session_lock);
    sender = std::move(session.data);
    session.data.reset();
  }
  sender.reset();
  session.signal();
}

bool plain_tx_busy(TunnelSessionState& session) {
  std::lock_guard lock(session.tx_lock);
  return session.plain_tx && session.plain_tx->busy;
}

// ---- the channel ----

DongleTunnel::DongleTunnel(runtime::Executor ex, TunnelOptions opts, std::shared_ptr<dongle_hid::LinkPump> p,
                           std::unique_ptr<RoutedLink> r, std::uint64_t o)
    : executor(std::move(ex)), options(opts), owner(o), pump(std::move(p)), route(std::move(r)) {}

DongleTunnel::~DongleTunnel() {
  std::shared_ptr<dongle_hid::LinkPump> taken;
  {
    std::lock_guard lock(pump_lock);
    taken = std::move(pump);
  }
  if (!taken) return;
  if (runtime::Runtime::current() != nullptr) {
    // The route goes with the pump, after its thread has ended.
    auto routed = std::shared_ptr<RoutedLink>(std::move(route));
    runtime::spawn(executor, [taken, routed]() -> boost::asio::awaitable<void> { co_await stop_link_pump(taken); });
  }
  // Otherwise the pump's own release stops and joins its thread here.
}

std::uint32_t take_request_id(DongleTunnel& tunnel) {
  std::uint32_t current = tunnel.next_request_id.load();
  for (;;) {
    const std::uint32_t next = current == 0xFFFFFFFFU ? 1 : current + 1;
    if (tunnel.next_request_id.compare_exchange_weak(current, next)) return current == 0 ? 1 : current;
  }
}

namespace {

boost::asio::awaitable<void> tunnel_reader(std::weak_ptr<DongleTunnel> weak, runtime::Receiver<dongle_hid::PumpItem> reports) {
  for (;;) {
    auto item = co_await reports.recv();
    auto tunnel = weak.lock();
    if (!tunnel) co_return;
    if (!item) {
      close_tunnel_link(*tunnel);
      co_return;
    }
    if (!*item) {
      TLOG_INFO("dongle tunnel: USB link ended", display("error", dongle_hid::link_error_debug(item->error())));
      close_tunnel_link(*tunnel);
      co_return;
    }
    auto frame = dp::check_tunnel_frame(dp::TunnelDirection::Dongle, **item);
    if (!frame) {
      TLOG_WARN("dongle tunnel: rejected report", field("error", dp::to_string(frame.error())));
      continue;
    }
    dispatch_tunnel_frame(*tunnel, std::move(*frame));
  }
}

}  // namespace

expected<std::shared_ptr<DongleTunnel>, TransportError> start_tunnel_link(runtime::Executor executor,
                                                                          std::unique_ptr<RoutedLink> route,
                                                                          TunnelOptions options) {
  auto pump = dongle_hid::spawn_link_pump(std::move(route->link()), "tunnel");
  if (!pump) return unexpected(TransportError::transport(pump.error().message()));
  auto reports = std::move(pump->reports);
  auto shared = std::make_shared<dongle_hid::LinkPump>(std::move(*pump));
  auto tunnel = std::make_shared<DongleTunnel>(executor, options, std::move(shared), std::move(route),
                                               random_nonzero_u64());
  runtime::spawn(executor, tunnel_reader(tunnel, std::move(reports)));
  return tunnel;
}

void close_tunnel_link(DongleTunnel& tunnel) {
  if (tunnel.closed.exchange(true)) return;
  std::shared_ptr<TunnelSessionState> current;
  {
    std::lock_guard lock(tunnel.current_lock);
    current = std::move(tunnel.current);
    tunnel.current.reset();
  }
  if (current) close_session_state(*current);
  std::unordered_map<std::uint32_t, runtime::OneShotSender<dp::TunnelFrame>> pending;
  {
    std::lock_guard lock(tunnel.pending_lock);
    pending.swap(tunnel.pending);
  }
  pending.clear();
  std::unordered_map<std::uint32_t, runtime::OneShotSender<dp::ControlComplete>> completions;
  {
    std::lock_guard lock(tunnel.completion_lock);
    completions.swap(tunnel.completions);
  }
  completions.clear();
  std::optional<DongleTunnel::OpenWaiter> waiter;
  {
    std::lock_guard lock(tunnel.open_lock);
    waiter = std::move(tunnel.waiter);
    tunnel.waiter.reset();
  }
}

boost::asio::awaitable<void> stop_link_pump(std::shared_ptr<dongle_hid::LinkPump> pump) {
  if (!pump) co_return;
  try {
    co_await dongle_hid::stop_link_pump(*pump);
  } catch (const std::exception&) {
    // A failed blocking task changes nothing: the release below still joins.
  }
}

boost::asio::awaitable<void> shut_down_tunnel(std::shared_ptr<DongleTunnel> tunnel) {
  if (!tunnel) co_return;
  close_tunnel_link(*tunnel);
  std::shared_ptr<dongle_hid::LinkPump> pump;
  std::unique_ptr<RoutedLink> route;
  {
    std::lock_guard lock(tunnel->pump_lock);
    pump = std::move(tunnel->pump);
    tunnel->pump.reset();
    if (pump) route = std::move(tunnel->route);
  }
  if (pump) co_await stop_link_pump(std::move(pump));
  // The collection is closed with the pump; the route goes now, also while other holders
  // keep the channel's record.
  route.reset();
}

std::shared_ptr<TunnelSessionState> current_session(DongleTunnel& tunnel) {
  std::lock_guard lock(tunnel.current_lock);
  if (!tunnel.current || tunnel.current->is_closed()) return nullptr;
  return tunnel.current;
}

expected<BootPair, TransportError> ctrl_header_pair(DongleTunnel& tunnel) {
  if (auto session = current_session(tunnel)) return session->pair();
  std::lock_guard lock(tunnel.nonce_lock);
  if (tunnel.boot_nonce) return BootPair{*tunnel.boot_nonce, 0};
  return unexpected(tunnel_closed_error());
}

expected<std::shared_ptr<dongle_hid::LinkPump>, TransportError> tunnel_pump(DongleTunnel& tunnel) {
  std::lock_guard lock(tunnel.pump_lock);
  if (!tunnel.pump) return unexpected(tunnel_closed_error());
  return tunnel.pump;
}

std::optional<DongleId> parse_dongle_device_id(std::string_view device_id) {
  constexpr std::string_view kPrefix = "dongle:";
  if (device_id.size() < kPrefix.size() || device_id.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto bytes = protocol::parse_bt_address(device_id.substr(kPrefix.size()));
  if (!bytes) return std::nullopt;
  return DongleId{*bytes};
}

boost::asio::awaitable<expected<dp::TunnelFrame, TransportError>> ctrl_request(std::shared_ptr<DongleTunnel> tunnel,
                                                                               Bytes payload, BootPair pair) {
  const auto id = take_request_id(*tunnel);
  co_return co_await send_ctrl_request(std::move(tunnel), id, std::move(payload), pair);
}

boost::asio::awaitable<expected<dp::TunnelFrame, TransportError>> send_ctrl_request(
    std::shared_ptr<DongleTunnel> tunnel, std::uint32_t request_id, Bytes payload, BootPair pair) {
  if (tunnel->closed.load()) co_return unexpected(tunnel_closed_error());
  auto pump = tunnel_pump(*tunnel);
  if (!pump) co_return unexpected(pump.error());
  auto [reply_tx, reply_rx] = runtime::oneshot<dp::TunnelFrame>();
  RegisteredWaiter waiter(tunnel->pending_lock, tunnel->pending, request_id, std::move(reply_tx));
  auto report = dp::encode_ctrl_frame(request_id, pair.nonce, pair.session, payload);
  if (!report) co_return unexpected(TransportError::send_failed(tunnel_error_text(dp::to_string(report.error()))));
  auto written = co_await dongle_hid::pump_write(**pump, to_report(*report));
  pump->reset();
  if (!written)
    co_return unexpected(TransportError::send_failed("dongle tunnel: " + dongle_hid::link_error_debug(written.error())));
  auto reply = co_await reply_rx.recv_until(Clock::now() + tunnel->options.ctrl_reply);
  if (reply) co_return std::move(*reply);
  if (reply.error() == runtime::RecvError::TimedOut)
    co_return unexpected(TransportError::send_failed("dongle tunnel: no CTRL reply"));
  co_return unexpected(tunnel_closed_error());
}

boost::asio::awaitable<void> send_close(std::shared_ptr<DongleTunnel> tunnel, BootPair pair) {
  auto pump = tunnel_pump(*tunnel);
  if (!pump) co_return;
  const auto id = take_request_id(*tunnel);
  const auto payload = dp::encode_session_request(dp::ctrl_op::close, tunnel->owner);
  auto report = dp::encode_ctrl_frame(id, pair.nonce, pair.session, payload);
  if (!report) co_return;
  auto write = dongle_hid::pump_write(**pump, to_report(*report));
  (void)co_await runtime::timeout(tunnel->options.close_write, std::move(write));
}

boost::asio::awaitable<expected<void, TransportError>> wait_tx_settled(std::shared_ptr<TunnelSessionState> session) {
  auto rx = session->subscribe();
  for (;;) {
    if (!plain_tx_busy(*session)) co_return expected<void, TransportError>{};
    if (session->is_closed()) co_return unexpected(tunnel_closed_error());
    auto changed = co_await rx.changed();
    if (!changed) co_return unexpected(tunnel_closed_error());
  }
}

// ---- dispatch ----

void dispatch_tunnel_frame(DongleTunnel& tunnel, dp::TunnelFrame frame) {
  std::shared_ptr<TunnelSessionState> session;
  {
    std::lock_guard lock(tunnel.current_lock);
    session = tunnel.current;
  }
  const BootPair pair{frame.boot_nonce, frame.session_id};
  const bool ours = session && session->pair() == pair;
  switch (frame.kind) {
    case dp::tunnel_kind::ctrl: {
      std::lock_guard lock(tunnel.pending_lock);
      auto it = tunnel.pending.find(frame.counter);
      if (it == tunnel.pending.end()) return;
      auto sender = std::move(it->second);
      tunnel.pending.erase(it);
      (void)sender.send(std::move(frame));
      return;
    }
    case dp::tunnel_kind::data: {
      if (!ours) return;
      bool close = false;
      {
        std::lock_guard lock(session->session_lock);
        if (!session->data) return;
        if (frame.counter < session->next_data) return;  // a repeat
        if (frame.counter > session->next_data) {
          TLOG_WARN("dongle tunnel: DATA gap; closing", field("expected", session->next_data),
                    field("got", frame.counter));
          close = true;
        } else {
          session->next_data = frame.counter + 1;
          auto sent = session->data->try_send(std::move(frame.payload));
          if (!sent) {
            if (sent.error().full()) TLOG_WARN("dongle tunnel: the session fell behind; closing");
            close = true;
          }
        }
      }
      if (close) close_session_state(*session);
      return;
    }
    default:
      break;
  }
  if (frame.payload.empty()) return;
  switch (frame.payload[0]) {
    case dp::tunnel_event::link_up: {
      auto link_up = dp::parse_link_up(frame.payload);
      if (!link_up) {
        TLOG_WARN("dongle tunnel: short LINK_UP");
        return;
      }
      std::lock_guard lock(tunnel.open_lock);
      if (!tunnel.waiter || tunnel.waiter->expected != link_up->open_request_id || link_up->owner != tunnel.owner)
        return;
      auto waiter = std::move(*tunnel.waiter);
      tunnel.waiter.reset();
      if (waiter.session->pair() == pair) {
        std::lock_guard current(tunnel.current_lock);
        tunnel.current = waiter.session;
      }
      (void)waiter.reply.send(LinkUpDelivery{*link_up, pair});
      return;
    }
    case dp::tunnel_event::link_down: {
      if (!ours) return;
      auto down = dp::parse_link_down(frame.payload);
      if (down)
        TLOG_INFO("dongle tunnel: headset link down", field("reason", down->reason));
      else
        TLOG_INFO("dongle tunnel: headset link down", display("reason", "None"));
      close_session_state(*session);
      std::lock_guard lock(tunnel.current_lock);
      if (tunnel.current == session) tunnel.current.reset();
      return;
    }
    case dp::tunnel_event::tx_accepted: {
      if (!ours) return;
      auto receipt = dp::parse_tx_accepted(frame.payload);
      if (!receipt) {
        TLOG_WARN("dongle tunnel: short TX_ACCEPTED");
        return;
      }
      if (const auto& support = tunnel.options.stream_support)
        support->tx_accepted(*session, *receipt);
      else
        apply_tx_accepted(*session, *receipt);
      return;
    }
    case dp::tunnel_event::control_complete: {
      auto complete = dp::parse_control_complete(frame.payload);
      if (!complete) {
        TLOG_WARN("dongle tunnel: short CONTROL_COMPLETE");
        return;
      }
      if (complete->owner != tunnel.owner) return;
      std::lock_guard lock(tunnel.completion_lock);
      auto it = tunnel.completions.find(complete->request_id);
      if (it == tunnel.completions.end()) return;
      auto sender = std::move(it->second);
      tunnel.completions.erase(it);
      (void)sender.send(*complete);
      return;
    }
    case dp::tunnel_event::capacity:
    case dp::tunnel_event::batch_done:
      // Without a stream mode the session is plain, and these are ignored.
      if (ours && tunnel.options.stream_support) tunnel.options.stream_support->stream_event(*session, frame);
      return;
    default:
      return;
  }
}

// ---- status pages ----

boost::asio::awaitable<expected<CoreStatus, TransportError>> read_core_status(std::shared_ptr<DongleTunnel> tunnel) {
  const auto nonce = random_nonzero_u64();
  const auto request = dp::encode_status_request(nonce, dp::status_page::core, 0);
  auto reply = co_await ctrl_request(tunnel, Bytes(request.begin(), request.end()), BootPair{});
  if (!reply) co_return unexpected(reply.error());
  auto header = dp::parse_status_reply_header(reply->payload);
  if (!header || header->nonce != nonce || header->page != dp::status_page::core)
    co_return unexpected(TransportError::connect_failed("dongle tunnel: bad STATUS CORE reply"));
  if (header->status != 0)
    co_return unexpected(TransportError::connect_failed("dongle tunnel: STATUS refused (" + hex_status(header->status) + ")"));
  auto page = dp::parse_core_status(reply->payload);
  if (!page) co_return unexpected(TransportError::connect_failed("dongle tunnel: short STATUS CORE"));
  if (reply->boot_nonce == 0) co_return unexpected(TransportError::connect_failed("dongle tunnel: no boot nonce"));
  {
    std::lock_guard lock(tunnel->nonce_lock);
    tunnel->boot_nonce = reply->boot_nonce;
  }
  tunnel->capabilities.store(page->capabilities);
  co_return CoreStatus{*page, reply->boot_nonce};
}

boost::asio::awaitable<expected<dp::LeaseStatus, TransportError>> read_lease_status(
    std::shared_ptr<DongleTunnel> tunnel, BootPair pair) {
  const auto nonce = random_nonzero_u64();
  const auto request = dp::encode_status_request(nonce, dp::status_page::lease, 0);
  auto reply = co_await ctrl_request(tunnel, Bytes(request.begin(), request.end()), pair);
  if (!reply) co_return unexpected(reply.error());
  const auto bad = TransportError::send_failed("dongle tunnel: bad STATUS LEASE");
  auto header = dp::parse_status_reply_header(reply->payload);
  if (!header || header->nonce != nonce || header->page != dp::status_page::lease || header->status != 0)
    co_return unexpected(bad);
  auto page = dp::parse_lease_status(reply->payload);
  if (!page) co_return unexpected(bad);
  co_return *page;
}

namespace {
boost::asio::awaitable<expected<DongleStatus, TransportError>> read_core_and_target(std::shared_ptr<DongleTunnel> tunnel,
                                                                                    bool* page_invalid) {
  auto core = co_await read_core_status(tunnel);
  if (!core) co_return unexpected(core.error());
  DongleStatus status{*core, std::nullopt};
  if ((core->page.capabilities & 0x0008) == 0) co_return status;
  const auto nonce = random_nonzero_u64();
  const auto request = dp::encode_status_request(nonce, dp::status_page::target, 0);
  auto reply = co_await ctrl_request(tunnel, Bytes(request.begin(), request.end()), BootPair{});
  if (!reply) co_return unexpected(reply.error());
  auto header = dp::parse_status_reply_header(reply->payload);
  if (!header || header->nonce != nonce || header->page != dp::status_page::target)
    co_return unexpected(TransportError::connect_failed("dongle tunnel: bad STATUS TARGET reply"));
  if (header->status != 0)
    co_return unexpected(TransportError::refused(
        {kControlUnavailable, "STATUS TARGET refused (" + hex_status(header->status) + ")"}));
  auto page = dp::parse_target_page(reply->payload);
  if (!page) {
    if (page_invalid) *page_invalid = true;
    TLOG_WARN("dongle tunnel: target page refused", display("error", dp::to_string(page.error())));
    co_return unexpected(
        TransportError::refused({kControlUnavailable, "target page: " + std::string(dp::to_string(page.error()))}));
  }
  status.target = TargetView{*page, core->page.capabilities};
  co_return status;
}
}  // namespace

boost::asio::awaitable<expected<DongleStatus, TransportError>> read_target_page(std::shared_ptr<DongleTunnel> tunnel) {
  co_return co_await read_core_and_target(std::move(tunnel), nullptr);
}

boost::asio::awaitable<expected<DongleStatus, TransportError>> read_dongle_status(std::shared_ptr<DongleTunnel> tunnel,
                                                                                  bool* page_invalid) {
  co_return co_await read_core_and_target(std::move(tunnel), page_invalid);
}

boost::asio::awaitable<expected<dp::TxStatus, TransportError>> read_tx_status(std::shared_ptr<DongleTunnel> tunnel,
                                                                              std::shared_ptr<TunnelSessionState> session) {
  const auto nonce = random_nonzero_u64();
  const auto request = dp::encode_status_request(nonce, dp::status_page::tx, session->session_id);
  auto reply = co_await ctrl_request(tunnel, Bytes(request.begin(), request.end()), session->pair());
  if (!reply) co_return unexpected(reply.error());
  auto header = dp::parse_status_reply_header(reply->payload);
  if (!header || header->nonce != nonce || header->page != dp::status_page::tx)
    co_return unexpected(TransportError::send_failed("dongle tunnel: bad STATUS TX reply"));
  if (header->status != 0)
    co_return unexpected(TransportError::send_failed("dongle tunnel: STATUS TX refused (" + hex_status(header->status) + ")"));
  auto page = dp::parse_tx_status(reply->payload);
  if (!page) co_return unexpected(TransportError::send_failed("dongle tunnel: short STATUS TX"));
  if (page->state == 5)
    co_return unexpected(
        TransportError::send_failed(fmt::format("dongle tunnel: the dongle's TX failed ({})", page->failure_reason)));
  co_return *page;
}

}  // namespace tamri::dongle::tunnel
