// The dongle tunnel: one channel per dongle over its tunnel collection (output report
// 0x23, input report 0x24), which carries CTRL requests and replies, the headset's bytes
// as DATA and the dongle's events; the status pages; the headset sessions opened on it
// with their heartbeat; the session's link (`TunnelLink`, a HeadsetLink) with its send
// path and receipts; the headset-upgrade lease; the per-dongle registry; and the
// connector through which a "dongle:" session opens and reopens its link.
//
// The order in which its locks may be held together is written once, at DongleTunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "dongle-hid/pump.h"
#include "dongle-protocol/dongle_id.h"
#include "dongle-protocol/tunnel2.h"
#include "dongle/tunnel/session.h"
#include "dongle/tunnels.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "session/client.h"
#include "transport/headset_link.h"
#include "transport/transport_error.h"

namespace tamri::dongle::tunnel {

// A tunnel report as the HID report that carries it.
inline dongle_hid::Report to_report(const dp::TunnelReport& report) { return {report.begin(), report.end()}; }

class StreamSupport;

// Every wait of the tunnel, the defaults the product's; and the stream mode it offers.
struct TunnelOptions {
  Duration ctrl_reply = std::chrono::seconds(1);
  Duration close_write = std::chrono::milliseconds(500);
  Duration link_up = std::chrono::seconds(10);
  Duration heartbeat = std::chrono::seconds(5);
  Duration plain_receipt = std::chrono::milliseconds(4500);
  Duration begin_completion = std::chrono::seconds(20);
  Duration cancel_drain = std::chrono::seconds(5);
  Duration status_wait = std::chrono::seconds(1);
  // A stream parent's deadline is the dongle's own deadline plus this.
  Duration deadline_margin = std::chrono::seconds(3);
  std::size_t data_queue = 1598;
  // The batched stream mode for headset firmware images, built on the tunnel and given by
  // whoever starts it (see StreamSupport); none: every session stays plain.
  std::shared_ptr<const StreamSupport> stream_support;
};

// The text a tunnel error carries (an owned copy).
std::string tunnel_error_text(std::string_view message);
TransportError tunnel_closed_error();
// A random non-zero 64-bit value from the system's random source.
std::uint64_t random_nonzero_u64();

struct TargetView {
  dp::TargetPage page;
  std::uint16_t capabilities = 0;  // the CORE page's, read just before
};
struct CoreStatus {
  dp::CorePage page;
  std::uint64_t boot_nonce = 0;
};
// CORE, and TARGET when the dongle offers the page (none: not offered).
struct DongleStatus {
  CoreStatus core;
  std::optional<TargetView> target;
};
struct NotOffered {};
using CachedTarget = std::variant<TargetView, NotOffered>;

// ---- the channel ----

// A channel's request ids: after 0xFFFFFFFF comes 1 (a reply with counter 0 fails the
// frame check, so id 0 is never used). Any thread.
class RequestIds {
 public:
  explicit RequestIds(std::uint32_t first = 1) : next_(first) {}
  std::uint32_t take();

 private:
  std::atomic<std::uint32_t> next_;
};

struct LinkUpDelivery {
  dp::LinkUp link_up;
  BootPair pair;
};

// A tunnel channel: its pump and route, the CTRL replies and completions awaited, the OPEN
// that waits for its LINK_UP, the current session, and what the status pages told (boot
// nonce, capabilities, target) and the headset last opened.
//
// Every lock of the tunnel is short, private to the object it guards, taken inside the
// operation that needs it and never held across a wait. Two are held together only in
// this order, outer first: a channel's OPEN waiter before its current session (a LINK_UP
// makes its session current); a session's stream window before its transmit state (a batch
// begins at the next child). A channel's locks are never held while a session's are taken,
// and the registry's never while a channel's are.
class DongleTunnel final : public TunnelChannel, public std::enable_shared_from_this<DongleTunnel> {
 public:
  DongleTunnel(runtime::Executor executor, TunnelOptions options, std::shared_ptr<dongle_hid::LinkPump> pump,
               std::unique_ptr<RoutedLink> route, std::uint64_t owner);
  ~DongleTunnel() override;

