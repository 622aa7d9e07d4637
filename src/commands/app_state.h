// AppState: the connection and update commands' one piece of shared memory: the
// headset of the current session, the headset firmware update's bookkeeping, the
// staged firmware file and the keys of the last discovery list. Every field lies behind
// one FIFO asynchronous mutex; commands hold it only for a few reads and writes, never
// across a wait on a headset, a link or a task. The close guard and the busy probe only
// try it, from any thread, and never wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gaia_runtime/dfu.h"
#include "protocol/session_info.h"
#include "protocol/upgrade_protocol.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/notify.h"
#include "runtime/task.h"

namespace tamri::commands {

// The questions a headset firmware update asks the user (the update protocol's own).
using protocol::ConfirmKind;

// The user's answer to the question the update waits for.
struct ConfirmAnswer {
  bool proceed = false;
  ConfirmKind kind = ConfirmKind::TransferComplete;
  bool operator==(const ConfirmAnswer&) const = default;
};

// The answer as the update driver's message channel carries it.
gaia_runtime::DriverMessage driver_message_of(const ConfirmAnswer& answer);

// The question the running update waits for (none: no question).
using PendingConfirm = runtime::Mutex<std::optional<ConfirmKind>>;

// The headset of the current session, as connect recorded it.
struct ConnectedHeadset {
  std::string device_id;         // as the page passed it to connect
  std::string name;              // the Bluetooth name given to the session
  std::string model;             // "qmx702", "qmx40" or empty
  std::string firmware_version;  // empty when unknown
  std::uint8_t battery_percent = 0;  // 0 when unknown
  bool operator==(const ConnectedHeadset&) const = default;
};

// The running (or finished, not yet dropped) headset firmware update task.
struct UpgradeTask {
  static constexpr std::size_t kInputCapacity = 64;
  runtime::Sender<gaia_runtime::DriverMessage> input_tx;  // confirm and abort answer through it
  runtime::Notify abort_notify;             // the driver wakes on it for a user abort
  runtime::TaskHandle<void> join;           // finished: ended in any way
};

struct AppStateFields {
  std::optional<ConnectedHeadset> connected_headset;
  // Made once with the state and never replaced; holders keep copies of the reference.
  std::shared_ptr<PendingConfirm> pending_confirm = std::make_shared<PendingConfirm>();
  std::set<std::string> last_discovery;  // device keys of the last discover answer
  std::optional<UpgradeTask> upgrade_task;
  std::shared_ptr<const std::vector<std::uint8_t>> staged_firmware;
  bool preparing = false;        // start_upgrade prepares; its task does not exist yet
  bool abort_requested = false;  // abort (or disconnect) arrived while preparing
};

class AppState {
 public:
  using Guard = runtime::MutexGuard<AppStateFields>;

  // Waits for the lock, first come first served (tasks only).
  boost::asio::awaitable<Guard> lock() { return fields_.lock(); }
  // The lock at once, or none when another holder has it or someone queues. Any thread.
  std::optional<Guard> try_lock() { return fields_.try_lock(); }

 private:
  runtime::Mutex<AppStateFields> fields_;
};

// True while an update is being prepared, or its task is recorded and has not finished.
bool upgrade_busy(const AppStateFields& fields);
// The non-waiting form of the close guard and the busy probe: a lock held elsewhere
// counts as busy without looking at the fields.
bool upgrade_busy_now(AppState& state);

// Forgets the connected headset; a preparation in progress is told to stop.
void clear_headset_record(AppStateFields& fields);
std::optional<ConnectedHeadset> clone_connected_headset(const AppStateFields& fields);

// The connected-headset record of a session that has become ready.
ConnectedHeadset headset_record_from_info(const protocol::SessionInfo& info);

}  // namespace tamri::commands
