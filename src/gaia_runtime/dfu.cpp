// The headset update driver (in gaia_runtime, beside the direct GAIA exchanges on a link
// that it uses): one task per update, from the first packet to completion or failure.
#include "gaia_runtime/dfu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/debug_text.h"
#include "gaia_runtime/gaia_runtime.h"
#include "logging/log.h"
#include "protocol/frame.h"
#include "protocol/gaia.h"
#include "protocol/vmu_packet.h"
#include "runtime/timer.h"

namespace tamri::gaia_runtime {
namespace {

using logging::field;
constexpr const char* kLogTarget = "tamri_app_lib::gaia_runtime::dfu";

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
namespace act = protocol::dfu_action;
namespace in = protocol::upgrade_input;

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

bool trace_on() { return std::getenv("DFU_TRACE") != nullptr; }

// An update packet from the headset: the upgrade-data notification, or the legacy
// VMU_PACKET event (with or without its acknowledgement bit).
bool is_upgrade_notification(std::uint16_t word) {
  namespace w = protocol::upgrade_word;
  return word == w::kUpgradeDataNotification || (word & ~protocol::kLegacyAckBit) == w::kLegacyEventNotification;
}

// A reply (response or error) to one of the update's own GAIA commands.
bool is_upgrade_reply(const protocol::GaiaPacket& packet) {
  namespace w = protocol::upgrade_word;
  const auto type = protocol::word_type(packet.command);
  if (packet.vendor != protocol::kVendorGaia) return false;
  if (type != protocol::PacketType::Response && type != protocol::PacketType::Error) return false;
  return protocol::reply_matches(protocol::kVendorGaia, w::kRegisterNotifications, packet.command) ||
         protocol::reply_matches(protocol::kVendorGaia, w::kUpgradeConnect, packet.command);
}

// The driver's one task: its state between the waits of the main loop.
class Driver {
 public:
  Driver(DfuContext context, transport::IncomingReceiver incoming, runtime::Receiver<DriverMessage> messages,
         std::shared_ptr<UpgradeEventSink> events, std::shared_ptr<transport::LinkReopener> reconnector)
      : ctx_(std::move(context)),
        incoming_(std::move(incoming)),
        messages_(std::move(messages)),
        events_(std::move(events)),
        reconnector_(std::move(reconnector)) {}

  awaitable<void> run() {
    executor_ = co_await boost::asio::this_coro::executor;
    messages_->attach_wake(wake_);
    incoming_->attach_wake(wake_);
    watch_abort();
    co_await main_loop();
    // The end: no further inputs, the timers and the abort watch stopped, the link closed.
    for (auto& [key, timer] : ctx_.timers) timer.abort();
    ctx_.timers.clear();
    abort_watch_.abort();
    messages_.reset();
    incoming_.reset();
    if (ctx_.link) {
      (void)co_await ctx_.link->close();
    }
  }

 private:
  // Error texts may carry what a device sent: escaped as log records are.
  void trace(std::string_view line) {
    if (!trace_on()) return;
    std::string out;
    append_log_escaped(out, line);
    out += '\n';
    if (ctx_.trace_out)
      ctx_.trace_out(out);
    else
      std::fputs(out.c_str(), stderr);
  }

  // The abort notification turned into a flag the ordered wait can test.
  void watch_abort() {
    abort_watch_ = runtime::spawn(executor_, [](runtime::Notify abort, runtime::Notify wake,
                                                std::shared_ptr<std::atomic<bool>> seen) -> awaitable<void> {
      co_await abort.wait();
      seen->store(true);
      wake.notify_one();
    }(ctx_.abort, wake_, abort_seen_));
  }

  std::string with_suffix(std::string detail) const {
    if (ctx_.last_transport_error) detail += " (last transport error: " + *ctx_.last_transport_error + ")";
    return detail;
  }

  awaitable<void> emit(UpgradeEvent event) {
    co_await events_->deliver(std::move(event));
  }
  awaitable<void> fail(std::string reason, std::optional<std::string> detail) {
    co_await emit(upgrade_event::Failed{std::move(reason), std::move(detail)});
  }

  void post_self(DriverMessage message) {
    auto sent = ctx_.messages.try_send(std::move(message));
    if (sent || sent.error().closed()) return;
    // Full: the driver itself drains the channel, so hand the message to a task that waits.
    runtime::spawn(executor_, [](runtime::Sender<DriverMessage> tx, DriverMessage m) -> awaitable<void> {
      (void)co_await tx.send(std::move(m));
    }(ctx_.messages, std::move(sent.error().value)));
  }