  const runtime::Executor executor;
  const TunnelOptions options;
  const std::uint64_t owner;

  // ---- open or closed ----
  bool is_closed() const { return closed_.load(); }
  // Marks the channel closed once: its current session closes, and every waiter goes
  // unanswered.
  void close();
  expected<std::shared_ptr<dongle_hid::LinkPump>, TransportError> pump() const;
  // The pump, and with it the route, for the shut-down; none when taken before.
  std::pair<std::shared_ptr<dongle_hid::LinkPump>, std::unique_ptr<RoutedLink>> take_pump();

  // The users that keep the channel open across a link's close: the links opened on it
  // and not yet closed, and the registry's lease slot while it holds the channel. Other
  // strong handles (a heartbeat's or the watcher's request in flight) do not: the last
  // link's close without a lease shuts the channel down and releases its route at once.
  void add_user() { ++users_; }
  // True when it was the last.
  bool drop_user() { return users_.fetch_sub(1) == 1; }
  std::uint32_t users() const { return users_.load(); }

  std::uint32_t take_request_id() { return request_ids_.take(); }

  // ---- CTRL replies and completions ----
  // A waiter for request `id`, taken out again when it goes, answered or not.
  class Waiting {
   public:
    Waiting(DongleTunnel& tunnel, std::uint32_t id, bool completion) : tunnel_(tunnel), id_(id), completion_(completion) {}
    ~Waiting() { tunnel_.forget_waiter(id_, completion_); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    DongleTunnel& tunnel_;
    std::uint32_t id_;
    bool completion_;
  };
  [[nodiscard]] Waiting await_reply(std::uint32_t id, runtime::OneShotSender<dp::TunnelFrame> reply);
  [[nodiscard]] Waiting await_completion(std::uint32_t id, runtime::OneShotSender<dp::ControlComplete> done);
  // Hands a CTRL reply or a CONTROL_COMPLETE to its waiter; nothing when none waits.
  void answer_reply(dp::TunnelFrame frame);
  void answer_completion(const dp::ControlComplete& complete);

  // ---- the OPEN waiting for its LINK_UP ----
  struct OpenWaiter {
    std::shared_ptr<TunnelSessionState> session;
    runtime::OneShotSender<LinkUpDelivery> reply;
    std::uint32_t expected = 0;
  };
  void await_link_up(OpenWaiter waiter);
  void drop_open_waiter();
  bool awaits_link_up() const;
  // A LINK_UP of ours for the waiting OPEN: its session becomes current when the pair is
  // its own, and the waiter has its answer.
  void deliver_link_up(const dp::LinkUp& link_up, BootPair pair);

  // ---- the current session ----
  // The current session while it is open.
  std::shared_ptr<TunnelSessionState> current_session() const;
  // The current session if `pair` is its own, open or not.
  std::shared_ptr<TunnelSessionState> session_with(BootPair pair) const;
  // No longer current, if it was.
  void release_session(const std::shared_ptr<TunnelSessionState>& session);
  // The current session taken away when `pair` is its own.
  std::shared_ptr<TunnelSessionState> take_session_with(BootPair pair);

  // ---- what the dongle told ----
  // STATUS CORE: the boot nonce of CTRL headers outside a session, and the capabilities.
  void record_core(std::uint64_t boot_nonce, std::uint16_t capabilities);
  std::uint16_t capabilities() const { return static_cast<std::uint16_t>(capabilities_.load()); }
  // The pair of a CTRL header: the current session's, or the boot nonce alone.
  expected<BootPair, TransportError> ctrl_header_pair() const;
  void record_peer(const dongle_protocol::DongleId& peer);
  std::optional<dongle_protocol::DongleId> last_peer() const;
  void cache_target(CachedTarget target);
  std::optional<CachedTarget> cached_target() const;

 private:
  void forget_waiter(std::uint32_t id, bool completion);

  mutable std::mutex open_lock_;
  std::optional<OpenWaiter> open_waiter_;

  mutable std::mutex target_lock_;
  std::optional<CachedTarget> target_;

