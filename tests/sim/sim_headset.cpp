// The simulated headset.
#include "sim/sim_headset.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "runtime/task.h"
#include "runtime/timer.h"

namespace tamri::sim {

using Clock = std::chrono::steady_clock;
using boost::asio::awaitable;
namespace asio = boost::asio;

// Adds the vendor 0x001D to a word. The legacy reply must not be built with it, as it carries
// 0x000A.
protocol::GaiaPacket gaia(std::uint16_t word, Bytes payload) {
  return protocol::GaiaPacket{0x001D, word, std::move(payload)};
}

namespace {

Bytes frame_of(const protocol::GaiaPacket& packet) { return encode_gaia_frame(packet); }

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Does not return by itself: whoever awaits it stays suspended until its task is cancelled or
// destroyed.
awaitable<void> sleep_forever() {
  for (;;) co_await runtime::sleep_for(std::chrono::hours(1));
}

}  // namespace

// The headset's half of one connection. The two callbacks hide whether a channel or a socket lies
// behind it, so the rest of the headset treats both alike. Receiver and page counter belong to the
// connection, so half a frame left by one link cannot run into the first frame of the next.
struct SimHeadset::LinkEnd {
  struct OutItem {
    Clock::time_point at;
    Bytes bytes;
  };
  std::function<awaitable<bool>(Bytes)> deliver;  // false once the session side is gone
  std::function<void()> drop;                     // the headset ends the connection
  std::optional<runtime::Sender<OutItem>> outbox;
  runtime::TaskHandle<void> outbox_task;
  GaiaReceiver rx;
  // Atomic because run_outbox and the link's destructor read it without holding the headset's
  // mutex_.
  std::atomic<bool> closed{false};
  bool is_closed() const { return closed.load(); }
  // Index of the next supported-features page: 0x0001 sets it back to 0, and each page sent moves
  // it on by one.
  std::size_t next_page = 0;
};

// ---- the in-memory link ------------------------------------------------------------

class MemoryLink final : public transport::HeadsetLink {
 public:
  // The session may keep the link longer than the headset lives, so the headset is held weakly;
  // the end is shared and can still be dropped afterwards.
  MemoryLink(std::weak_ptr<SimHeadset> sim, std::shared_ptr<SimHeadset::LinkEnd> end)
      : sim_(std::move(sim)), end_(std::move(end)) {}
  // Like a socket, the connection ends with the last holder of the link.
  ~MemoryLink() override {
    if (!end_->closed && end_->drop) end_->drop();
  }

  // Waits while the headset's reads are stalled, then hands the bytes over directly. The headset
  // handles them within that call, so the replies are already queued when send returns.
  awaitable<tamri::expected<void, transport::TransportError>> send(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      auto sim = sim_.lock();
      if (!sim) break;
      auto stall = sim->stall_.subscribe();
      // Lets go of the headset before waiting, so that a stalled send does not keep it alive. The
      // next turn of the loop locks it again and leaves if it has gone.
      sim.reset();
      if (!*stall.borrow()) break;
      (void)co_await stall.changed();  // closed: the headset has gone
    }
    auto sim = sim_.lock();
    if (!sim || !sim->deliver_to_headset(end_, bytes))
      co_return tamri::unexpected(transport::TransportError::send_failed("the connection is closed"));
    co_return tamri::expected<void, transport::TransportError>{};
  }

  // The check of closed and the drop happen under mutex_, so they cannot mix with a delivery or a
  // drop_link on another thread. Without a headset there is no mutex to take. Closing a closed
  // link does nothing and succeeds.
  awaitable<tamri::expected<void, transport::TransportError>> close() override {
    if (auto sim = sim_.lock(); sim && sim->closing_hangs()) co_await sleep_forever();
    if (auto sim = sim_.lock()) {
      std::lock_guard state_lock(sim->mutex_);
      if (!end_->closed) end_->drop();
    } else if (!end_->closed) {
      end_->drop();
    }
    co_return tamri::expected<void, transport::TransportError>{};
  }

  std::optional<std::size_t> max_payload() const override { return std::nullopt; }
  std::shared_ptr<transport::UpgradeStream> upgrade_stream() const override { return nullptr; }

 private:
  std::weak_ptr<SimHeadset> sim_;
  std::shared_ptr<SimHeadset::LinkEnd> end_;
};

// ---- the socketpair link -------------------------------------------------------------

using Socket = asio::local::stream_protocol::socket;

// The session's half of a connection over a real local socket. Bytes cross the kernel here, so the
// headset can receive them cut differently from how they were sent; the GaiaReceiver of its end
// puts the frames together again.
class SocketLink final : public transport::HeadsetLink {
 public:
  SocketLink(std::weak_ptr<SimHeadset> sim, std::shared_ptr<Socket> socket) : sim_(std::move(sim)), socket_(std::move(socket)) {}