  std::shared_ptr<transport::UpgradeStream> stream() const {
    return ctx_.link ? ctx_.link->upgrade_stream() : nullptr;
  }

  void record_transport_error(const transport::TransportError& error) {
    ctx_.last_transport_error = transport::transport_error_text(error);
  }

  // A batch that was not begun or did not drain: the stream has closed its session, and
  // the link goes with it.
  void record_stream_failure(const transport::TransportError& error) {
    record_transport_error(error);
    stream_failed_ = true;
    stream_error_ = transport::transport_error_text(error);
  }

  // One write with its time limit; a failure is remembered, never fatal by itself.
  awaitable<bool> send_dfu_packet(std::vector<std::uint8_t> frame) {
    auto limit = ctx_.write_timeout;
    if (stream() && limit < ctx_.stream_timeout) limit = ctx_.stream_timeout;
    auto link = ctx_.link;
    auto sent = co_await runtime::timeout(limit, link->send(frame));
    std::optional<transport::TransportError> error;
    if (!sent)
      error = transport::TransportError::send_failed("write did not complete within " + duration_text(limit));
    else if (!*sent)
      error = sent->error();
    if (!error) co_return true;
    trace("[dfu] TX FAILED: " + transport::transport_error_text(*error));
    record_transport_error(*error);
    co_return false;
  }

  std::optional<std::vector<std::uint8_t>> frame_of(const protocol::GaiaPacket& packet) {
    auto frame = protocol::encode_frame(packet, false, ctx_.frame_version);
    if (!frame) {
      TLOG_WARN("dfu: packet not framed", field("error", protocol::to_string(frame.error())));
      return std::nullopt;
    }
    return std::move(*frame);
  }

  // Executes one batch; true when it held Completed or Failed.
  awaitable<bool> execute_dfu_batch(protocol::DfuBatch batch) {
    bool finished = false;
    for (auto& action : batch) {
      if (auto* a = std::get_if<act::SendCommand>(&action)) {
        co_await send_command_packet(*a);
      } else if (auto* a = std::get_if<act::SendVmu>(&action)) {
        co_await send_vmu_packet(*a);
      } else if (auto* a = std::get_if<act::BeginBatch>(&action)) {
        co_await begin_stream_batch(*a);
      } else if (auto* a = std::get_if<act::ReadImage>(&action)) {
        read_image_bytes(*a);
      } else if (auto* a = std::get_if<act::StartTimer>(&action)) {
        start_timer(*a);
      } else if (auto* a = std::get_if<act::Confirm>(&action)) {
        co_await take_confirm(*a);
      } else if (auto* a = std::get_if<act::Progress>(&action)) {
        co_await report_progress(*a);
      } else if (std::holds_alternative<act::Completed>(action)) {
        co_await emit(upgrade_event::Completed{});
        finished = true;
      } else if (auto* a = std::get_if<act::Failed>(&action)) {
        auto reason = protocol::dfu_error_reason(a->failure);
        co_await fail(std::move(reason.reason), std::move(reason.detail));
        finished = true;
      }
    }
    co_return finished;
  }

  awaitable<void> send_command_packet(const act::SendCommand& a) {
    auto frame = frame_of(a.packet);
    if (!frame) co_return;
    trace(fmt::format("[dfu] TX gaia cmd=0x{:04X} ({} bytes): {}", a.packet.command, frame->size(), hex_bytes(*frame)));
    (void)co_await send_dfu_packet(std::move(*frame));
  }

  awaitable<void> send_vmu_packet(const act::SendVmu& a) {
    // A DATA packet's first payload byte says whether it carries the image's last bytes.
    const bool data = a.packet.opcode == protocol::vmu::DATA;
    const bool final_data = data && !a.packet.payload.empty() && a.packet.payload[0] == 1;
    auto frame = frame_of(protocol::wrap_vmu_packet(a.packet));
    if (!frame) co_return;
    if (!data)
      trace(fmt::format("[dfu] TX vmu op=0x{:02X} ({} bytes): {}", a.packet.opcode, frame->size(), hex_bytes(*frame)));
    const bool ok = co_await send_dfu_packet(std::move(*frame));
    if (final_data && ok) {
      co_await after_final_data();
    }
  }

  // In stream mode: announces the batch the headset asked for.
  awaitable<void> begin_stream_batch(const act::BeginBatch& a) {
    if (auto s = stream()) {
      auto begun = co_await runtime::timeout(ctx_.stream_timeout, s->begin_batch(a.length));
      std::optional<transport::TransportError> error;
      if (!begun)
        error = transport::TransportError::send_failed(
            fmt::format("batch at {} not begun within {}", a.offset, duration_text(ctx_.stream_timeout)));
      else if (!*begun)
        error = begun->error();
      if (error) {
        TLOG_WARN("upgrade batch not begun", field("error", transport::transport_error_text(*error)));
        record_stream_failure(*error);
      } else {
        stream_losses_ = 0;
      }
    }
  }

