// The tunnel channel: its pump and reader, the CTRL request/reply exchange, closing, and
// the status pages. (Its sessions' state is in session.cpp, the dispatch of what the
// reader takes in dispatch.cpp.)
#include <sys/random.h>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/expected.h"
#include "dongle/tunnel/tunnel.h"
#include "logging/log.h"
#include "protocol/headset_model.h"
#include "runtime/timer.h"

namespace tamri::dongle::tunnel {

namespace {
// Runs one channel to a dongle over a link pump: frames leave through the pump, and a reader
// coroutine checks incoming reports and hands them to the dispatcher. A CTRL request registers a
// one-shot sender under its id, writes its frame and waits until answer_reply finds that sender by
// the frame's counter; the status pages are built on this exchange. Reading the core page stores
// the boot nonce that ctrl_header_pair needs while no session is open. Closing wakes the waiters
// with an error, but stopping the pump and releasing the route is a separate step, taken by
// shut_down_tunnel or the destructor.
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::tunnel";
using logging::display;
using logging::field;
constexpr std::string_view kControlUnavailable = "dongle_control_unavailable";

// Pads to two hex digits, so status 4 reads "0x04" and 16 reads "0x10".
std::string hex_status(std::uint8_t status) { return fmt::format("0x{:02x}", status); }
}  // namespace

std::string tunnel_error_text(std::string_view message) { return std::string(message); }
// The shared answer for a channel that is closed, has lost its pump or has no boot nonce yet, so
// callers see one kind of error for all three.
TransportError tunnel_closed_error() { return TransportError::disconnected("dongle tunnel closed"); }

// Supplies the owner id of a channel and the nonces of status requests. Zero is drawn again, so
// callers can rely on a nonzero value.
std::uint64_t random_nonzero_u64() {
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
      // getrandom may deliver fewer bytes than asked for, so each round goes on behind the bytes
      // already there.
      const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::uint64_t value = 0;
    // With six zero bytes followed by 0x01 and 0x02 the value becomes 0x0102, which is 258.
    for (auto b : bytes) value = (value << 8) | b;  // most significant first
    if (value != 0) return value;
  }
}

// ---- the channel ----

DongleTunnel::DongleTunnel(runtime::Executor ex, TunnelOptions opts, std::shared_ptr<dongle_hid::LinkPump> p,
                           std::unique_ptr<RoutedLink> r, std::uint64_t o)
    : executor(std::move(ex)), options(opts), owner(o), pump_(std::move(p)), route_(std::move(r)) {}

// A channel dropped without shut_down_tunnel still has its pump here. A destructor cannot await,
// so the stop is spawned with shared ownership of both the pump and its route; after
// shut_down_tunnel there is no pump left and nothing happens.
DongleTunnel::~DongleTunnel() {
  auto pump_and_route = take_pump();
  auto taken = std::move(pump_and_route.first);
  if (!taken) return;
  if (runtime::Runtime::current() != nullptr) {
    // The route goes with the pump, after its thread has ended.
    auto routed = std::shared_ptr<RoutedLink>(std::move(pump_and_route.second));
    // routed is captured just to be kept: the task does not use it, but the route must outlive the
    // pump that works on its link.
    runtime::spawn(executor, [taken, routed]() -> boost::asio::awaitable<void> { co_await stop_link_pump(taken); });
  }
  // Otherwise the pump's own release stops and joins its thread here.
}

// Hands out the current id and stores its successor without a lock. After 0xFFFFFFFF comes 1, so
// zero is not used as an id.
std::uint32_t RequestIds::take() {
  std::uint32_t current = next_.load();
  for (;;) {
    const std::uint32_t next = current == 0xFFFFFFFFU ? 1 : current + 1;
    // A failed exchange reloads current with the value another caller stored, and the loop then
    // works out the successor afresh.
    if (next_.compare_exchange_weak(current, next)) return current == 0 ? 1 : current;
  }
}