  mutable std::mutex pump_lock_;
  std::shared_ptr<dongle_hid::LinkPump> pump_;
  // The opened collection as a route of the dongle, released once the pump has stopped.
  std::unique_ptr<RoutedLink> route_;

  mutable std::mutex nonce_lock_;
  std::optional<std::uint64_t> boot_nonce_;

  mutable std::mutex current_lock_;
  std::shared_ptr<TunnelSessionState> current_;

  mutable std::mutex waiters_lock_;
  std::unordered_map<std::uint32_t, runtime::OneShotSender<dp::TunnelFrame>> replies_;
  std::unordered_map<std::uint32_t, runtime::OneShotSender<dp::ControlComplete>> completions_;

  mutable std::mutex peer_lock_;
  std::optional<dongle_protocol::DongleId> last_opened_;

  std::atomic<std::uint32_t> capabilities_{0};
  RequestIds request_ids_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint32_t> users_{0};
};

// Starts the pump "dongle-tunnel" over the opened collection and the reader task.
expected<std::shared_ptr<DongleTunnel>, TransportError> start_tunnel_link(runtime::Executor executor,
                                                                          std::unique_ptr<RoutedLink> route,
                                                                          TunnelOptions options = {});
boost::asio::awaitable<void> shut_down_tunnel(std::shared_ptr<DongleTunnel> tunnel);
boost::asio::awaitable<void> stop_link_pump(std::shared_ptr<dongle_hid::LinkPump> pump);

boost::asio::awaitable<expected<dp::TunnelFrame, TransportError>> ctrl_request(std::shared_ptr<DongleTunnel> tunnel,
                                                                               Bytes payload, BootPair pair);
boost::asio::awaitable<expected<dp::TunnelFrame, TransportError>> send_ctrl_request(
    std::shared_ptr<DongleTunnel> tunnel, std::uint32_t request_id, Bytes payload, BootPair pair);
boost::asio::awaitable<void> send_close(std::shared_ptr<DongleTunnel> tunnel, BootPair pair);
// Queues every child to the pump at once, then awaits their writes in order.
boost::asio::awaitable<expected<void, TransportError>> write_frames(std::shared_ptr<dongle_hid::LinkPump> pump,
                                                                    const std::vector<dp::TunnelFrame>& children);
boost::asio::awaitable<expected<void, TransportError>> wait_tx_settled(std::shared_ptr<TunnelSessionState> session);
// "dongle:" followed by an address.
std::optional<dongle_protocol::DongleId> parse_dongle_device_id(std::string_view device_id);

// Frame dispatch (the reader's work), public for the reader and for tests.
void dispatch_tunnel_frame(DongleTunnel& tunnel, dp::TunnelFrame frame);

// ---- status pages ----

boost::asio::awaitable<expected<CoreStatus, TransportError>> read_core_status(std::shared_ptr<DongleTunnel> tunnel);
boost::asio::awaitable<expected<dp::LeaseStatus, TransportError>> read_lease_status(
    std::shared_ptr<DongleTunnel> tunnel, BootPair pair);
boost::asio::awaitable<expected<DongleStatus, TransportError>> read_target_page(std::shared_ptr<DongleTunnel> tunnel);
// The same steps as read_target_page; `page_invalid`, when given, is set when the
// dongle answered with a TARGET page that breaks the page's rules.
boost::asio::awaitable<expected<DongleStatus, TransportError>> read_dongle_status(
    std::shared_ptr<DongleTunnel> tunnel, bool* page_invalid = nullptr);
boost::asio::awaitable<expected<dp::TxStatus, TransportError>> read_tx_status(std::shared_ptr<DongleTunnel> tunnel,
                                                                              std::shared_ptr<TunnelSessionState> session);

// ---- the stream mode, as the plain tunnel holds it ----

// What a link hands its stream for one data packet, under its write lock: the channel and
// its pump, taken from the link while it is open.
struct ParentWrite {
  std::shared_ptr<DongleTunnel> tunnel;
  std::shared_ptr<dongle_hid::LinkPump> pump;
};

// One session's stream mode, held by its link: the upgrade stream, and the calls the plain
// send path makes of it.
class SessionStream : public transport::UpgradeStream {
 public:
  // Opted in: the session's upgrade data packets go the stream way.
  virtual bool streaming() const = 0;
  // The stream path of one upgrade data packet carrying `logical` image bytes.
  virtual boost::asio::awaitable<expected<void, TransportError>> send_data(ParentWrite write, Bytes pdu,
                                                                           std::uint32_t logical) = 0;
  // Before a plain write: cancels a running batch for an abort, otherwise waits for it to
  // drain; a finished batch is cleared.
  virtual boost::asio::awaitable<expected<void, TransportError>> before_plain_write(bool abort) = 0;
};

// The stream mode's side of a session's inbound frames, which the channel hands on.
class StreamReceiver {
 public:
  virtual ~StreamReceiver() = default;
  // A TX_ACCEPTED of the session (in plain mode taken as a plain receipt).
  virtual void tx_accepted(TunnelSessionState& session, const dp::TxAccepted& receipt) = 0;
  // CAPACITY and BATCH_DONE of the session (ignored in plain mode).
  virtual void stream_event(TunnelSessionState& session, const dp::TunnelFrame& frame) = 0;
};

// The stream mode a tunnel offers.
class StreamSupport {
 public:
  virtual ~StreamSupport() = default;
  // Called when the open offers stream mode (LE route and both stream capability bits);
  // the stream attaches its receiver to the session.
  virtual std::shared_ptr<SessionStream> open_session(const std::shared_ptr<DongleTunnel>& tunnel,
                                                      const std::shared_ptr<TunnelSessionState>& session,
                                                      std::uint16_t maximum_frame) const = 0;
};

// ---- the link ----

class TunnelLink final : public transport::HeadsetLink {
 public:
  TunnelLink(std::shared_ptr<DongleTunnel> tunnel, std::shared_ptr<TunnelSessionState> session,
             std::uint16_t max_frame, std::shared_ptr<SessionStream> stream);
  ~TunnelLink() override;
  TunnelLink(const TunnelLink&) = delete;
  TunnelLink& operator=(const TunnelLink&) = delete;
  boost::asio::awaitable<expected<void, TransportError>> send(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<expected<void, TransportError>> close() override;
  std::optional<std::size_t> max_payload() const override { return max_frame_; }
  std::shared_ptr<transport::UpgradeStream> upgrade_stream() const override;

  std::shared_ptr<DongleTunnel> tunnel() const;
  const std::shared_ptr<TunnelSessionState>& session() const { return session_; }

 private:
  // The channel while the link is open.
  expected<std::shared_ptr<DongleTunnel>, TransportError> open_tunnel() const;
  bool streaming() const { return stream_ && stream_->streaming(); }
  boost::asio::awaitable<expected<void, TransportError>> write_parent(Bytes pdu);
  boost::asio::awaitable<expected<void, TransportError>> write_stream_data(Bytes pdu, std::uint32_t logical);
  boost::asio::awaitable<expected<void, TransportError>> send_plain(std::shared_ptr<DongleTunnel> tunnel,
                                                                     std::shared_ptr<dongle_hid::LinkPump> pump,
                                                                     Bytes pdu);
  boost::asio::awaitable<expected<void, TransportError>> recover_receipt(std::shared_ptr<DongleTunnel> tunnel);

  std::shared_ptr<TunnelSessionState> session_;
  mutable std::mutex tunnel_lock_;
  std::shared_ptr<DongleTunnel> tunnel_;
  std::size_t max_frame_;
  runtime::Mutex<> write_lock_;
  std::shared_ptr<SessionStream> stream_;
};

// ---- open ----

struct OpenPlan {
  std::shared_ptr<DongleTunnel> tunnel;
  BootPair pair;
  dongle_protocol::DongleId peer;
  std::uint8_t route = 1;
  std::uint32_t lease_id = 0;
};

// What a failed OPEN obtained, for close_failed_open.
struct FailedOpen {
  std::optional<BootPair> granted;
};

boost::asio::awaitable<expected<transport::OpenedLink, std::pair<TransportError, FailedOpen>>> send_open(OpenPlan plan);
boost::asio::awaitable<void> close_failed_open(std::shared_ptr<DongleTunnel> tunnel, FailedOpen failed);
boost::asio::awaitable<expected<transport::OpenedLink, TransportError>> check_target_state(
    std::shared_ptr<DongleTunnel> tunnel, TargetView view, std::uint64_t boot_nonce);
boost::asio::awaitable<expected<transport::OpenedLink, TransportError>> take_open_ticket(
    std::shared_ptr<DongleTunnel> tunnel, std::uint32_t lease_id, std::optional<dongle_protocol::DongleId> peer);

boost::asio::awaitable<void> session_heartbeat_task(std::weak_ptr<DongleTunnel> tunnel,
                                                    std::weak_ptr<TunnelSessionState> session);

// ---- registry ----

struct UpgradeLease {
  std::shared_ptr<DongleTunnel> tunnel;
  std::shared_ptr<std::atomic<bool>> active;
  std::uint32_t lease_id = 0;
  std::uint8_t route = 1;
};

struct TunnelRegistryEntry {
  std::weak_ptr<DongleTunnel> tunnel;
  std::shared_ptr<runtime::Mutex<>> open_lock = std::make_shared<runtime::Mutex<>>();
  std::optional<UpgradeLease> upgrade;
};

class TunnelRegistry {
 public:
  bool dongle_registry_contains(const dongle_protocol::DongleId& id);
  // The cached target of the dongle's live tunnel; removes nothing (the name is the
  // registry's own: it takes a copy).
  std::optional<CachedTarget> dongle_registry_take(const dongle_protocol::DongleId& id);
  std::shared_ptr<runtime::Mutex<>> dongle_registry_get(const dongle_protocol::DongleId& id);
  void dongle_registry_set_tunnel(const dongle_protocol::DongleId& id, const std::shared_ptr<DongleTunnel>& tunnel);
  std::shared_ptr<DongleTunnel> dongle_registry_get_arc(const dongle_protocol::DongleId& id);