  void read_image_bytes(const act::ReadImage& a) {
    const auto& image = *ctx_.image;
    std::vector<std::uint8_t> bytes;
    if (a.offset < image.size()) {
      const auto end = std::min<std::uint64_t>(static_cast<std::uint64_t>(a.offset) + a.length, image.size());
      bytes.assign(image.begin() + a.offset, image.begin() + static_cast<std::ptrdiff_t>(end));
    }
    const bool last = static_cast<std::uint64_t>(a.offset) + a.length >= ctx_.image_length;
    post_self(driver_message::ImageBytes{std::move(bytes), a.offset, last});
  }

  void start_timer(const act::StartTimer& a) {
    if (auto running = ctx_.timers.find(a.key); running != ctx_.timers.end()) {
      running->second.abort();
      ctx_.timers.erase(running);
    }
    ctx_.timers.emplace(a.key, runtime::spawn(executor_, dfu_delay_task(ctx_.messages, a.delay_ms, a.key)));
  }

  // A question for the user, or a confirmation the driver gives itself with its phase.
  awaitable<void> take_confirm(const act::Confirm& a) {
    using protocol::ConfirmKind;
    if (a.kind == ConfirmKind::WarningFileDifferent || a.kind == ConfirmKind::BatteryLow) {
      co_await emit(upgrade_event::Confirm{a.kind});
    } else if (a.kind == ConfirmKind::TransferComplete) {
      ctx_.reboot_expected = true;
      co_await emit(upgrade_event::Phase{"rebooting"});
      post_self(driver_message::Confirm{a.kind, true});
    } else {
      co_await emit(upgrade_event::Phase{"committing"});
      post_self(driver_message::Confirm{a.kind, true});
    }
  }

  awaitable<void> report_progress(const act::Progress& a) {
    std::uint32_t shown = a.sent;
    if (auto s = stream()) {
      const auto credit = s->window_credit();
      shown = shown > credit ? shown - credit : 0;
    }
    std::uint64_t percent = a.total == 0 ? 0 : static_cast<std::uint64_t>(shown) * 100 / a.total;
    // A headset that asks for bytes again would take the count past the image: a page
    // never shows more than done.
    percent = std::min<std::uint64_t>(percent, 100);
    co_await emit(upgrade_event::Progress{shown, a.total, static_cast<std::uint32_t>(percent)});
  }

  awaitable<void> after_final_data() {
    auto s = stream();
    if (!s) {
      post_self(driver_message::DataDrained{});
      co_return;
    }
    auto drained = co_await runtime::timeout(ctx_.stream_timeout, s->await_batch());
    std::optional<transport::TransportError> error;
    if (!drained)
      error = transport::TransportError::send_failed("the last batch did not complete within " +
                                                     duration_text(ctx_.stream_timeout));
    else if (!*drained)
      error = drained->error();
    if (error) {
      TLOG_WARN("the last upgrade batch did not complete", field("error", transport::transport_error_text(*error)));
      record_stream_failure(*error);
      co_return;
    }
    post_self(driver_message::DataDrained{});
  }

  awaitable<bool> feed(protocol::UpgradeInput input) {
    auto batch = protocol::upgrade_protocol_step(ctx_.protocol, input);
    co_return co_await execute_dfu_batch(std::move(batch));
  }

  protocol::UpgradeInput input_of(DriverMessage message) {
    return std::visit(
        [](auto&& m) -> protocol::UpgradeInput {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, driver_message::Timer>)
            return in::Timer{m.key};
          else if constexpr (std::is_same_v<M, driver_message::ImageBytes>)
            return in::ImageBytes{std::move(m.bytes), m.last};
          else if constexpr (std::is_same_v<M, driver_message::Confirm>)
            return in::Confirm{m.kind, m.proceed};
          else
            return in::DataDrained{};
        },
        std::move(message));
  }

  awaitable<bool> user_abort() {
    aborting_ = true;
    deadline_ = Clock::now() + ctx_.abort_timeout;
    co_return co_await feed(in::UserAbort{});
  }

  bool refuses_no_question(const DriverMessage& message) const {
    const auto* answer = std::get_if<driver_message::Confirm>(&message);
    return answer && !answer->proceed && !aborting_ && answer->kind != ctx_.protocol.pending_confirm;
  }

  void renew_deadline() {
    if (!aborting_) deadline_ = Clock::now() + ctx_.no_progress_timeout;
  }