// The exchange lets one caller through; later calls return at once. The pump keeps running, so
// whoever closes a channel for good also has to take and stop it, as shut_down_tunnel does.
void DongleTunnel::close() {
  if (closed_.exchange(true)) return;
  std::shared_ptr<TunnelSessionState> current;
  {
    std::lock_guard lock(current_lock_);
    // Taken out under the lock but closed after it, so the session's close does not run while
    // current_lock_ is held.
    current = std::move(current_);
    current_.reset();
  }
  if (current) current->close();
  std::unordered_map<std::uint32_t, runtime::OneShotSender<dp::TunnelFrame>> replies;
  std::unordered_map<std::uint32_t, runtime::OneShotSender<dp::ControlComplete>> completions;
  {
    std::lock_guard lock(waiters_lock_);
    // Swapping empties the maps under the lock and leaves the senders to be destroyed outside it.
    // A dropped sender ends its receiver's wait with an error other than a timeout, which
    // send_ctrl_request reports as a closed tunnel.
    replies.swap(replies_);
    completions.swap(completions_);
  }
  replies.clear();
  completions.clear();
  drop_open_waiter();
}

// Returns a shared copy so that the write itself runs without pump_lock_. A holder keeps the pump
// alive even after take_pump, so callers let go of it as soon as their write is done.
expected<std::shared_ptr<dongle_hid::LinkPump>, TransportError> DongleTunnel::pump() const {
  std::lock_guard lock(pump_lock_);
  if (!pump_) return unexpected(tunnel_closed_error());
  return pump_;
}

// Moves the pump out once; a second caller gets two empty pointers. The route leaves together with
// the pump, so one caller becomes responsible for releasing both in the right order.
std::pair<std::shared_ptr<dongle_hid::LinkPump>, std::unique_ptr<RoutedLink>> DongleTunnel::take_pump() {
  std::lock_guard lock(pump_lock_);
  auto pump = std::move(pump_);
  pump_.reset();
  std::unique_ptr<RoutedLink> route;
  if (pump) route = std::move(route_);
  return {std::move(pump), std::move(route)};
}

// Must run before the request is written, otherwise a quick reply finds no entry and is dropped. A
// second registration under the same id replaces the first sender.
DongleTunnel::Waiting DongleTunnel::await_reply(std::uint32_t id, runtime::OneShotSender<dp::TunnelFrame> reply) {
  {
    std::lock_guard lock(waiters_lock_);
    replies_.insert_or_assign(id, std::move(reply));
  }
  // The flag tells the two maps apart, as in forget_waiter: false for a reply, true for a
  // completion.
  return Waiting(*this, id, false);
}

// A request can wait here and in await_reply under the same id, because replies and completions
// live in separate maps.
DongleTunnel::Waiting DongleTunnel::await_completion(std::uint32_t id, runtime::OneShotSender<dp::ControlComplete> done) {
  {
    std::lock_guard lock(waiters_lock_);
    completions_.insert_or_assign(id, std::move(done));
  }
  return Waiting(*this, id, true);
}

void DongleTunnel::forget_waiter(std::uint32_t id, bool completion) {
  std::lock_guard lock(waiters_lock_);
  if (completion)
    completions_.erase(id);
  else
    replies_.erase(id);
}

// The entry is removed before sending, so the first frame with a given counter wins. Later ones,
// and replies to requests nobody waits for such as the one from send_close, are ignored.
void DongleTunnel::answer_reply(dp::TunnelFrame frame) {
  std::lock_guard lock(waiters_lock_);
  auto it = replies_.find(frame.counter);
  if (it == replies_.end()) return;
  auto sender = std::move(it->second);
  replies_.erase(it);
  (void)sender.send(std::move(frame));
}

// Matches on the request id inside the completion, not on a frame counter as answer_reply does.
void DongleTunnel::answer_completion(const dp::ControlComplete& complete) {
  std::lock_guard lock(waiters_lock_);
  auto it = completions_.find(complete.request_id);
  if (it == completions_.end()) return;
  auto sender = std::move(it->second);
  completions_.erase(it);
  (void)sender.send(complete);
}

// There is one slot, so a new waiter displaces an earlier one that has not been answered.
void DongleTunnel::await_link_up(OpenWaiter waiter) {
  std::lock_guard lock(open_lock_);
  open_waiter_ = std::move(waiter);
}

void DongleTunnel::drop_open_waiter() {
  // Declared outside the locked block so that the waiter, with its session and sender, is
  // destroyed after open_lock_ is free.
  std::optional<OpenWaiter> waiter;
  {
    std::lock_guard lock(open_lock_);
    waiter = std::move(open_waiter_);
    open_waiter_.reset();
  }
}

bool DongleTunnel::awaits_link_up() const {
  std::lock_guard lock(open_lock_);
  return open_waiter_.has_value();
}