  awaitable<tamri::expected<void, transport::TransportError>> send(std::span<const std::uint8_t> bytes) override {
    try {
      co_await asio::async_write(*socket_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      // An aborted write means cancellation, not a failed link, so it is passed on and ends the
      // awaiting coroutine too.
      if (e.code() == asio::error::operation_aborted) throw;
      co_return tamri::unexpected(transport::TransportError::send_failed(e.code().message()));
    }
    co_return tamri::expected<void, transport::TransportError>{};
  }

  awaitable<tamri::expected<void, transport::TransportError>> close() override {
    if (auto sim = sim_.lock(); sim && sim->closing_hangs()) co_await sleep_forever();
    boost::system::error_code ec;
    // The shutdown lets the headset's reader see the end of the stream. Its error is overwritten
    // by that of close, so the result depends on close alone.
    socket_->shutdown(Socket::shutdown_both, ec);
    socket_->close(ec);
    if (ec) co_return tamri::unexpected(transport::TransportError::disconnected(ec.message()));
    co_return tamri::expected<void, transport::TransportError>{};
  }

  std::optional<std::size_t> max_payload() const override { return std::nullopt; }
  std::shared_ptr<transport::UpgradeStream> upgrade_stream() const override { return nullptr; }

 private:
  std::weak_ptr<SimHeadset> sim_;
  std::shared_ptr<Socket> socket_;
};

namespace {

// The session side's reader: every read becomes one incoming item.
awaitable<void> read_socket(std::shared_ptr<Socket> socket, runtime::Sender<Bytes> incoming) {
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // Returning destroys the coroutine's sender, which is how the session side's channel learns
    // that the connection has ended.
    if (ec || n == 0) co_return;
    if (!co_await incoming.send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)))) co_return;
  }
}

// The headset side's reader.
awaitable<void> read_headset_socket(std::weak_ptr<SimHeadset> sim, std::shared_ptr<SimHeadset::LinkEnd> end,
                                    std::shared_ptr<Socket> socket) {
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    // Locked anew for each read, so a reader waiting for bytes does not keep the headset alive.
    auto headset = sim.lock();
    if (!headset) co_return;
    (void)headset->deliver_to_headset(end, std::span<const std::uint8_t>(buffer.data(), n));
  }
}

// Delivers in queue order and lets each item wait for its time. An item due later holds back the
// ones behind it: with a reply due in 200 ms and a notification queued after it for now, both go
// out at 200 ms, reply first.
awaitable<void> run_outbox(std::shared_ptr<SimHeadset::LinkEnd> end, runtime::Receiver<SimHeadset::LinkEnd::OutItem> items) {
  for (;;) {
    auto item = co_await items.recv();
    if (!item) co_return;
    if (item->at > Clock::now()) co_await runtime::sleep_until(item->at);
    // Tested after the sleep because the link may have been dropped meanwhile. The loop goes on,
    // so the remaining items are taken off the queue and discarded.
    if (end->is_closed()) continue;
    if (!co_await end->deliver(std::move(item->bytes))) co_return;
  }
}

}  // namespace

// ---- the scripted connector ---------------------------------------------------------

class SimConnector final : public session::LinkConnector {
 public:
  explicit SimConnector(std::weak_ptr<SimHeadset> sim) : sim_(std::move(sim)) {}

  // Takes one step from the script if there is one, counts the attempt, plays the step and then
  // attaches a link. The attempt is counted before the step runs, so failed and hanging connects
  // show up in connect_attempts too.
  awaitable<tamri::expected<transport::OpenedLink, transport::TransportError>> open(std::string, bool post_reboot) override {
    auto sim = sim_.lock();
    if (!sim) co_return tamri::unexpected(transport::TransportError::device_unreachable("no headset"));
    ConnectScript step;
    bool scripted = false;
    {
      std::lock_guard state_lock(sim->mutex_);
      // Remembered for the end of the call: a scripted attempt is not held to reachable_ or the
      // reboot time, so a scripted success connects even while the headset is down.
      scripted = !sim->script_.empty();
      if (scripted) {
        step = sim->script_.front();
        sim->script_.pop_front();
      }
    }
    {
      std::lock_guard lock(sim->log_mutex_);
      ++sim->connect_attempts_;
      sim->post_reboot_flags_.push_back(post_reboot);
    }
    // A hanging or delayed connect must not keep the headset alive, so the reference is dropped
    // here and taken again after the step.
    sim.reset();
    switch (step.step) {
      case ConnectStep::Fail: co_return tamri::unexpected(step.error);
      case ConnectStep::Hang: co_await sleep_forever(); break;
      case ConnectStep::Delay: co_await runtime::sleep_for(step.delay); break;
      case ConnectStep::Succeed: break;
    }
    sim = sim_.lock();
    if (!sim) co_return tamri::unexpected(transport::TransportError::device_unreachable("no headset"));
    bool refused = false;
    {
      std::lock_guard state_lock(sim->mutex_);
      // Evaluated after the step. An unscripted attempt carries a default ConnectScript, whose
      // error becomes the reason for the refusal.
      refused = !scripted && (!sim->reachable_ || Clock::now() < sim->down_until_);
    }
    if (refused) co_return tamri::unexpected(step.error);
    // The block above has released mutex_; the attach functions take it themselves.
    co_return sim->use_socketpair ? sim->attach_socketpair_link() : sim->attach_memory_link();
  }