  // Frames out of the receive buffer, each fed when it belongs to the update; true when
  // the update ended.
  awaitable<bool> take_frames() {
    while (auto packet = protocol::scan_frame(buffer_)) {
      trace(fmt::format("[dfu] RX pkt cmd=0x{:04X} base=0x{:04X} ({} payload bytes)", packet->command,
                        static_cast<std::uint16_t>(packet->command & ~protocol::kLegacyAckBit), packet->payload.size()));
      const bool notification = is_upgrade_notification(packet->command);
      if (notification) reconnects_ = 0;
      if (!notification && !is_upgrade_reply(*packet)) continue;
      if (co_await feed(in::Packet{std::move(*packet)})) co_return true;
    }
    co_return false;
  }

  awaitable<void> main_loop() {
    if (co_await feed(in::Start{})) co_return;
    deadline_ = Clock::now() + ctx_.no_progress_timeout;
    for (;;) {
      if (!aborting_ && abort_seen_->exchange(false)) {
        if (co_await user_abort()) co_return;
        continue;
      }
      if (Clock::now() >= deadline_) {
        co_await (aborting_ ? fail("user_aborted", "cancelled (device did not confirm the abort)")
                            : fail("device_timeout", with_suffix("the device stopped responding")));
        co_return;
      }
      if (auto message = messages_->try_recv(); message || message.error() == runtime::TryRecvError::Closed) {
        renew_deadline();
        if (!message) {
          co_await fail("internal", with_suffix("the upgrade task lost its event channel"));
          co_return;
        }
        if (refuses_no_question(*message)) {
          // The user declined something this update is not asking (the question was
          // answered or has gone meanwhile): still a stop, which the headset must hear.
          if (co_await user_abort()) co_return;
          continue;
        }
        if (co_await feed(input_of(std::move(*message)))) co_return;
        continue;
      }
      if (auto bytes = incoming_->try_recv(); bytes || bytes.error() == runtime::TryRecvError::Closed) {
        renew_deadline();
        if (!bytes) {
          if (co_await link_lost()) co_return;
          continue;
        }
        trace(fmt::format("[dfu] RX raw ({} bytes): {}", bytes->size(), hex_bytes(*bytes)));
        buffer_.append(*bytes);
        if (co_await take_frames()) co_return;
        continue;
      }
      (void)co_await wake_.wait_until(deadline_);
    }
  }

  // The link closed; true when the update ended.
  awaitable<bool> link_lost() {
    const bool after_reboot = ctx_.reboot_expected;
    if (after_reboot) {
      ctx_.reboot_expected = false;
      TLOG_INFO("dfu: link closed for the commit reboot; reconnecting");
    } else {
      TLOG_WARN("dfu: link lost mid-transfer; reconnecting to resume",
                field("detail", ctx_.last_transport_error.value_or("")));
    }
    if (co_await refuse_reconnect()) co_return true;
    ++reconnects_;
    co_await emit(upgrade_event::Phase{"reconnecting"});

    auto opened = co_await reopen_link(after_reboot);
    if (!opened) co_return true;
    co_return co_await take_new_link(std::move(*opened));
  }

  // Whether the update ends instead of reconnecting (no reopener, an abort, or too many
  // drops in a row); true when it ended.
  awaitable<bool> refuse_reconnect() {
    if (!reconnector_) {
      co_await (aborting_ ? fail("user_aborted", "cancelled")
                          : fail("link_lost", with_suffix("the Bluetooth link closed unexpectedly")));
      co_return true;
    }
    if (aborting_) {
      co_await fail("user_aborted", "cancelled");
      co_return true;
    }
    // A stream that fails on every new link (a dongle that never begins a batch, say)
    // takes the link down each time although the headset answers in between, which
    // resets the count of drops below: such drops are counted on their own, and only a
    // batch that begins again clears that count.
    if (stream_failed_) {
      stream_failed_ = false;
      if (stream_losses_ >= ctx_.reconnect_limit) {
        co_await fail("link_lost", fmt::format("the link dropped again right after each of {} reconnects "
                                               "(last transport error: {})",
                                               stream_losses_, stream_error_.value_or("")));
        co_return true;
      }
      ++stream_losses_;
    }
    if (reconnects_ >= ctx_.reconnect_limit) {
      co_await fail("link_lost", with_suffix(fmt::format("the link dropped again right after each of {} reconnects",
                                                         reconnects_)));
      co_return true;
    }
    co_return false;
  }