// Accepts a link-up just when it names the awaited open request and this channel's owner id;
// anything else leaves the waiter in place. The locks nest as open_lock_, then current_lock_, and
// new code has to keep that order.
void DongleTunnel::deliver_link_up(const dp::LinkUp& link_up, BootPair pair) {
  std::lock_guard lock(open_lock_);
  if (!open_waiter_ || open_waiter_->expected != link_up.open_request_id || link_up.owner != owner) return;
  auto waiter = std::move(*open_waiter_);
  open_waiter_.reset();
  // A link-up for another pair is still delivered, so the opener can judge it, but its session
  // does not become current.
  if (waiter.session->pair() == pair) {
    std::lock_guard current(current_lock_);
    // Set before the reply goes out, so the opener finds its session in place when it resumes.
    current_ = waiter.session;
  }
  (void)waiter.reply.send(LinkUpDelivery{link_up, pair});
}

std::shared_ptr<TunnelSessionState> DongleTunnel::current_session() const {
  std::lock_guard lock(current_lock_);
  if (!current_ || current_->is_closed()) return nullptr;
  return current_;
}

// Unlike current_session, this also returns a session that is already closed, as long as the pair
// matches.
std::shared_ptr<TunnelSessionState> DongleTunnel::session_with(BootPair pair) const {
  std::lock_guard lock(current_lock_);
  if (!current_ || current_->pair() != pair) return nullptr;
  return current_;
}

// Compares first, so releasing an old session cannot remove a newer one that has taken its place.
void DongleTunnel::release_session(const std::shared_ptr<TunnelSessionState>& session) {
  std::lock_guard lock(current_lock_);
  if (current_ == session) current_.reset();
}

std::shared_ptr<TunnelSessionState> DongleTunnel::take_session_with(BootPair pair) {
  std::lock_guard lock(current_lock_);
  if (!current_ || current_->pair() != pair) return nullptr;
  auto taken = std::move(current_);
  current_.reset();
  return taken;
}

void DongleTunnel::record_core(std::uint64_t boot_nonce, std::uint16_t capabilities) {
  {
    std::lock_guard lock(nonce_lock_);
    boot_nonce_ = boot_nonce;
  }
  capabilities_.store(capabilities);
}

// A live session supplies the whole pair. Without one the last recorded boot nonce is used with
// session 0, which lets lease requests go out between sessions; before any core status has been
// read this fails.
expected<BootPair, TransportError> DongleTunnel::ctrl_header_pair() const {
  if (auto session = current_session()) return session->pair();
  std::lock_guard lock(nonce_lock_);
  if (boot_nonce_) return BootPair{*boot_nonce_, 0};
  return unexpected(tunnel_closed_error());
}

void DongleTunnel::record_peer(const dongle_protocol::DongleId& peer) {
  std::lock_guard lock(peer_lock_);
  last_opened_ = peer;
}

std::optional<dongle_protocol::DongleId> DongleTunnel::last_peer() const {
  std::lock_guard lock(peer_lock_);
  return last_opened_;
}

void DongleTunnel::cache_target(CachedTarget target) {
  std::lock_guard lock(target_lock_);
  target_ = std::move(target);
}

std::optional<CachedTarget> DongleTunnel::cached_target() const {
  std::lock_guard lock(target_lock_);
  return target_;
}

namespace {

// Holds the channel weakly while it waits, so a waiting reader does not keep an abandoned channel
// alive. The strong reference lasts for one report.
boost::asio::awaitable<void> tunnel_reader(std::weak_ptr<DongleTunnel> weak, runtime::Receiver<dongle_hid::PumpItem> reports) {
  for (;;) {
    auto item = co_await reports.recv();
    auto tunnel = weak.lock();
    if (!tunnel) co_return;
    // An empty item means the pump's queue has ended, and an item holding an error means the link
    // failed. Both close the channel, so its waiters do not have to sit out their timeouts.
    if (!item) {
      tunnel->close();
      co_return;
    }
    if (!*item) {
      TLOG_INFO("dongle tunnel: USB link ended", display("error", dongle_hid::link_error_debug(item->error())));
      tunnel->close();
      co_return;
    }
    auto frame = dp::check_tunnel_frame(dp::TunnelDirection::Dongle, **item);
    if (!frame) {
      TLOG_WARN("dongle tunnel: rejected report", field("error", dp::to_string(frame.error())));
      // One malformed report is skipped; the link itself is still usable.
      continue;
    }
    dispatch_tunnel_frame(*tunnel, std::move(*frame));
  }
}

}  // namespace