 private:
  std::weak_ptr<SimHeadset> sim_;
};

// ---- the headset ----------------------------------------------------------------------

SimHeadset::SimHeadset(runtime::Executor executor, HeadsetProfile profile)
    : executor_(std::move(executor)), profile_(std::move(profile)) {}

// The closed flag makes the outbox task discard what is still queued instead of delivering it.
SimHeadset::~SimHeadset() {
  if (chatter_) chatter_->abort();
  if (current_) current_->closed = true;
}

// Callers hold mutex_ and must set deliver and drop before they release it. The outbox task may
// already be running, but it calls deliver just for queued items, and those are queued under the
// same mutex.
std::shared_ptr<SimHeadset::LinkEnd> SimHeadset::new_end() {
  // The headset has one link at a time: a new connection ends the old one first.
  if (current_ && !current_->closed) current_->drop();
  auto end = std::make_shared<LinkEnd>();
  auto [tx, rx] = runtime::unbounded_channel<LinkEnd::OutItem>();
  end->outbox.emplace(std::move(tx));
  end->outbox_task = runtime::spawn(executor_, run_outbox(end, std::move(rx)));
  current_ = end;
  ++links_opened_;
  return end;
}

transport::OpenedLink SimHeadset::attach_memory_link() {
  std::lock_guard state_lock(mutex_);
  auto end = new_end();
  auto [tx, rx] = runtime::channel<Bytes>(64);
  // The drop runs on the test's thread, the deliveries on the executor: the slot is locked.
  struct SenderSlot {
    std::mutex mutex;
    std::optional<runtime::Sender<Bytes>> sender;
  };
  // Shared by both callbacks, so a drop empties the very slot that later deliveries look into.
  auto slot = std::make_shared<SenderSlot>();
  slot->sender.emplace(std::move(tx));
  // The end owns the drop callback, so capturing the end strongly in it would make a cycle that is
  // never freed.
  std::weak_ptr<LinkEnd> weak_end = end;
  end->deliver = [slot](Bytes bytes) -> awaitable<bool> {
    std::optional<runtime::Sender<Bytes>> tx;
    {
      std::lock_guard lock(slot->mutex);
      tx = slot->sender;  // a copy: the drop may reset the slot while this send waits
    }
    if (!tx) co_return false;
    co_return static_cast<bool>(co_await tx->send(std::move(bytes)));
  };
  end->drop = [slot, weak_end] {
    if (auto e = weak_end.lock()) e->closed = true;
    std::lock_guard lock(slot->mutex);
    slot->sender.reset();
  };
  // weak_from_this needs a headset owned by a shared_ptr. Without one the link would hold an empty
  // reference, and its sends would fail as if the connection were closed.
  return transport::OpenedLink{std::make_shared<MemoryLink>(weak_from_this(), end), std::move(rx)};
}

// Connects two sockets within the process: one is shared by the session's link and its reader, the
// other is served by the headset as an accepted socket would be.
transport::OpenedLink SimHeadset::attach_socketpair_link() {
  std::lock_guard state_lock(mutex_);
  auto end = new_end();
  auto session_socket = std::make_shared<Socket>(executor_);
  auto headset_socket = std::make_shared<Socket>(executor_);
  asio::local::connect_pair(*session_socket, *headset_socket);
  auto [tx, rx] = runtime::channel<Bytes>(64);
  runtime::spawn(executor_, read_socket(session_socket, std::move(tx)));
  serve_socket(end, headset_socket);
  return transport::OpenedLink{std::make_shared<SocketLink>(weak_from_this(), session_socket), std::move(rx)};
}