  // The reopener's new link; none when the update ended waiting for it (an abort, or the
  // device did not come back in time).
  awaitable<std::optional<transport::OpenedLink>> reopen_link(bool after_reboot) {
    struct Outcome {
      std::atomic<bool> done{false};
      std::optional<transport::OpenedLink> link;
    };
    auto outcome = std::make_shared<Outcome>();
    auto reopening = runtime::spawn(executor_, [](std::shared_ptr<transport::LinkReopener> reopener,
                                                  std::shared_ptr<Outcome> out, runtime::Notify wake) -> awaitable<void> {
      auto link = co_await reopener->reopen();
      out->link = std::move(link);
      out->done.store(true);
      wake.notify_one();
    }(reconnector_, outcome, wake_));
    const auto give_up = Clock::now() + ctx_.reconnect_timeout;
    for (;;) {
      if (abort_seen_->exchange(false)) {
        reopening.abort();
        co_await fail("user_aborted", "cancelled while waiting for the device to come back");
        co_return std::nullopt;
      }
      if (outcome->done.load()) break;
      if (Clock::now() >= give_up) {
        reopening.abort();
        break;
      }
      (void)co_await wake_.wait_until(give_up);
    }
    if (!outcome->done.load() || !outcome->link) {
      co_await fail("reconnect_failed", after_reboot ? "device did not return after the commit reboot"
                                                     : "link lost mid-transfer and the device did not come back");
      co_return std::nullopt;
    }
    co_return std::move(outcome->link);
  }

  // The update goes on over the new link: pending timers and messages of the old one go,
  // the stream is opted in again, and the transfer starts again from the resume point.
  awaitable<bool> take_new_link(transport::OpenedLink opened) {
    for (auto& [key, timer] : ctx_.timers) timer.abort();
    ctx_.timers.clear();
    while (messages_->try_recv()) {
    }
    auto old = std::move(ctx_.link);
    if (old) {
      (void)co_await old->close();
    }
    ctx_.link = std::move(opened.link);
    incoming_.emplace(std::move(opened.incoming));
    incoming_->attach_wake(wake_);
    if (auto s = stream()) {
      auto link = ctx_.link;
      auto size = co_await read_max_rx_before_stream(*s, *link, *incoming_, ctx_.reply_wait);
      if (size)
        protocol::store_at_least_one(ctx_.protocol, *size);
      else
        TLOG_WARN("no stream on the new link", field("detail", transport::transport_error_text(size.error())));
    }
    buffer_ = protocol::FrameBuffer{};
    ctx_.last_transport_error.reset();
    deadline_ = Clock::now() + ctx_.no_progress_timeout;
    co_return co_await feed(in::Start{});
  }

  DfuContext ctx_;
  std::optional<transport::IncomingReceiver> incoming_;
  std::optional<runtime::Receiver<DriverMessage>> messages_;
  std::shared_ptr<UpgradeEventSink> events_;
  std::shared_ptr<transport::LinkReopener> reconnector_;
  runtime::Executor executor_;
  runtime::Notify wake_;
  std::shared_ptr<std::atomic<bool>> abort_seen_ = std::make_shared<std::atomic<bool>>(false);
  runtime::TaskHandle<void> abort_watch_;
  protocol::FrameBuffer buffer_;
  Clock::time_point deadline_{};
  bool aborting_ = false;
  std::uint32_t reconnects_ = 0;
  // Stream failures: one on the current link, its text, and the links lost after one.
  bool stream_failed_ = false;
  std::optional<std::string> stream_error_;
  std::uint32_t stream_losses_ = 0;
};

}  // namespace

awaitable<void> dfu_delay_task(runtime::Sender<DriverMessage> messages, std::uint32_t ms, std::uint8_t key) {
  co_await runtime::sleep_for(std::chrono::milliseconds(ms));
  (void)co_await messages.send(driver_message::Timer{key});
}

DfuContext new_dfu_context(protocol::UpgradeProtocol protocol, std::shared_ptr<transport::HeadsetLink> link,
                           std::shared_ptr<const std::vector<std::uint8_t>> image, runtime::Sender<DriverMessage> messages) {
  DfuContext context(std::move(messages));
  context.image_length = protocol.total_size;
  context.protocol = protocol;
  context.link = std::move(link);
  context.image = std::move(image);
  return context;
}

awaitable<void> run_dfu(DfuContext context, transport::IncomingReceiver incoming, runtime::Receiver<DriverMessage> messages,
                        std::shared_ptr<UpgradeEventSink> events, std::shared_ptr<transport::LinkReopener> reconnector) {
  Driver driver(std::move(context), std::move(incoming), std::move(messages), std::move(events), std::move(reconnector));
  co_await driver.run();
}

}  // namespace tamri::gaia_runtime