expected<std::shared_ptr<DongleTunnel>, TransportError> start_tunnel_link(runtime::Executor executor,
                                                                          std::unique_ptr<RoutedLink> route,
                                                                          TunnelOptions options) {
  // The link moves into the pump, while the route object that supplied it stays with the channel
  // until the pump has ended.
  auto pump = dongle_hid::spawn_link_pump(std::move(route->link()), "tunnel");
  if (!pump) return unexpected(TransportError::transport(pump.error().message()));
  // The report queue goes to the reader and has to be taken out before the rest of the pump moves
  // into shared ownership.
  auto reports = std::move(pump->reports);
  auto shared = std::make_shared<dongle_hid::LinkPump>(std::move(*pump));
  auto tunnel = std::make_shared<DongleTunnel>(executor, options, std::move(shared), std::move(route),
                                               random_nonzero_u64());
  runtime::spawn(executor, tunnel_reader(tunnel, std::move(reports)));
  return tunnel;
}

boost::asio::awaitable<void> stop_link_pump(std::shared_ptr<dongle_hid::LinkPump> pump) {
  if (!pump) co_return;
  try {
    co_await dongle_hid::stop_link_pump(*pump);
  } catch (const std::exception&) {
    // A failed blocking task changes nothing: the release below still joins.
  }
}

// Closes first, so that waiters fail at once instead of waiting for the pump's thread to stop. A
// repeated call finds no pump and has nothing left to do.
boost::asio::awaitable<void> shut_down_tunnel(std::shared_ptr<DongleTunnel> tunnel) {
  if (!tunnel) co_return;
  tunnel->close();
  auto taken = tunnel->take_pump();
  if (taken.first) {
    co_await stop_link_pump(std::move(taken.first));
  }
  // The collection is closed with the pump; the route goes now, also while other holders
  // keep the channel's record.
  taken.second.reset();
}