  // Lease slot operations (each one short section under the lock).
  std::optional<UpgradeLease> put_lease(const dongle_protocol::DongleId& id, UpgradeLease lease);
  std::optional<UpgradeLease> take_lease(const dongle_protocol::DongleId& id);
  // Replaces the lease only when one is held; false (nothing changed) otherwise.
  bool replace_lease(const dongle_protocol::DongleId& id, UpgradeLease lease, std::optional<UpgradeLease>& old);
  std::optional<UpgradeLease> peek_lease(const dongle_protocol::DongleId& id);

 private:
  std::mutex lock_;
  std::map<dongle_protocol::DongleId, TunnelRegistryEntry> entries_;
};

UpgradeLease make_tunnel_guard(std::uint32_t lease_id, const std::shared_ptr<DongleTunnel>& tunnel);

// What reading a dongle's target again found, and the target cached after it: the page
// just read, or (when the read failed, the page was invalid or is not offered) the one
// cached before, which may be none.
struct TargetRefresh {
  enum class Outcome : std::uint8_t {
    Read,          // CORE and TARGET read (or TARGET not offered)
    PageInvalid,   // the dongle answered with a TARGET page that breaks its rules
    NotReadAgain,  // the read failed; logged as a warning
  };
  Outcome outcome = Outcome::NotReadAgain;
  std::optional<CachedTarget> target;
};
// Reads CORE and TARGET again under the dongle's open lock; never fails. None when the
// dongle has no tunnel channel.
boost::asio::awaitable<std::optional<TargetRefresh>> refresh_dongle_target(std::shared_ptr<TunnelRegistry> registry,
                                                                           dongle_protocol::DongleId id);

// ---- upgrade lease ----

struct LeaseError {
  std::optional<TransportError> transport;  // none: refused with `status`
  std::uint8_t status = 0;
  std::string text() const;
  static LeaseError refused(std::uint8_t status) { return {std::nullopt, status}; }
  static LeaseError failed(TransportError error) { return {std::move(error), 0}; }
};

class LeaseGuard {
 public:
  LeaseGuard(std::shared_ptr<TunnelRegistry> registry, dongle_protocol::DongleId id, runtime::Executor executor);
  LeaseGuard(LeaseGuard&& other) noexcept;
  LeaseGuard& operator=(LeaseGuard&&) = delete;
  ~LeaseGuard();
  const dongle_protocol::DongleId& id() const { return id_; }
  void disarm() { disarmed_ = true; }
  const std::shared_ptr<TunnelRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<TunnelRegistry> registry_;
  dongle_protocol::DongleId id_;
  runtime::Executor executor_;
  bool disarmed_ = false;
};

boost::asio::awaitable<expected<std::uint32_t, LeaseError>> begin_upgrade_lease(std::shared_ptr<DongleTunnel> tunnel);
boost::asio::awaitable<expected<std::uint32_t, LeaseError>> take_upgrade_lease(std::shared_ptr<TunnelRegistry> registry,
                                                                               dongle_protocol::DongleId id,
                                                                               std::shared_ptr<DongleTunnel> tunnel);
boost::asio::awaitable<expected<void, LeaseError>> retake_upgrade_lease(std::shared_ptr<TunnelRegistry> registry,
                                                                        dongle_protocol::DongleId id,
                                                                        std::shared_ptr<DongleTunnel> tunnel);
boost::asio::awaitable<void> end_upgrade_lease(LeaseGuard guard);
boost::asio::awaitable<void> send_lease_end(std::shared_ptr<TunnelRegistry> registry, dongle_protocol::DongleId id);
boost::asio::awaitable<expected<std::uint8_t, TransportError>> lease_request(std::shared_ptr<DongleTunnel> tunnel,
                                                                             std::uint8_t op, std::uint32_t lease_id);

// ---- connector ----

class DongleConnector final : public session::LinkConnector {
 public:
  DongleConnector(RouteOpener opener, PeerQuery peer, std::shared_ptr<TunnelRegistry> registry,
                  TunnelOptions options = {});
  // The post-reboot flag changes nothing on a dongle route.
  boost::asio::awaitable<expected<transport::OpenedLink, TransportError>> open(std::string device_id,
                                                                               bool post_reboot) override;

