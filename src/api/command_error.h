// CommandError: the one error every command answers the page with, the only way to
// build one (which also logs it), its JSON form, and the conversions from the errors of
// the layers below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/expected.h"
#include "dongle-protocol/dongle_id.h"
#include "json/json.h"
#include "protocol/command_build_error.h"
#include "session/session_error.h"
#include "transport/transport_error.h"

namespace tamri::api {

class CommandError {
 public:
  const std::string& code() const { return code_; }
  const std::optional<std::string>& detail() const { return detail_; }

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  friend CommandError log_command_failure(std::string_view command, std::string_view code,
                                          std::optional<std::string> detail);
  CommandError(std::string code, std::optional<std::string> detail)
      : code_(std::move(code)), detail_(std::move(detail)) {}

  std::string code_;
  std::optional<std::string> detail_;
};

// Builds the error and writes the WARN record "command failed" (target
// tamri_app_lib::api) with the fields command, code and detail. `command` only names the
// failing command in the record.
CommandError log_command_failure(std::string_view command, std::string_view code,
                                 std::optional<std::string> detail = std::nullopt);

// {"code": ..., "detail": ... or null}; "detail" is always present.
json::OrderedValue serialize_command_error(const CommandError& error);

// The session error's code by kind; the detail is the rejection reason's name, the
// carried text (invalid_argument, protocol_error, internal) or none.
CommandError api_error_code(std::string_view command, const session::SessionError& error);

// For a command whose request answers only success or a SessionError: success and a
// superseded request both answer null (nothing logged); any other error is mapped by
// api_error_code.
expected<void, CommandError> device_command_result(std::string_view command,
                                                   expected<void, session::SessionError> result);

// The link failure's code by variant (a refusal keeps the dongle's own code), detail its
// display text.
CommandError transport_error_code(std::string_view command, const transport::TransportError& error);

// An encoder's refusal as the session error invalid_argument carrying its text.
session::SessionError session_invalid_argument(const protocol::CommandBuildError& error);

// The conversion family: the caller's code, the source's message as the detail.
CommandError command_error_with_address(std::string_view command, std::string_view code,
                                        dongle_protocol::DongleId address);
CommandError command_error_with_text(std::string_view command, std::string_view code, std::string text);
// `message`: the firmware fetch error's display text.
CommandError command_error_from_fetch(std::string_view command, std::string_view code, std::string message);
// `message`: the window shell's error text.
CommandError command_error_from_framework(std::string_view command, std::string_view code, std::string message);
// Detail: the session error's display text (not its bare carried text).
CommandError command_error_from_session(std::string_view command, std::string_view code,
                                        const session::SessionError& error);
// `message`: the self-updater's error text.
CommandError command_error_from_updater(std::string_view command, std::string_view code, std::string message);
CommandError command_error_from_io(std::string_view command, std::string_view code, std::error_code error);
CommandError command_error_from_io(std::string_view command, std::string_view code, std::string message);

}  // namespace tamri::api