// Needs the exact prefix "dongle:", 7 characters, followed by something parse_bt_address accepts;
// otherwise the result is empty.
std::optional<dongle_protocol::DongleId> parse_dongle_device_id(std::string_view device_id) {
  constexpr std::string_view kPrefix = "dongle:";
  if (device_id.size() < kPrefix.size() || device_id.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto bytes = protocol::parse_bt_address(device_id.substr(kPrefix.size()));
  if (!bytes) return std::nullopt;
  return dongle_protocol::DongleId{*bytes};
}

boost::asio::awaitable<expected<dp::TunnelFrame, TransportError>> ctrl_request(std::shared_ptr<DongleTunnel> tunnel,
                                                                               Bytes payload, BootPair pair) {
  // Taken in its own statement because the next one moves tunnel, and the order in which arguments
  // are evaluated is not fixed.
  const auto id = tunnel->take_request_id();
  co_return co_await send_ctrl_request(std::move(tunnel), id, std::move(payload), pair);
}

// Takes the id from the caller, so that begin_upgrade_lease can register a completion under the
// same id before the request goes out.
boost::asio::awaitable<expected<dp::TunnelFrame, TransportError>> send_ctrl_request(
    std::shared_ptr<DongleTunnel> tunnel, std::uint32_t request_id, Bytes payload, BootPair pair) {
  if (tunnel->is_closed()) co_return unexpected(tunnel_closed_error());
  auto pump = TAMRI_CO_TRY(tunnel->pump());
  auto reply_channel = runtime::oneshot<dp::TunnelFrame>();
  auto waiting = tunnel->await_reply(request_id, std::move(reply_channel.first));
  auto report = dp::encode_ctrl_frame(request_id, pair.nonce, pair.session, payload);
  if (!report) co_return unexpected(TransportError::send_failed(tunnel_error_text(dp::to_string(report.error()))));
  auto written = co_await dongle_hid::pump_write(*pump, to_report(*report));
  // Let go before the wait, so a request waiting for its reply does not keep the pump alive during
  // a shutdown.
  pump.reset();
  if (!written)
    co_return unexpected(TransportError::send_failed("dongle tunnel: " + dongle_hid::link_error_debug(written.error())));
  // The reply time starts after the write has finished, so a slow write does not use it up.
  auto reply = co_await reply_channel.second.recv_until(Clock::now() + tunnel->options.ctrl_reply);
  if (reply) co_return std::move(*reply);
  if (reply.error() == runtime::RecvError::TimedOut)
    co_return unexpected(TransportError::send_failed("dongle tunnel: no CTRL reply"));
  co_return unexpected(tunnel_closed_error());
}

// Best effort: no reply is awaited, failures are swallowed, and the write is bounded by
// close_write so that closing cannot hang on a stuck link.
boost::asio::awaitable<void> send_close(std::shared_ptr<DongleTunnel> tunnel, BootPair pair) {
  auto pump = tunnel->pump();
  if (!pump) co_return;
  const auto id = tunnel->take_request_id();
  const auto payload = dp::encode_session_request(dp::ctrl_op::close, tunnel->owner);
  auto report = dp::encode_ctrl_frame(id, pair.nonce, pair.session, payload);
  if (!report) co_return;
  (void)co_await runtime::timeout(tunnel->options.close_write, dongle_hid::pump_write(**pump, to_report(*report)));
}

// Queues every frame before awaiting the first answer, so the frames do not wait for each other's
// completion. An error does not mean that nothing was sent, as frames queued earlier are not
// withdrawn. children is a reference that is read once the coroutine starts, so the caller must
// keep it alive until then.
boost::asio::awaitable<expected<void, TransportError>> write_frames(std::shared_ptr<dongle_hid::LinkPump> pump,
                                                                    const std::vector<dp::TunnelFrame>& children) {
  std::vector<runtime::OneShotReceiver<expected<void, dongle_hid::LinkError>>> answers;
  answers.reserve(children.size());
  bool queued = true;
  for (const auto& child : children) {
    auto report = dp::encode_tunnel_frame(dp::TunnelDirection::Host, child);
    if (!report) co_return unexpected(TransportError::send_failed(tunnel_error_text(dp::to_string(report.error()))));
    auto answer = runtime::oneshot<expected<void, dongle_hid::LinkError>>();
    if (!pump->requests.try_send(dongle_hid::WriteRequest{to_report(*report), std::move(answer.first)})) {
      queued = false;
      break;
    }
    answers.push_back(std::move(answer.second));
  }
  pump.reset();
  if (!queued) co_return unexpected(TransportError::send_failed("dongle tunnel: Disconnected"));
  for (auto& answer : answers) {
    auto written = co_await answer.recv();
    if (!written) co_return unexpected(TransportError::send_failed("dongle tunnel: Disconnected"));
    if (!*written)
      co_return unexpected(TransportError::send_failed("dongle tunnel: " + dongle_hid::link_error_debug(written->error())));
  }
  co_return expected<void, TransportError>{};
}

// Subscribes before the first check, so a change between the check and the wait is not missed. An
// idle session counts as settled even when it is closed, because transmit_busy is asked first.
boost::asio::awaitable<expected<void, TransportError>> wait_tx_settled(std::shared_ptr<TunnelSessionState> session) {
  auto rx = session->subscribe();
  for (;;) {
    if (!session->transmit_busy()) co_return expected<void, TransportError>{};
    if (session->is_closed()) co_return unexpected(tunnel_closed_error());
    auto changed = co_await rx.changed();
    if (!changed) co_return unexpected(tunnel_closed_error());
  }
}

// ---- status pages ----

boost::asio::awaitable<expected<CoreStatus, TransportError>> read_core_status(std::shared_ptr<DongleTunnel> tunnel) {
  // A fresh nonce ties the answer to this request; a reply that echoes another nonce or page is
  // rejected.
  const auto nonce = random_nonzero_u64();
  const auto request = dp::encode_status_request(nonce, dp::status_page::core, 0);
  auto reply = TAMRI_CO_TRY(co_await ctrl_request(tunnel, Bytes(request.begin(), request.end()), BootPair()));
  auto header = dp::parse_status_reply_header(reply.payload);
  if (!header || header->nonce != nonce || header->page != dp::status_page::core)
    co_return unexpected(TransportError::connect_failed("dongle tunnel: bad STATUS CORE reply"));
  if (header->status != 0)
    co_return unexpected(TransportError::connect_failed("dongle tunnel: STATUS refused (" + hex_status(header->status) + ")"));
  auto page = dp::parse_core_status(reply.payload);
  if (!page) co_return unexpected(TransportError::connect_failed("dongle tunnel: short STATUS CORE"));
  if (reply.boot_nonce == 0) co_return unexpected(TransportError::connect_failed("dongle tunnel: no boot nonce"));
  // The boot nonce comes from the frame, not from the page, and is stored after all the checks, so
  // a bad reply leaves the earlier one in place.
  tunnel->record_core(reply.boot_nonce, page->capabilities);
  co_return CoreStatus{*page, reply.boot_nonce};
}

boost::asio::awaitable<expected<dp::LeaseStatus, TransportError>> read_lease_status(
    std::shared_ptr<DongleTunnel> tunnel, BootPair pair) {
  const auto nonce = random_nonzero_u64();
  const auto request = dp::encode_status_request(nonce, dp::status_page::lease, 0);
  auto reply = TAMRI_CO_TRY(co_await ctrl_request(tunnel, Bytes(request.begin(), request.end()), pair));
  // One error serves a malformed header, a refused status and a short page; callers cannot tell
  // them apart.
  const auto bad = TransportError::send_failed("dongle tunnel: bad STATUS LEASE");
  auto header = dp::parse_status_reply_header(reply.payload);
  if (!header || header->nonce != nonce || header->page != dp::status_page::lease || header->status != 0)
    co_return unexpected(bad);
  auto page = dp::parse_lease_status(reply.payload);
  if (!page) co_return unexpected(bad);
  co_return *page;
}

namespace {
// Reads the core page first because its capabilities decide whether a target page may be asked
// for. page_invalid may be null; it is set on a parse failure and not cleared otherwise, so the
// caller initialises it to false.
boost::asio::awaitable<expected<DongleStatus, TransportError>> read_core_and_target(std::shared_ptr<DongleTunnel> tunnel,
                                                                                    bool* page_invalid) {
  auto core = TAMRI_CO_TRY(co_await read_core_status(tunnel));
  DongleStatus status{core, std::nullopt};
  // A dongle without the page is a success with an empty target, not an error.
  if ((core.page.capabilities & dp::core_capability::target_page) == 0) co_return status;
  const auto nonce = random_nonzero_u64();
  const auto request = dp::encode_status_request(nonce, dp::status_page::target, 0);
  auto reply = TAMRI_CO_TRY(co_await ctrl_request(tunnel, Bytes(request.begin(), request.end()), BootPair()));
  auto header = dp::parse_status_reply_header(reply.payload);
  if (!header || header->nonce != nonce || header->page != dp::status_page::target)
    co_return unexpected(TransportError::connect_failed("dongle tunnel: bad STATUS TARGET reply"));
  if (header->status != 0)
    co_return unexpected(TransportError::refused(
        {kControlUnavailable, "STATUS TARGET refused (" + hex_status(header->status) + ")"}));
  auto page = dp::parse_target_page(reply.payload);
  if (!page) {
    if (page_invalid) *page_invalid = true;
    TLOG_WARN("dongle tunnel: target page refused", display("error", dp::to_string(page.error())));
    co_return unexpected(
        TransportError::refused({kControlUnavailable, "target page: " + std::string(dp::to_string(page.error()))}));
  }
  status.target = TargetView{*page, core.page.capabilities};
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
  auto reply = TAMRI_CO_TRY(co_await ctrl_request(tunnel, Bytes(request.begin(), request.end()), session->pair()));
  auto header = dp::parse_status_reply_header(reply.payload);
  if (!header || header->nonce != nonce || header->page != dp::status_page::tx)
    co_return unexpected(TransportError::send_failed("dongle tunnel: bad STATUS TX reply"));
  if (header->status != 0)
    co_return unexpected(TransportError::send_failed("dongle tunnel: STATUS TX refused (" + hex_status(header->status) + ")"));
  auto page = dp::parse_tx_status(reply.payload);
  if (!page) co_return unexpected(TransportError::send_failed("dongle tunnel: short STATUS TX"));
  // State 5 becomes an error even though the page was read correctly, so a caller that gets a page
  // knows the transmission has not failed.
  if (page->state == 5)
    co_return unexpected(
        TransportError::send_failed(fmt::format("dongle tunnel: the dongle's TX failed ({})", page->failure_reason)));
  co_return *page;
}

}  // namespace tamri::dongle::tunnel