 private:
  RouteOpener opener_;
  PeerQuery peer_;
  std::shared_ptr<TunnelRegistry> registry_;
  TunnelOptions options_;
};

boost::asio::awaitable<expected<transport::OpenedLink, TransportError>> open_headset_tunnel(
    RouteOpener opener, PeerQuery peer, std::shared_ptr<TunnelRegistry> registry, TunnelOptions options,
    std::string device_id);

// ---- what the dongle service sees ----

class TunnelService final : public TunnelAccess {
 public:
  TunnelService(runtime::Executor executor, TunnelOptions options = {});
  const std::shared_ptr<TunnelRegistry>& registry() const { return registry_; }
  const TunnelOptions& options() const { return options_; }

  bool dongle_registry_contains(const dongle_protocol::DongleId& id) override;
  std::optional<TargetRecord> dongle_registry_take(const dongle_protocol::DongleId& id) override;
  std::shared_ptr<runtime::Mutex<>> dongle_registry_get(const dongle_protocol::DongleId& id) override;
  std::shared_ptr<TunnelChannel> dongle_registry_get_arc(const dongle_protocol::DongleId& id) override;
  boost::asio::awaitable<std::optional<TargetRecord>> refresh_dongle_target(
      const dongle_protocol::DongleId& id) override;
  expected<std::shared_ptr<TunnelChannel>, TransportError> start_tunnel_link(std::unique_ptr<RoutedLink> link) override;
  boost::asio::awaitable<expected<TargetRecord, TransportError>> read_dongle_status(TunnelChannel& tunnel) override;
  boost::asio::awaitable<void> close_tunnel_link(std::shared_ptr<TunnelChannel> tunnel) override;
  std::shared_ptr<session::LinkConnector> connector(RouteOpener opener, PeerQuery peer) override;

 private:
  runtime::Executor executor_;
  TunnelOptions options_;
  std::shared_ptr<TunnelRegistry> registry_ = std::make_shared<TunnelRegistry>();
};

// The watcher's record of a read target.
TargetRecord target_record(const CachedTarget& target, std::uint16_t capabilities);

}  // namespace tamri::dongle::tunnel
