// The program's HTTPS client over libcurl: HTTPS only (redirects too), TLS always
// verified against the system's CA store, errors as values. Each transfer that a task
// awaits runs on the runtime's network pool, so a long download neither blocks the
// runtime thread nor holds a blocking-pool thread; tasks await its end.
//
//   auto client = HttpsClient::create({.user_agent = "tamri-app/1.5.0 (linux)"});
//   auto response = co_await client->fetch(https_get("https://host/file.json"), 1 << 20);
//
// Test-seam builds also honour TAMRI_TEST_CA_FILE (one more trusted CA, PEM) and
// TAMRI_TEST_URL_MAP (a JSON file mapping fixed origins to local test servers).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "platform/environment.h"

namespace tamri::platform {

struct HttpsClientOptions {
  // Sent as the User-Agent header of every request; none when empty.
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  // Bound on the whole exchange, from the request to the body's last byte.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The transfer fails when no byte of the answer arrives for this long, counted from
  // the request going out or from the last byte. Setting up a connection (TCP and TLS,
  // after a redirect too) is bounded by `connect_timeout` alone.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Redirects followed at most; 0 hands a redirect answer back as it is.
  long max_redirects = 10;
  // Where the test-seam variables are read (test-seam builds only); null: the process's.
  std::shared_ptr<const Environment> environment;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the request body when not empty (with the method, e.g. "POST").
  std::string body;
};

// A GET of `url` with no headers of its own.
inline HttpsRequest https_get(std::string url) {
  HttpsRequest request;
  request.url = std::move(url);
  return request;
}

struct HttpsResponse {
  int status = 0;
  // The reason phrase as the server sent it (empty over HTTP/2 or when it sent none).
  std::string reason;
  // The final answer's headers, after redirects, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body from fetch(); empty from stream().
  std::string body;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The length the Content-Length header declares; none when it is absent or not one
  // decimal number.
  std::optional<std::uint64_t> content_length() const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct HttpsError {
  enum class Kind : std::uint8_t {
    InvalidUrl,  // not a valid https address
    Transfer,    // libcurl failed: resolve, connect, TLS, time-out, read ...
    Stalled,     // no byte of the answer came for the stall limit
    TooLarge,    // fetch(): the body exceeds the caller's limit
    Stopped,     // stream(): a handler asked to stop
  };
  Kind kind = Kind::Transfer;
  std::string message;
};

// What stream() hands over as the transfer goes; both run on the transfer's thread.
struct StreamHandlers {
  // Once the final answer's head is in (after redirects); false stops the transfer.
  std::function<bool(const HttpsResponse& head)> on_head;
  // Each piece of the body as it arrives; false stops the transfer.
  std::function<bool(std::span<const std::uint8_t> chunk)> on_chunk;
};

// "404 Not Found": the code and its standard reason phrase, "<unknown status code>" for
// a code without one.
std::string status_text(int code);

class HttpsClient {
 public:
  // Fails with a text when libcurl cannot start or a test seam's file is unusable.
  static expected<HttpsClient, std::string> create(HttpsClientOptions options);

  // The whole answer, its body at most `max_body` bytes: more fails as TooLarge, and so
  // does a Content-Length above it, as soon as the head is in.
  boost::asio::awaitable<expected<HttpsResponse, HttpsError>> fetch(HttpsRequest request, std::size_t max_body);

  // The answer's head; the body goes piece by piece to the handlers. A task that stops
  // awaiting (is cancelled) stops the transfer: no handler runs after that.
  boost::asio::awaitable<expected<HttpsResponse, HttpsError>> stream(HttpsRequest request, StreamHandlers handlers);

  // The same exchanges on the calling thread, for code outside the runtime.
  expected<HttpsResponse, HttpsError> fetch_blocking(HttpsRequest request, std::size_t max_body) const;
  expected<HttpsResponse, HttpsError> stream_blocking(HttpsRequest request, StreamHandlers handlers) const;

  // The address a request for `url` goes to (the test seam's origin map applied).
  std::string effective_url(std::string_view url) const;

  struct Config;

 private:
  explicit HttpsClient(std::shared_ptr<const Config> config) : config_(std::move(config)) {}
  std::shared_ptr<const Config> config_;
};

// Quitting: ends every transfer that runs (as a cancelled caller would) and refuses new
// ones from now on, for the rest of the process; waits until no transfer's thread runs
// one any more, at most `limit`. False when some were still running at the limit.
bool end_all_transfers(std::chrono::milliseconds limit);

}  // namespace tamri::platform