// Wires a connected socket to an end: deliver writes to it, drop closes it, and a reader task
// feeds what arrives to the headset. Both kinds of socket link come through here, with mutex_
// held.
void SimHeadset::serve_socket(const std::shared_ptr<LinkEnd>& end, std::shared_ptr<Socket> headset_socket) {
  std::weak_ptr<LinkEnd> weak_end = end;
  end->deliver = [headset_socket](Bytes bytes) -> awaitable<bool> {
    boost::system::error_code ec;
    // The byte vector is a parameter of the coroutine and so lives in its frame, which keeps the
    // buffer valid until the write is done.
    co_await asio::async_write(*headset_socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  end->drop = [headset_socket, weak_end] {
    if (auto e = weak_end.lock()) e->closed = true;
    boost::system::error_code ec;
    // Errors are ignored, as the socket may already be closed by then. Closing also ends a read
    // pending in read_headset_socket, and with it that task.
    headset_socket->shutdown(Socket::shutdown_both, ec);
    headset_socket->close(ec);
  };
  runtime::spawn(executor_, read_headset_socket(weak_from_this(), end, headset_socket));
}

// The socket takes over the descriptor and closes it, so the caller must not close it after a
// successful call.
void SimHeadset::attach_accepted_socket(int fd) {
  std::lock_guard state_lock(mutex_);
  auto end = new_end();
  auto socket = std::make_shared<Socket>(executor_);
  socket->assign(asio::local::stream_protocol(), fd);
  serve_socket(end, std::move(socket));
}

// Replaces an earlier override of the same word. It belongs to the headset rather than to a link,
// so it survives reconnects until its count runs out or clear_overrides is called.
void SimHeadset::override_command(std::uint16_t word, Override behaviour) {
  std::lock_guard state_lock(mutex_);
  overrides_[word] = std::move(behaviour);
}
void SimHeadset::clear_overrides() {
  std::lock_guard state_lock(mutex_);
  overrides_.clear();
}

// Expects mutex_ to be held. Without an open link the bytes are dropped silently. The delay
// becomes a fixed time here, so time spent waiting in the queue is not added to it.
void SimHeadset::queue_out(const std::shared_ptr<LinkEnd>& end, Bytes bytes, Duration delay) {
  if (!end || end->closed || !end->outbox) return;
  (void)end->outbox->try_send(LinkEnd::OutItem{Clock::now() + delay, std::move(bytes)});
}

// Goes to the current link even when the headset is silent or not answering, as those flags affect
// incoming bytes.
void SimHeadset::notify(const protocol::GaiaPacket& packet) {
  std::lock_guard state_lock(mutex_);
  queue_out(current_, frame_of(packet));
}
void SimHeadset::send_raw(Bytes bytes) {
  std::lock_guard state_lock(mutex_);
  queue_out(current_, std::move(bytes));
}
// The lock is taken for each packet, so a reply queued on another thread can land between two of
// them.
void SimHeadset::burst(const std::vector<protocol::GaiaPacket>& packets) {
  for (const auto& p : packets) notify(p);
}

void SimHeadset::drop_link() {
  std::lock_guard state_lock(mutex_);
  if (current_ && !current_->closed) current_->drop();
}

// While silent, incoming bytes reach the raw log but not the receiver. They are not kept for
// later: a frame that arrived in that time stays unread after the flag is cleared.
void SimHeadset::set_silent(bool silent) {
  std::lock_guard state_lock(mutex_);
  silent_ = silent;
}
// Differs from silence in that requests are still cut into frames and logged; they are then
// neither checked nor acted on.
void SimHeadset::set_answering(bool answering) {
  std::lock_guard state_lock(mutex_);
  answering_ = answering;
}
void SimHeadset::stall_reads(bool stalled) { stall_.send(stalled); }
void SimHeadset::hang_close(bool hang) {
  std::lock_guard state_lock(mutex_);
  hang_close_ = hang;
}

// Replaces a running chatter. The first packet goes out after one full period, and the task ends
// by itself once the headset has gone. stop_chatter locks mutex_ again on the same thread, so that
// mutex must be recursive.
void SimHeadset::start_chatter(protocol::GaiaPacket packet, Duration period) {
  std::lock_guard state_lock(mutex_);
  stop_chatter();
  auto self = weak_from_this();
  chatter_.emplace(runtime::spawn(executor_, [](std::weak_ptr<SimHeadset> sim, protocol::GaiaPacket p,
                                                Duration period) -> awaitable<void> {
    for (;;) {
      co_await runtime::sleep_for(period);
      auto headset = sim.lock();
      if (!headset) co_return;
      headset->notify(p);
    }
  }(self, std::move(packet), period)));
}

void SimHeadset::stop_chatter() {
  std::lock_guard state_lock(mutex_);
  if (chatter_) chatter_->abort();
  chatter_.reset();
}

// Ends the link and refuses unscripted connects until the time is over. Profile, overrides and the
// joined broadcast stay as they were.
void SimHeadset::reboot(Duration down_for) {
  std::lock_guard state_lock(mutex_);
  ++reboots_;
  drop_link();
  down_until_ = Clock::now() + down_for;
}

bool SimHeadset::stalled() const { return *stall_.borrow(); }

bool SimHeadset::closing_hangs() const {
  std::lock_guard state_lock(mutex_);
  return hang_close_;
}

// Entry point for bytes from both kinds of link. The lock covers the whole handling, so a test
// thread cannot change the profile, the overrides or the link halfway through a request.
bool SimHeadset::deliver_to_headset(const std::shared_ptr<LinkEnd>& end, std::span<const std::uint8_t> bytes) {
  std::lock_guard state_lock(mutex_);
  if (end->closed) return false;
  on_bytes(end, bytes);
  return true;
}

int SimHeadset::reboots() const {
  std::lock_guard state_lock(mutex_);
  return reboots_;
}

// The same test that SimConnector::open applies to an unscripted attempt. Queued script steps are
// not considered, so a connect can succeed although this returns true.
bool SimHeadset::refusing_connects() const {
  std::lock_guard state_lock(mutex_);
  return !reachable_ || Clock::now() < down_until_;
}

void SimHeadset::script_upgrade(UpgradeScript script) {
  std::lock_guard state_lock(mutex_);
  upgrade_.script(std::move(script));
}

UpgradeRecord SimHeadset::upgrade_record() const {
  std::lock_guard state_lock(mutex_);
  return upgrade_.record();
}

bool SimHeadset::link_up() const {
  std::lock_guard state_lock(mutex_);
  return current_ && !current_->closed;
}
int SimHeadset::links_opened() const {
  std::lock_guard state_lock(mutex_);
  return links_opened_;
}

std::vector<protocol::GaiaPacket> SimHeadset::received() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}
std::vector<std::uint16_t> SimHeadset::received_words() const {
  std::lock_guard lock(log_mutex_);
  std::vector<std::uint16_t> words;
  for (const auto& p : log_) words.push_back(p.command);
  return words;
}
// One entry per delivery rather than per frame: a frame that arrives in two reads gives two
// entries.
std::vector<Bytes> SimHeadset::received_raw() const {
  std::lock_guard lock(log_mutex_);
  return raw_log_;
}
// Clears packets and raw bytes; refusals and connect counts are kept.
void SimHeadset::clear_log() {
  std::lock_guard lock(log_mutex_);
  log_.clear();
  raw_log_.clear();
}

// Script and counters live in the headset, so several connectors share them.
std::shared_ptr<session::LinkConnector> SimHeadset::connector() { return std::make_shared<SimConnector>(weak_from_this()); }
// Replaces whatever is left of an earlier script. Each open uses up one step, and once they are
// used up reachability decides again.
void SimHeadset::script_connects(std::vector<ConnectScript> steps) {
  std::lock_guard state_lock(mutex_);
  script_.assign(steps.begin(), steps.end());
}
// Affects later unscripted connects; a link that is up stays up.
void SimHeadset::set_reachable(bool reachable) {
  std::lock_guard state_lock(mutex_);
  reachable_ = reachable;
}
int SimHeadset::connect_attempts() const {
  std::lock_guard lock(log_mutex_);
  return connect_attempts_;
}
std::vector<bool> SimHeadset::connect_post_reboot_flags() const {
  std::lock_guard lock(log_mutex_);
  return post_reboot_flags_;
}

// Runs each whole frame through the same path: log it, check its layout, then answer. A piece of a
// frame stays in the receiver of this end until more bytes come.
void SimHeadset::on_bytes(const std::shared_ptr<LinkEnd>& end, std::span<const std::uint8_t> bytes) {
  std::lock_guard state_lock(mutex_);
  {
    // log_mutex_ is taken here inside mutex_. Code that holds log_mutex_ must not go on to take
    // mutex_, or two threads could block each other.
    std::lock_guard lock(log_mutex_);
    raw_log_.emplace_back(bytes.begin(), bytes.end());
  }
  if (silent_) return;
  end->rx.append(bytes);
  while (auto frame = end->rx.next()) {
    if (!*frame) {
      refuse(std::move(frame->error()));  // damaged bytes, dropped
      continue;
    }
    const protocol::GaiaPacket& packet = **frame;
    {
      std::lock_guard lock(log_mutex_);
      log_.push_back(packet);
    }
    if (!answering_) continue;
    // A request that breaks its command's layout is not acted on: the headset answers it
    // with an error (invalid parameter), or ignores what is no request of its protocol.
    auto check = check_gaia_request(packet, profile_.name_max_prefix);
    if (check.verdict != RequestCheck::Verdict::Take) {
      refuse(check.rule);
      // Setting bits 7 and 8 turns the request word into its error word: 0x1001 becomes 0x1181.
      if (check.verdict == RequestCheck::Verdict::Reject)
        queue_out(end, frame_of(gaia(static_cast<std::uint16_t>(packet.command | 0x0180), {check.status})));
      continue;
    }
    answer(end, packet);
  }
}

void SimHeadset::refuse(std::string rule) {
  std::lock_guard lock(log_mutex_);
  refusals_.push_back(std::move(rule));
}

std::vector<std::string> SimHeadset::refusals() const {
  std::lock_guard lock(log_mutex_);
  return refusals_;
}

// An override is looked up first and can drop the link, suppress the reply or replace it. If it
// leaves the reply alone, the upgrade side may claim the request; otherwise the profile answers.
// The reply, its duplicates and the notifications are then queued in that order. Called with
// mutex_ held.
void SimHeadset::answer(const std::shared_ptr<LinkEnd>& end, const protocol::GaiaPacket& request) {
  Override behaviour;
  if (auto it = overrides_.find(request.command); it != overrides_.end()) {
    // Copied because the next line may erase the entry. A count of 2 serves two requests and is
    // then removed; a count of 0 stays in force.
    behaviour = it->second;
    if (it->second.times > 0 && --it->second.times == 0) overrides_.erase(it);
  }
  if (behaviour.drop_link) {
    drop_link();
    return;
  }
  // Queued without the override's delay, and sent even if the request itself gets no reply.
  for (const auto& p : behaviour.before) queue_out(end, frame_of(p));
  if (behaviour.no_reply) return;
  // A replaced reply keeps the request away from the upgrade side, whose state then does not move.
  // A delay or packets sent before do not prevent it.
  if (!behaviour.error_status && !behaviour.raw_reply && !behaviour.reply_payload) {
    if (auto reaction = upgrade_.on_packet(request)) {
      if (reaction->refusal) refuse(*reaction->refusal);
      const Duration delay = behaviour.delay.value_or(Duration::zero());
      for (const auto& p : reaction->packets) queue_out(end, frame_of(p), delay);
      // The three endings exclude each other: gone refuses unscripted connects until
      // set_reachable(true), reboot does so for a time, and drop ends just the link.
      if (reaction->gone) {
        reachable_ = false;
        drop_link();
      } else if (reaction->reboot) {
        reboot(*reaction->reboot);
      } else if (reaction->drop) {
        drop_link();
      }
      return;
    }
  }
  const Duration delay = behaviour.delay.value_or(Duration::zero());
  // Raw bytes go out unframed, and the request has no effect: the profile is not changed and no
  // notification follows.
  if (behaviour.raw_reply) {
    queue_out(end, *behaviour.raw_reply, delay);
    return;
  }
  std::optional<protocol::GaiaPacket> reply;
  if (behaviour.error_status) {
    // reply_for is not called on this path, so a set command answered with an error leaves the
    // profile as it was.
    reply = protocol::GaiaPacket{request.vendor, static_cast<std::uint16_t>(request.command | 0x0180), {*behaviour.error_status}};
  } else {
    if (request.vendor == 0x001D && request.command == 0x0001)  // the first page of the supported features
      end->next_page = 0;
    reply = reply_for(request);
    if (reply && (request.command == 0x0001 || request.command == 0x0002)) {
      // Pages of the supported-features list.
      std::size_t per = profile_.features_per_page ? profile_.features_per_page : profile_.features.size();
      std::size_t from = end->next_page * per;
      std::size_t to = std::min(profile_.features.size(), from + per);
      end->next_page += 1;
      Bytes payload{static_cast<std::uint8_t>(to < profile_.features.size() ? 1 : 0)};
      for (std::size_t i = from; i < to; ++i) {
        payload.push_back(profile_.features[i].id);
        payload.push_back(profile_.features[i].version);
      }
      reply->payload = std::move(payload);
    }
    // reply_for has already run, so a set command takes effect in the profile even though the test
    // chose the reply's payload.
    if (reply && behaviour.reply_payload) reply->payload = *behaviour.reply_payload;
  }
  if (!reply) return;
  std::vector<protocol::GaiaPacket> notes;
  // Notifications follow a successful reply with its own payload: 0x1101 & 0x0180 is 0x0100, while
  // an error word gives 0x0180. This must come after reply_for, because the notifications report
  // the values it has just stored.
  if (!behaviour.error_status && !behaviour.reply_payload && (reply->command & 0x0180) == 0x0100)
    notes = notifications_after(request);
  Bytes bytes = frame_of(*reply);
  if (behaviour.split_reply && bytes.size() > 1) {
    // Two queue items make the session receive the frame in pieces. A frame of 15 bytes is cut
    // into 7 and 8.
    std::size_t half = bytes.size() / 2;
    queue_out(end, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(half)), delay);
    queue_out(end, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(half), bytes.end()), delay);
  } else {
    queue_out(end, bytes, delay);
  }
  // Duplicates are whole frames even if the reply was split. With a delay of 100 ms and a gap of
  // 50 ms, two of them are due at 150 and 200 ms. The notifications queued next wait behind them,
  // as the outbox keeps its order.
  for (int i = 0; i < behaviour.late_duplicates; ++i) queue_out(end, bytes, delay + behaviour.duplicate_gap * (i + 1));
  for (const auto& note : notes) queue_out(end, frame_of(note), delay);
}

