// Building, logging and converting command errors.
#include "api/command_error.h"

#include <fmt/format.h>

#include "core/debug_text.h"
#include "logging/log.h"

namespace tamri::api {

namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::api";

}  // namespace

// Every CommandError built in this file comes from here, so each failure gives one warning. Making
// an error has that side effect: don't build one just to compare or discard it.
CommandError log_command_failure(std::string_view command, std::string_view code, std::optional<std::string> detail) {
  // Logging has to come before the return, which moves detail away.
  TLOG_WARN("command failed", logging::field("command", command), logging::field("code", code),
            logging::display("detail", debug_optional_quoted(detail)));
  return CommandError(std::string(code), std::move(detail));
}

// The detail key is written even when there is no detail, as null, so a reader can tell a missing
// detail from an empty text.
json::OrderedValue serialize_command_error(const CommandError& error) {
  json::OrderedValue out = json::OrderedValue::object();
  out["code"] = error.code();
  // Both branches are wrapped in OrderedValue because the conditional operator needs one common
  // type for a string and nullptr.
  out["detail"] = error.detail() ? json::OrderedValue(*error.detail()) : json::OrderedValue(nullptr);
  return out;
}

// Code and detail are both derived from the session error; command_error_from_session is the
// variant for a caller that picks its own code.
CommandError api_error_code(std::string_view command, const session::SessionError& error) {
  return log_command_failure(command, session::command_code(error), session::command_detail(error));
}

expected<void, CommandError> device_command_result(std::string_view command,
                                                   expected<void, session::SessionError> result) {
  // A superseded command counts as success and leaves no warning. The success test comes first
  // because error() may only be read on a failed result.
  if (result || result.error().kind == session::SessionError::Kind::Superseded) return {};
  return unexpected(api_error_code(command, result.error()));
}

CommandError transport_error_code(std::string_view command, const transport::TransportError& error) {
  return log_command_failure(command, transport::transport_error_code_name(error), transport::transport_error_text(error));
}

// Yields a session error, not a command error, so nothing is logged at this point; the warning
// comes if it is later passed to api_error_code or device_command_result.
session::SessionError session_invalid_argument(const protocol::CommandBuildError& error) {
  return session::SessionError::invalid_argument(protocol::to_string(error));
}

CommandError command_error_with_address(std::string_view command, std::string_view code,
                                        dongle_protocol::DongleId address) {
  return log_command_failure(command, code, dongle_protocol::format_bt_address(address));
}
CommandError command_error_with_text(std::string_view command, std::string_view code, std::string text) {
  return log_command_failure(command, code, std::move(text));
}
CommandError command_error_from_fetch(std::string_view command, std::string_view code, std::string message) {
  return log_command_failure(command, code, std::move(message));
}
CommandError command_error_from_framework(std::string_view command, std::string_view code, std::string message) {
  return log_command_failure(command, code, std::move(message));
}
// The detail is the error's whole to_string text, where api_error_code uses command_detail.
CommandError command_error_from_session(std::string_view command, std::string_view code,
                                        const session::SessionError& error) {
  return log_command_failure(command, code, session::to_string(error));
}
CommandError command_error_from_updater(std::string_view command, std::string_view code, std::string message) {
  return log_command_failure(command, code, std::move(message));
}
// Only the message text of the error is kept; its number and category do not reach the log or the
// answer. The overload below takes a text the caller has already composed.
CommandError command_error_from_io(std::string_view command, std::string_view code, std::error_code error) {
  return log_command_failure(command, code, error.message());
}
CommandError command_error_from_io(std::string_view command, std::string_view code, std::string message) {
  return log_command_failure(command, code, std::move(message));
}

}  // namespace tamri::api
