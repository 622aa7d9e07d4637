// Checking, building and sending a feedback report.
#include "report/report.h"

#include <system_error>

#include <fmt/format.h>

#include "core/expected.h"
#include "api/argument_checks.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/build_settings.h"
#include "runtime/blocking.h"

namespace tamri::report {
namespace {

// Checks a feedback request, turns it into a JSON message and posts it to a relay, whose answer
// becomes success or a command error. The registered command runs send_feedback on the network
// pool; a request that fails the check never reaches the post. The post gives an error text only
// when no status came; a refusal comes back as an answer for relay_outcome to judge. Calls share
// only the URL and the client options, and each makes its own client.
constexpr std::string_view kLogTarget = "tamri_app_lib::report";
constexpr std::string_view kCommand = "send_feedback";
using logging::field;

bool has_whitespace(std::string_view text) {
  // Decoding is needed: the Unicode spaces are multi-byte.
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    const std::string_view trimmed = trim_unicode_whitespace(rest);
    // White space at the front makes the trimmed view start later or come out empty. Space further
    // on is found when the loop gets there: in "a b", at i = 1.
    if (trimmed.empty() || trimmed.data() != rest.data()) return true;
    // Step over one UTF-8 sequence.
    const auto lead = static_cast<unsigned char>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return false;
}

}  // namespace

bool is_valid_email(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  const std::size_t at = t.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (t.substr(at + 1).find('.') == std::string_view::npos) return false;
  return !has_whitespace(t);
}

// Worked out from the length alone, with no decoding or check of the characters: eight characters
// ending in "==" give 6 - 2 = 4. Two or three characters left over after the groups of four add 1
// or 2 bytes, a single one adds none.
std::uint64_t base64_decoded_len(std::string_view text) {
  // Only trailing white space is dropped: find where the trimmed text ends.
  const std::string_view trimmed = trim_unicode_whitespace(text);
  const std::size_t length = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  const std::string_view kept = text.substr(0, length);
  std::uint64_t padding = 0;
  for (std::size_t i = kept.size(); i > 0 && padding < 2 && kept[i - 1] == '='; --i) ++padding;
  const std::uint64_t extra = kept.size() % 4 == 2 ? 1 : kept.size() % 4 == 3 ? 2 : 0;
  const std::uint64_t whole = static_cast<std::uint64_t>(kept.size() / 4) * 3 + extra;
  // Padding that stands alone ("=", "==") would take the count below zero.
  return whole > padding ? whole - padding : 0;
}

// The first broken rule decides the error. The attachment is measured by its decoded size, and one
// of exactly kAttachmentLimit bytes passes.
expected<void, api::CommandError> check_feedback(const FeedbackRequest& request) {
  if (trim_unicode_whitespace(request.name).empty())
    return unexpected(api::invalid_argument_error(kCommand, "name", "empty"));
  if (!is_valid_email(request.email)) return unexpected(api::log_command_failure(kCommand, "report_invalid_email"));
  if (trim_unicode_whitespace(request.message).empty())
    return unexpected(api::invalid_argument_error(kCommand, "message", "empty"));
  if (request.attachment) {
    const std::uint64_t size = base64_decoded_len(request.attachment->data_base64);
    if (size > kAttachmentLimit)
      return unexpected(api::invalid_argument_error(kCommand, "attachment", fmt::format("{} bytes", size)));
  }
  return {};
}

// Trims again, because check_feedback trims only for its tests and leaves the request as it came.
// The attachment's text goes out unchanged.
json::OrderedValue build_feedback_message(const FeedbackRequest& request) {
  const std::string name(trim_unicode_whitespace(request.name));
  json::OrderedValue out = json::OrderedValue::object();
  out["email"] = std::string(trim_unicode_whitespace(request.email));
  out["subject"] = "Tamri App Feedback from " + name;
  out["message"] = "From: " + name + "\n\n" + std::string(trim_unicode_whitespace(request.message));
  if (request.attachment) {
    json::OrderedValue attachment = json::OrderedValue::object();
    attachment["name"] = request.attachment->name;
    attachment["content_type"] = "text/plain";
    attachment["data_base64"] = request.attachment->data_base64;
    out["attachment"] = std::move(attachment);
  }
  return out;
}

expected<void, api::CommandError> relay_outcome(const RelayAnswer& answer) {
  if (answer.status >= 200 && answer.status <= 299) {
    TLOG_INFO("feedback sent", field("status", platform::status_text(static_cast<int>(answer.status))));
    return {};
  }
  // Stands unless the body is a JSON object with a string "error"; an empty body does not parse
  // and so keeps it.
  std::string detail = platform::status_text(static_cast<int>(answer.status));
  if (auto parsed = json::parse(answer.body); parsed && parsed->is_object()) {
    if (const json::Value* error = json::find_member(*parsed, "error"); error && error->is_string())
      detail = error->get<std::string>();
  }
  return unexpected(api::log_command_failure(kCommand, "report_rejected", std::move(detail)));
}

expected<void, api::CommandError> send_feedback(const FeedbackRequest& request, const RelayPost& post) {
  TAMRI_TRY(check_feedback(request));
  std::string body = json::dump(build_feedback_message(request));
  // Holds request by reference, so the post must call it before returning. https_relay_post does
  // so once its client exists: a failed set-up logs no sending line.
  auto answer = post(std::move(body), [&request] {
    TLOG_INFO("sending feedback", field("attachment", request.attachment.has_value()));
  });
  if (!answer) return unexpected(api::log_command_failure(kCommand, "report_failed", std::move(answer).error()));
  return relay_outcome(*answer);
}

platform::HttpsClientOptions relay_client_options() {
  platform::HttpsClientOptions options;
  options.user_agent = std::string(platform::kServicesUserAgent);
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(30);
  return options;
}

RelayPost https_relay_post(std::string url, platform::HttpsClientOptions options) {
  return [url = std::move(url), options = std::move(options)](
             std::string body, const std::function<void()>& sending) -> expected<RelayAnswer, std::string> {
    auto client = TAMRI_TRY(platform::HttpsClient::create(options));
    sending();
    platform::HttpsRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    request.body = std::move(body);
    // An accepted report's body is not read; a refusal's is read up to a bound, and
    // what does not arrive whole reads as an empty text. A refusal longer than the bound
    // (announced so, or found so as it comes) is not read on: it could not be the
    // relay's error record, and a relay that then stalled would hold the call until
    // the time-out.
    constexpr std::size_t kKeptBody = 64 * 1024;
    RelayAnswer answer;
    bool head = false;
    platform::StreamHandlers handlers;
    handlers.on_head = [&](const platform::HttpsResponse& response) {
      head = true;
      answer.status = response.status;
      if (response.success()) return false;
      const auto announced = response.content_length();
      // Without an announced length the reading goes on, and on_chunk keeps the bound.
      return !(announced && *announced > kKeptBody);
    };
    handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) {
      // The body never exceeds kKeptBody, so the subtraction cannot wrap: with 65,000 bytes held,
      // a chunk of 536 still fits and one of 537 ends the reading.
      if (chunk.size() > kKeptBody - answer.body.size()) return false;
      answer.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return true;
    };
    auto sent = client.stream_blocking(std::move(request), std::move(handlers));
    if (!head) return unexpected(sent ? std::string("no answer") : std::move(sent).error().message);
    // The status alone decides success: a stream that ends in an error after a 2xx head still
    // counts as an accepted report.
    if (!sent && answer.status >= 200 && answer.status <= 299) return answer;
    // A partial body is dropped, so that relay_outcome falls back to the status text.
    if (!sent) answer.body.clear();
    return answer;
  };
}

void register_commands(api::Dispatcher& dispatcher, RelayPost post) {
  // The post waits on the relay: it runs on the network pool.
  dispatcher.add_async(
      std::string(kCommand),
      [post = std::move(post)](FeedbackRequest request) {
        // The handler can run many times, so post is copied and only the request moved. The task
        // owns both, as send_feedback takes them by reference.
        return runtime::run_network([post, request = std::move(request)] { return send_feedback(request, post); },
                                    [](std::error_code why) -> expected<void, api::CommandError> {
                                      return unexpected(api::log_command_failure(
                                          kCommand, "report_failed", "no thread for the request: " + why.message()));
                                    });
      },
      api::Arg<FeedbackRequest>{"req"});
}

}  // namespace tamri::report
