// The dongle upgrade job: the start and abort commands, the supervisor that keeps the
// system awake and reports the final state, the run (image, control session out of the
// way, transfer, version read-back) and the progress observer.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/command_error.h"
#include "dongle/service.h"

namespace tamri::dongle {

// Reports progress once per whole percent and every phase, through the service's sink.
class ProgressObserver final : public upgrade::UpgradeObserver {
 public:
  explicit ProgressObserver(std::shared_ptr<DongleEventSink> events) : events_(std::move(events)) {}
  // A "dongle_upgrade://progress" event when the whole percent changes.
  void progress(std::uint32_t sent, std::uint32_t total) override;
  // The phase logged, and a "dongle_upgrade://phase" event.
  void phase(dongle_dfu::DfuPhase phase) override;

 private:
  std::shared_ptr<DongleEventSink> events_;
  std::mutex lock_;
  std::optional<std::uint64_t> last_percent_;
};

// Answers at once; the run goes on in the background.
boost::asio::awaitable<expected<void, api::CommandError>> start_dongle_upgrade(std::shared_ptr<DongleService> service,
                                                                               std::string device_id);
expected<void, api::CommandError> abort_dongle_upgrade(DongleService& service);

boost::asio::awaitable<void> supervise_dongle_upgrade(std::shared_ptr<DongleService> service,
                                                      dongle_protocol::DongleId id, DongleUpdatePlan plan,
                                                      upgrade::CancelToken cancel);
// Success, or the reason text.
boost::asio::awaitable<expected<void, std::string>> run_dongle_upgrade(std::shared_ptr<DongleService> service,
                                                                       dongle_protocol::DongleId id,
                                                                       DongleUpdatePlan plan,
                                                                       upgrade::CancelToken cancel);

}  // namespace tamri::dongle