// Builds what the headset reports after a successful request, and also stores the transparency
// step, the joined broadcast and the name prefix. Those changes therefore do not happen when an
// override replaces the reply.
std::vector<protocol::GaiaPacket> SimHeadset::notifications_after(const protocol::GaiaPacket& request) {
  // A reference, not a copy: values written to profile_ below are visible through p in the same
  // case.
  const HeadsetProfile& p = profile_;
  const Bytes& in = request.payload;
  auto note = [](std::uint16_t word, Bytes payload) { return gaia(word, std::move(payload)); };
  auto broadcast = [&](std::uint8_t state, const protocol::AuracastSource& s) {
    Bytes out{state, static_cast<std::uint8_t>(s.broadcast_id >> 16), static_cast<std::uint8_t>(s.broadcast_id >> 8),
              static_cast<std::uint8_t>(s.broadcast_id), s.address_type};
    out.insert(out.end(), s.address.begin(), s.address.end());
    out.push_back(static_cast<std::uint8_t>(s.name.size()));
    out.insert(out.end(), s.name.begin(), s.name.end());
    return note(0x3E83, std::move(out));
  };
  switch (request.command) {
    case 0x0A03: return {note(0x0A81, {p.eq_selected})};
    case 0x0A06: {
      if (in.size() < 2 || in[1] < in[0]) return {};
      Bytes bands{static_cast<std::uint8_t>(in[1] - in[0] + 1)};
      // The counter is an int because a byte would wrap at a last band of 255 and never end the
      // loop. Bands 2 to 4 give the payload 3, 2, 3, 4.
      for (int band = in[0]; band <= in[1]; ++band) bands.push_back(static_cast<std::uint8_t>(band));
      return {note(0x0A82, std::move(bands))};
    }
    case 0x1001: return {note(0x1080, {1, p.anc_state})};
    case 0x1004: return {note(0x1081, {p.anc_mode, 0, 0, 0})};
    case 0x1013:
      // The step is stored here and not in reply_for, where 0x1013 takes the default branch. If
      // feature 8 is not listed, that branch answers with an error and the step stays unchanged.
      if (!in.empty()) profile_.leakthrough_step = in[0];
      return {note(0x1088, {1, p.leakthrough_step})};
    case 0x0E00: return {note(0x0E80, {static_cast<std::uint8_t>(!in.empty() && in[0] != 0 ? 1 : 0)})};
    case 0x3E01: return {note(0x3E80, {static_cast<std::uint8_t>(p.prompt_volume[3])})};
    case 0x3E02: {
      const auto& s = p.auracast_source;
      Bytes found{static_cast<std::uint8_t>(s.broadcast_id >> 16), static_cast<std::uint8_t>(s.broadcast_id >> 8),
                  static_cast<std::uint8_t>(s.broadcast_id), s.adv_sid, static_cast<std::uint8_t>(s.rssi),
                  s.address_type};
      found.insert(found.end(), s.address.begin(), s.address.end());
      found.push_back(static_cast<std::uint8_t>(s.name.size()));
      found.insert(found.end(), s.name.begin(), s.name.end());
      // The scan reports that it is running before it reports the source, and it finds the
      // profile's one source at once.
      return {note(0x3E81, {1}), note(0x3E82, std::move(found))};
    }
    case 0x3E03: return {note(0x3E81, {0})};
    case 0x3E04: {
      if (in.size() < 11) return {};
      protocol::AuracastSource s;
      // Three bytes, highest first: 12 34 56 becomes 0x123456.
      s.broadcast_id = static_cast<std::uint32_t>(in[0] << 16 | in[1] << 8 | in[2]);
      s.adv_sid = in[3];
      s.address_type = in[4];
      std::copy(in.begin() + 5, in.begin() + 11, s.address.begin());
      // The request carries no name. It is known if the id is that of the profile's source; for
      // another id the notification has the default one.
      if (s.broadcast_id == p.auracast_source.broadcast_id) s.name = p.auracast_source.name;
      // Kept so that a later broadcast code or leave request, which does not name the source, can
      // report it.
      joined_ = s;
      // Without a code the broadcast asks for one (codeRequired); with one it streams.
      return {broadcast(in.size() >= 27 ? 2 : 3, s)};
    }
    case 0x3E05:
      // A code without a join before it gets its reply but no notification. The code's bytes are
      // not compared with anything.
      if (!joined_) return {};
      return {broadcast(2, *joined_)};
    case 0x3E06: {
      // Leaving without having joined still notifies, with a default source.
      auto left = joined_.value_or(protocol::AuracastSource{});
      joined_.reset();
      return {broadcast(0, left)};
    }
    case 0x3E0E: {
      profile_.name_prefix.assign(in.begin(), in.end());
      // Apart from the leading 1, the same layout as the 0x3E0D reply.
      Bytes out{1, p.name_max_prefix, static_cast<std::uint8_t>(p.name_model.size())};
      out.insert(out.end(), p.name_model.begin(), p.name_model.end());
      out.push_back(static_cast<std::uint8_t>(p.name_prefix.size()));
      out.insert(out.end(), p.name_prefix.begin(), p.name_prefix.end());
      return {note(0x3E85, std::move(out))};
    }
    default: return {};
  }
}

