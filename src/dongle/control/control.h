// One control session per attached dongle: it owns the pump of the dongle's control
// collection and one task that reads the dongle's identity and state at start, then
// serves mode changes, pairing, peer reads and the microphone mute one at a time,
// matches every reply and completion to its request, applies STATUS events and
// publishes what it knows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/expected.h"
#include "dongle-hid/link.h"
#include "dongle-hid/pump.h"
#include "dongle-protocol/control_error.h"
#include "dongle-protocol/v2.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/watch.h"

#include <boost/asio/awaitable.hpp>

namespace tamri::dongle {

using dongle_protocol::ControlError;
using dongle_protocol::DongleInfo;
using dongle_protocol::DongleMode;
using dongle_protocol::DongleStatus;
using dongle_protocol::LocalMicMute;
using dongle_protocol::PeerInfo;
using dongle_protocol::TransportPolicy;
using dongle_protocol::V2Frame;

enum class SetModeResult : std::uint8_t { Applied = 0, NoChange = 1, StoredNotActive = 2 };
std::string_view to_string(SetModeResult result);  // "applied", "no_change", "stored_not_active"

// The session's waits; the program's values are the defaults.
struct SessionTimings {
  std::chrono::steady_clock::duration reply = std::chrono::seconds(1);
  std::chrono::steady_clock::duration mode_completion = std::chrono::seconds(20);
  std::chrono::steady_clock::duration pairing_completion = std::chrono::seconds(5);
  std::chrono::steady_clock::duration mute_set_reply = std::chrono::seconds(3);
  int get_info_attempts = 3;
  dongle_hid::PumpOptions pump{};
};

// What the session knows of its dongle; exists once GET_INFO has been read.
struct ControlState {
  std::optional<PeerInfo> peer;
  std::optional<DongleStatus> status;
  DongleInfo info;
  std::optional<LocalMicMute> local_mic_mute;

  friend bool operator==(const ControlState&, const ControlState&) = default;
};

template <class T>
using ControlResult = tamri::expected<T, ControlError>;
template <class T>
using ReplySender = runtime::OneShotSender<ControlResult<T>>;

namespace command {
struct SetMode {
  std::optional<TransportPolicy> transport;
  DongleMode mode;
  ReplySender<SetModeResult> reply;
};
struct StartPairing {
  ReplySender<void> reply;
};
struct ReadPeer {
  ReplySender<PeerInfo> reply;
};
struct SetLocalMicMute {
  bool enabled;
  ReplySender<LocalMicMute> reply;
};
}  // namespace command

using ControlCommand = std::variant<command::SetMode, command::StartPairing, command::ReadPeer, command::SetLocalMicMute>;
// What the commands channel carries (its waiting senders need an empty value); always set.
using QueuedCommand = std::optional<ControlCommand>;

// Called on the session task, synchronously, at every publication; must not block.
using LiveStateCallback = std::function<void(const ControlState&)>;

// Shared between the handle and the task: set once, wakes the task's one wait.
struct Cancellation {
  std::atomic<bool> cancelled{false};
  runtime::Notify wake;

  void cancel() {
    cancelled.store(true);
    wake.notify_one();
  }
};

inline constexpr std::size_t kCommandCapacity = 8;

// The handle of one session; share it by reference counting.
class ControlSession {
 public:
  ControlSession(runtime::Sender<QueuedCommand> commands, runtime::WatchReceiver<std::optional<ControlState>> state,
                 std::shared_ptr<Cancellation> cancellation)
      : commands_(std::move(commands)), state_(std::move(state)), cancellation_(std::move(cancellation)) {}

  boost::asio::awaitable<ControlResult<SetModeResult>> set_mode(DongleMode mode, std::optional<TransportPolicy> transport);
  boost::asio::awaitable<ControlResult<void>> start_pairing();
  boost::asio::awaitable<ControlResult<PeerInfo>> read_peer();
  boost::asio::awaitable<ControlResult<LocalMicMute>> set_local_mic_mute(bool enabled);

  // Cancels the session and waits until its task (and its pump) has ended. A second
  // close returns at once.
  boost::asio::awaitable<void> close();

  // The latest published state (none before the first publication).
  runtime::WatchReceiver<std::optional<ControlState>> state() const { return state_; }

  // True once the session was closed or its task has finished.
  bool ended() const;

  // Installs the task's handle (start_control_session does).
  void set_task(runtime::TaskHandle<void> task);

 private:
  template <class T, class Make>
  boost::asio::awaitable<ControlResult<T>> ask(Make make);

  runtime::Sender<QueuedCommand> commands_;
  runtime::WatchReceiver<std::optional<ControlState>> state_;
  std::shared_ptr<Cancellation> cancellation_;
  mutable std::mutex task_lock_;
  std::optional<runtime::TaskHandle<void>> task_;
};

// Starts the pump "control" on the link and the session task on `executor`; the
// operating system's error when the pump thread cannot be started.
tamri::expected<std::shared_ptr<ControlSession>, std::error_code> start_control_session(
    dongle_hid::HidLink link, SessionTimings timings, LiveStateCallback callback, runtime::Executor executor);

// The session task over a pump that is already running (`timings.pump` is not used): the
// one above starts it on its link's pump thread.
std::shared_ptr<ControlSession> start_control_session_on_pump(dongle_hid::LinkPump pump, SessionTimings timings,
                                                              LiveStateCallback callback, runtime::Executor executor);

// ---- The session's synchronous core: what happens to every inbound frame. ----

enum class PendingKind : std::uint8_t { ModeChange, Pairing };

struct PendingCommand {
  PendingKind kind;
  std::variant<ReplySender<SetModeResult>, ReplySender<void>> reply;
  runtime::Deadline deadline;
  std::uint16_t request_id;
  bool extended;
  std::uint8_t opcode;
};

// The answer to one request.
struct ControlResponse {
  std::vector<std::uint8_t> payload;
  std::uint16_t request_id = 0;
  std::uint8_t opcode = 0;
  std::uint8_t status = 0;
};

class ControlCore {
 public:
  ControlCore(SessionTimings timings, runtime::WatchSender<std::optional<ControlState>> state_tx,
              LiveStateCallback callback)
      : timings(timings), state_tx_(std::move(state_tx)), callback_(std::move(callback)) {}

  // The next request id: never 0, 1 again after 65535.
  std::uint16_t next_request_id();

  void handle_control_report(std::span<const std::uint8_t> report);
  void route_control_frame(const V2Frame& frame);
  void handle_control_completion(const V2Frame& frame);
  // Applies a STATUS record; true when it was accepted.
  bool handle_control_status(std::span<const std::uint8_t> payload);
  void publish_control_state();

  // What the refusal tables read: present when GET_INFO and a STATUS record are known.
  std::optional<dongle_protocol::StatusActivity> status_activity() const;
  bool microphone_flag() const { return dongle_protocol::microphone_flag(status_activity()); }
  ControlError control_error_code(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason) const;
  void complete_pending_command(PendingCommand command, std::uint8_t result, std::uint8_t reason, std::uint8_t scope,
                                bool microphone);

  SessionTimings timings;
  std::uint16_t last_request_id = 0;
  std::optional<PendingCommand> pending;
  std::optional<ControlState> state;
  bool peer_refresh_needed = false;
  bool mute_supported = false;

 private:
  runtime::WatchSender<std::optional<ControlState>> state_tx_;
  LiveStateCallback callback_;
};

}  // namespace tamri::dongle
