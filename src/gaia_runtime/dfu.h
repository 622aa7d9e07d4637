// The headset update driver: the task that carries one headset firmware update from its
// first packet to completion or failure. It steps the upgrade protocol machine, executes
// the actions it returns on the leased link, keeps a no-progress deadline, rides out
// link drops and the commit reboot, and reports everything as UpgradeEvent values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/upgrade_protocol.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "transport/headset_link.h"

namespace tamri::gaia_runtime {

namespace driver_message {
struct Timer {
  std::uint8_t key = 0;
};
struct ImageBytes {
  std::vector<std::uint8_t> bytes;
  std::uint32_t offset = 0;
  bool last = false;
};
struct Confirm {
  protocol::ConfirmKind kind = protocol::ConfirmKind::None;
  bool proceed = false;
};
struct DataDrained {};
}  // namespace driver_message

// What reaches the driver through its message channel, in the order of their indexes.
using DriverMessage = std::variant<driver_message::Timer, driver_message::ImageBytes, driver_message::Confirm,
                                   driver_message::DataDrained>;
// The driver's message channel's capacity (the confirm and abort commands share it).
inline constexpr std::size_t kDriverMessageCapacity = 64;

namespace upgrade_event {
struct Progress {
  std::uint32_t bytes_sent = 0;
  std::uint32_t total = 0;
  std::uint32_t percent = 0;
  bool operator==(const Progress&) const = default;
};
struct Phase {
  std::string stage;  // "rebooting", "committing", "reconnecting"
  bool operator==(const Phase&) const = default;
};
struct Confirm {
  protocol::ConfirmKind kind = protocol::ConfirmKind::None;
  bool operator==(const Confirm&) const = default;
};
struct Completed {
  bool operator==(const Completed&) const = default;
};
struct Failed {
  std::string reason;
  std::optional<std::string> detail;
  bool operator==(const Failed&) const = default;
};
}  // namespace upgrade_event

using UpgradeEvent = std::variant<upgrade_event::Progress, upgrade_event::Phase, upgrade_event::Confirm,
                                  upgrade_event::Completed, upgrade_event::Failed>;

// Where the driver reports; it awaits every delivery before it goes on.
class UpgradeEventSink {
 public:
  virtual ~UpgradeEventSink() = default;
  virtual boost::asio::awaitable<void> deliver(UpgradeEvent event) = 0;
};

using Duration = std::chrono::steady_clock::duration;

struct DfuContext {
  explicit DfuContext(runtime::Sender<DriverMessage> sender) : messages(std::move(sender)) {}

  std::optional<std::string> last_transport_error;
  Duration no_progress_timeout = std::chrono::seconds(60);
  Duration abort_timeout = std::chrono::seconds(5);
  Duration write_timeout = std::chrono::seconds(15);
  std::shared_ptr<transport::HeadsetLink> link;
  std::shared_ptr<const std::vector<std::uint8_t>> image;
  runtime::Sender<DriverMessage> messages;
  std::map<std::uint8_t, runtime::TaskHandle<void>> timers;
  runtime::Notify abort;
  protocol::UpgradeProtocol protocol;
  std::uint32_t image_length = 0;
  bool reboot_expected = false;
  std::uint8_t frame_version = 1;
  // The further waits of the driver; tests shrink them.
  Duration stream_timeout = std::chrono::seconds(25);     // a stream batch to begin or drain; the floor of writes on a stream
  Duration reconnect_timeout = std::chrono::seconds(330); // the device to come back after a drop
  std::uint32_t reconnect_limit = 5;                      // drops in a row without device traffic
  Duration reply_wait = std::chrono::seconds(10);         // MAX_RX on a new link with a stream
  // Where the packet trace goes (standard error unless a test captures it).
  std::function<void(std::string_view line)> trace_out;
};

// The context as the update command builds it: the machine with the image length set,
// the system's waits, and a fresh abort notifier.
DfuContext new_dfu_context(protocol::UpgradeProtocol protocol, std::shared_ptr<transport::HeadsetLink> link,
                           std::shared_ptr<const std::vector<std::uint8_t>> image, runtime::Sender<DriverMessage> messages);

// The driver task. Returns when the update has ended (the outcome is in the events);
// it then closes its message receiver and the current link.
boost::asio::awaitable<void> run_dfu(DfuContext context, transport::IncomingReceiver incoming,
                                     runtime::Receiver<DriverMessage> messages, std::shared_ptr<UpgradeEventSink> events,
                                     std::shared_ptr<transport::LinkReopener> reconnector);

// A timer of the driver's: sleeps `ms`, then sends Timer(`key`) into the driver's
// channel, waiting for room when the channel is full (a send error is ignored).
boost::asio::awaitable<void> dfu_delay_task(runtime::Sender<DriverMessage> messages, std::uint32_t ms,
                                            std::uint8_t key);

}  // namespace tamri::gaia_runtime