// Builds the reply from the profile and applies set commands to it on the way. nullopt means the
// headset stays quiet, which happens for the legacy read when the profile does not answer it.
std::optional<protocol::GaiaPacket> SimHeadset::reply_for(const protocol::GaiaPacket& request) {
  const HeadsetProfile& p = profile_;
  if (request.vendor == 0x000A) {  // the legacy API-version read
    if (!p.answer_legacy) return std::nullopt;
    return protocol::GaiaPacket{0x000A, 0x8300, {0, p.api_version[0], p.api_version[1], p.api_version[2]}};
  }
  const std::uint16_t word = request.command;
  const Bytes& in = request.payload;
  // For 0x0A03 the success word is 0x0B03 and the error word 0x0B83.
  auto ok = [&](Bytes payload) { return gaia(static_cast<std::uint16_t>(word | 0x0100), std::move(payload)); };
  auto error = [&](std::uint8_t status) { return gaia(static_cast<std::uint16_t>(word | 0x0180), {status}); };
  switch (word) {
    case 0x0001:
    // Left empty because the page depends on the link's counter; answer fills it in.
    case 0x0002: return ok({});
    case 0x0003: return ok(text_bytes(p.serial));
    case 0x0004: return ok(text_bytes(p.variant));
    case 0x0005: return ok(text_bytes(p.app_version));
    case 0x0007: return ok(in);
    case 0x000C: {
      std::uint8_t parameter = in.empty() ? 0 : in[0];
      // Parameter 3 has a value, the others read as 0. A value of 1024 goes out as 00 00 04 00.
      std::uint32_t value = parameter == 3 ? p.max_rx_packet : 0;
      return ok({parameter, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
    }
    case 0x000D: return ok(in);
    case 0x1A00: return ok(p.battery_ids);
    case 0x1A01: {
      Bytes out;
      for (std::uint8_t id : in) {
        out.push_back(id);
        auto it = p.battery_levels.find(id);
        // An id without a level in the profile is answered with 255. Ids come back in the order
        // asked, repeated ones included.
        out.push_back(it == p.battery_levels.end() ? 255 : it->second);
      }
      return ok(out);
    }
    case 0x1000: return ok({1, p.anc_state});
    case 0x1001:
      if (in.size() >= 2) profile_.anc_state = in[1];
      return ok({});
    case 0x1002: return ok({p.anc_modes});
    case 0x1003: return ok({p.anc_mode, 0, 0, 0});
    case 0x1004:
      if (!in.empty()) profile_.anc_mode = in[0];
      return ok({});
    case 0x1011:
      // Both transparency reads work in mode 2 alone and otherwise give status 6.
      if (p.anc_mode != 2) return error(6);
      return ok(Bytes(p.leakthrough.begin(), p.leakthrough.end()));
    case 0x1012:
      if (p.anc_mode != 2) return error(6);
      return ok({1, p.leakthrough_step});
    case 0x0A00: return ok({static_cast<std::uint8_t>(p.eq_present ? 1 : 0)});
    case 0x0A01: {
      Bytes out{static_cast<std::uint8_t>(p.eq_presets.size())};
      out.insert(out.end(), p.eq_presets.begin(), p.eq_presets.end());
      return ok(out);
    }
    case 0x0A02: return ok({p.eq_selected});
    case 0x0A03:
      if (!in.empty()) profile_.eq_selected = in[0];
      return ok({});
    case 0x0A04: return ok({p.eq_bands});
    case 0x0A05: {
      if (in.size() < 2 || in[1] < in[0]) return error(5);
      Bytes out{in[0], in[1]};
      for (int band = in[0]; band <= in[1]; ++band) {
        // Each band takes 7 bytes, and the frequency is made up from its index: band 2 gets 300,
        // sent as 01 2C. Even band 255 gives 25600, which fits 16 bits. A band whose gain was
        // never set reports 0.
        std::uint16_t freq = static_cast<std::uint16_t>(100 * (band + 1));
        const auto it = p.eq_gains.find(static_cast<std::uint8_t>(band));
        const auto gain = static_cast<std::uint16_t>(it == p.eq_gains.end() ? 0 : it->second);
        out.insert(out.end(), {static_cast<std::uint8_t>(freq >> 8), static_cast<std::uint8_t>(freq), 0x10, 0x00, 1,
                               static_cast<std::uint8_t>(gain >> 8), static_cast<std::uint8_t>(gain)});
      }
      return ok(out);
    }
    case 0x0A06:
      // First band, last band, then each gain as a big-endian count of 1/60 dB.
      if (in.size() < 2 || in[1] < in[0] || in.size() != 2 + 2 * static_cast<std::size_t>(in[1] - in[0] + 1))
        return error(5);
      for (int band = in[0]; band <= in[1]; ++band) {
        const std::size_t at = 2 + 2 * static_cast<std::size_t>(band - in[0]);
        // Gains are signed: FF C4 is read as -60, which is -1 dB. If the first band is 2, the gain
        // of band 3 starts at byte 4. Bands outside the range given keep their gains.
        profile_.eq_gains[static_cast<std::uint8_t>(band)] = static_cast<std::int16_t>((in[at] << 8) | in[at + 1]);
      }
      return ok({});
    // The setting is not stored; the notification takes it from the request.
    case 0x0E00: return ok({});
    case 0x1801: return ok({0, 0, 1, 1, 0, 1, 2});
    case 0x3E00: {
      const auto& v = p.prompt_volume;
      return ok({static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2]),
                 static_cast<std::uint8_t>(v[3])});
    }
    case 0x3E01:
      // The request sets the fourth value; the other three stay as the profile has them.
      if (!in.empty()) profile_.prompt_volume[3] = static_cast<std::int8_t>(in[0]);
      return ok({});
    case 0x3E07: return ok({static_cast<std::uint8_t>(p.auracast_supported ? 1 : 0), 0});
    case 0x3E08: return ok(Bytes(14, 0));
    case 0x3E0D: {
      Bytes out{p.name_max_prefix, static_cast<std::uint8_t>(p.name_model.size())};
      out.insert(out.end(), p.name_model.begin(), p.name_model.end());
      out.push_back(static_cast<std::uint8_t>(p.name_prefix.size()));
      out.insert(out.end(), p.name_prefix.begin(), p.name_prefix.end());
      return ok(out);
    }
    default:
      {
        // The bits above the low nine are the feature: 0x1013 >> 9 is 8. A command without a case
        // of its own succeeds with an empty payload if its feature is listed or is 0, and
        // otherwise gets status 1.
        const std::uint8_t feature = static_cast<std::uint8_t>(word >> 9);
        const bool listed = std::any_of(p.features.begin(), p.features.end(),
                                        [&](const protocol::FeatureVersion& f) { return f.id == feature; });
        if (listed || feature == 0) return ok({});
      }
      return error(1);
  }
}

}  // namespace tamri::sim
