// The preparation of a headset firmware update, as start_upgrade runs it: one object whose
// steps each take what the update needs (the claim on the shared state, the image, the
// payload limit, the session's link, the dongle's lease, the stream) and whose launch hands
// it on to the update's task. What it still holds when it stops short is given back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/command_error.h"
#include "api/dispatcher.h"
#include "commands/app_state.h"
#include "commands/connection.h"
#include "commands/upgrade.h"
#include "core/event_sink.h"
#include "core/expected.h"
#include "dongle-protocol/dongle_id.h"
#include "firmware/catalogue.h"
#include "protocol/headset_model.h"
#include "runtime/task.h"
#include "session/client.h"
#include "session/lease.h"
#include "session/manager.h"
#include "session/session_error.h"

namespace tamri::commands {

// Why a preparation stopped short of the launch: an abandon (an abort or a disconnect seen
// between steps; the command answers null) or a refusal. A refusal's command error is built,
// and so logged, only once what the preparation held has been given back.
class PreparationStop {
 public:
  static PreparationStop abandoned();
  static PreparationStop refused(std::string_view code, std::optional<std::string> detail = std::nullopt);
  // The session error as its own code (api_error_code).
  static PreparationStop session_refused(session::SessionError error);
  // The caller's code, the session error's text as the detail.
  static PreparationStop session_failed(std::string_view code, session::SessionError error);

  bool is_abandon() const { return form_ == Form::Abandon; }
  // Builds the command's error (which writes its "command failed" record).
  api::CommandError command_error() const;

 private:
  enum class Form : std::uint8_t { Abandon, Refusal, SessionCode, SessionText };
  explicit PreparationStop(Form form) : form_(form) {}

  Form form_;
  std::string code_;
  std::optional<std::string> detail_;
  std::optional<session::SessionError> session_error_;
};

class PreparationGuard;

using PreparationStep = boost::asio::awaitable<tamri::expected<void, PreparationStop>>;

// One start_upgrade. The steps run in the order they are declared, each once; a failed step
// stops the preparation. `launch` hands the leased link and the dongle lease to the update's
// task. Until then the object holds them: `give_back` closes the link and then ends the
// dongle lease, awaiting each, and should the object go without it (the command's task
// dropped), the link's and the lease's own destructors give them back. The claim's guard
// clears `preparing` on every way out that did not launch.
class UpgradePreparation {
 public:
  UpgradePreparation(const UpgradeOptions& options, const firmware::CatalogueSettings& catalogue,
                     std::shared_ptr<EventSink> events, std::shared_ptr<AppState> state,
                     session::SessionManager& sessions, DongleSide& dongles, std::string branch_id,
                     runtime::Executor executor);
  UpgradePreparation(const UpgradePreparation&) = delete;
  UpgradePreparation& operator=(const UpgradePreparation&) = delete;
  ~UpgradePreparation();

  // Refusals that change nothing (a dongle update, a busy update, no headset, nothing
  // staged), then the claim: `preparing` set, the headset copied, the guard armed.
  PreparationStep claim();
  // A headset behind a dongle: the dongle's target read again must be able to carry it.
  PreparationStep check_dongle_target();
  // The model, then the image: the staged file, or the branch's download, verified.
  PreparationStep obtain_image();
  // An abort or a disconnect that arrived since the last step abandons the preparation.
  PreparationStep stop_point();
  // The session's transport set for the update, and its receive limit read.
  PreparationStep negotiate_payload_limit();
  // The session lends its link; the chunk limit follows from the link's payload limit.
  PreparationStep lease_session_link();
  // A headset behind a dongle: the dongle's headset-upgrade lease.
  PreparationStep lease_dongle();
  // A link that offers an upgrade stream: opted in, its answer is the chunk size.
  PreparationStep open_stream();
  // The driver's context built and its task spawned, for the same headset and only when
  // nobody asked to stop; otherwise an abandon.
  PreparationStep launch();

  // Every step with the stop points between, in order.
  PreparationStep run();
  // Gives back what the preparation still holds: the session client dropped, the leased
  // link closed, then the dongle lease ended, each awaited.
  boost::asio::awaitable<void> give_back();
  // The command's answer to `run`'s outcome: what is held is given back first; then an
  // abandon is reported (an event while a headset is connected, else a log record) and
  // answers null, and a refusal answers with its error.
  boost::asio::awaitable<api::CommandOutcome> finish(tamri::expected<void, PreparationStop> prepared);


 private:
  boost::asio::awaitable<tamri::expected<std::vector<std::uint8_t>, PreparationStop>> download_image(
      protocol::HeadsetModel model);
  boost::asio::awaitable<void> report_abandon();

  const UpgradeOptions& options_;
  const firmware::CatalogueSettings& catalogue_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<AppState> state_;
  session::SessionManager& sessions_;
  DongleSide& dongles_;
  std::string branch_id_;
  runtime::Executor executor_;

  // Declared before what the steps take, so that it clears the flags after they have gone.
  std::unique_ptr<PreparationGuard> claim_guard_;
  ConnectedHeadset headset_;
  std::shared_ptr<const std::vector<std::uint8_t>> staged_;
  std::optional<dongle_protocol::DongleId> dongle_id_;
  std::vector<std::uint8_t> image_;
  std::uint32_t file_id_ = 0;
  std::optional<session::SessionClient> client_;
  std::uint32_t payload_limit_ = 0;
  // The dongle lease before the link, so that a dropped preparation gives the link back first.
  std::function<boost::asio::awaitable<void>()> end_dongle_lease_;
  std::optional<session::LeasedLink> leased_;
  std::uint32_t chunk_ = 0;
};

}  // namespace tamri::commands
