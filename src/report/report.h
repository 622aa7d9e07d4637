// Feedback reports: the page's feedback form checked and sent to the feedback relay as
// one JSON POST. Nothing but what the user typed (and one attached text file) is sent;
// the address, the message and the attachment are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/command_error.h"
#include "api/dispatcher.h"
#include "core/expected.h"
#include "json/json.h"
#include "json/read.h"
#include "platform/https_client.h"

namespace tamri::report {

inline constexpr std::uint64_t kAttachmentLimit = 204'800;

struct FeedbackAttachment {
  std::string name;
  std::string data_base64;
};

struct FeedbackRequest {
  std::string name;
  std::string email;
  std::string message;
  std::optional<FeedbackAttachment> attachment;
};

// Trimmed: an "@" not at the start, a "." somewhere after it, no white space.
bool is_valid_email(std::string_view text);

// The decoded size of Base64 text, worked out from its length and padding without
// decoding it. Trailing white space does not count; "=" alone counts 0.
std::uint64_t base64_decoded_len(std::string_view text);

// Steps that refuse a request before anything is built: name, address, message, and
// the attachment's size.
expected<void, api::CommandError> check_feedback(const FeedbackRequest& request);

// The POST body: {"email", "subject", "message", "attachment"?}.
json::OrderedValue build_feedback_message(const FeedbackRequest& request);

// What the relay answered.
struct RelayAnswer {
  long status = 0;
  std::string body;
};

// Sends the body as one POST to the relay; the error is the client's text. `sending`
// is called once the client is ready, just before the request goes out (not when the
// client cannot be made).
using RelayPost =
    std::function<expected<RelayAnswer, std::string>(std::string body, const std::function<void()>& sending)>;

// Posts to `url` over a new HTTPS client per request (the relay's root in the
// program; whole exchange bounded by 30 s unless the options say otherwise).
RelayPost https_relay_post(std::string url, platform::HttpsClientOptions options);
platform::HttpsClientOptions relay_client_options();

// The whole command: checks, body, send, and the relay's answer.
expected<void, api::CommandError> send_feedback(const FeedbackRequest& request, const RelayPost& post);

// The relay's answer as the command's: 2xx null, else "report_rejected" with the
// relay's "error" text or the status.
expected<void, api::CommandError> relay_outcome(const RelayAnswer& answer);

// "send_feedback", posting through `post`.
void register_commands(api::Dispatcher& dispatcher, RelayPost post);

}  // namespace tamri::report

template <>
struct tamri::json::Reader<tamri::report::FeedbackAttachment> {
  static expected<tamri::report::FeedbackAttachment, Error> read(const Value& v) {
    tamri::report::FeedbackAttachment out;
    TAMRI_TRY(read_record(v, "struct FeedbackAttachment",
                          {field("name", out.name), field("data_base64", out.data_base64)}));
    return out;
  }
};

template <>
struct tamri::json::Reader<tamri::report::FeedbackRequest> {
  static expected<tamri::report::FeedbackRequest, Error> read(const Value& v) {
    tamri::report::FeedbackRequest out;
    TAMRI_TRY(read_record(v, "struct FeedbackRequest",
                          {field("name", out.name), field("email", out.email), field("message", out.message),
                           field_or_default("attachment", out.attachment)}));
    return out;
  }
};
