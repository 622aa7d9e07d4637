// Release documents and program downloads over HTTPS.
#include "app_update/https_transport.h"

#include "core/expected.h"
#include "platform/build_settings.h"

namespace tamri::app_update {
namespace {

// Carries the updater's two kinds of request over HTTPS: get reads a release document whole into
// memory, at most 1 MiB, while download passes the body on piece by piece. Both make a fresh
// client for each call from the stored options, the only state the object keeps. get hands back
// the server's status for the caller to judge, whereas download turns an unsuccessful one into an
// error without calling on_start.
constexpr std::size_t kMaxReleaseDocument = 1024 * 1024;

class HttpsUpdateTransport final : public UpdateTransport {
 public:
  explicit HttpsUpdateTransport(platform::HttpsClientOptions options) : options_(std::move(options)) {}

  expected<Answer, Failure> get(const std::string& url) override {
    auto client = platform::HttpsClient::create(options_);
    // False because nothing was sent yet: Updater::check then counts the endpoint as unreached,
    // not as one that answered without a release.
    if (!client) return unexpected(Failure{false, std::move(client).error()});
    platform::HttpsRequest request;
    request.url = url;
    auto response = client->fetch_blocking(std::move(request), kMaxReleaseDocument);
    if (!response) {
      // Of the client's failures only a body beyond the bound comes from a server that
      // answered; every other one means that no answer came.
      const bool answered = response.error().kind == platform::HttpsError::Kind::TooLarge;
      return unexpected(Failure{answered, std::move(response).error().message});
    }
    return Answer{response->status, std::move(response->body)};
  }

  expected<void, std::string> download(const std::string& url,
                                       const std::function<bool(std::optional<std::uint64_t>)>& on_start,
                                       const std::function<bool(std::span<const std::uint8_t>)>& on_bytes) override {
    auto client = TAMRI_TRY(platform::HttpsClient::create(options_));
    platform::HttpsRequest request;
    request.url = url;
    int refused_status = 0;
    platform::StreamHandlers handlers;
    handlers.on_head = [&](const platform::HttpsResponse& head) {
      if (!head.success()) {
        refused_status = head.status;
        return false;
      }
      // The caller may still refuse here, as Updater::download does when the announced length is
      // over its limit.
      return on_start(head.content_length());
    };
    handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) { return on_bytes(chunk); };
    auto fetched = client.stream_blocking(std::move(request), std::move(handlers));
    // Looked at before the stream's own result, so that the caller reads the server's status
    // however the client reports a stream stopped by its handler. Zero means that no status was
    // refused.
    if (refused_status) return unexpected("the download answered " + platform::status_text(refused_status));
    if (!fetched) return unexpected(std::move(fetched).error().message);
    return {};
  }

 private:
  platform::HttpsClientOptions options_;
};

}  // namespace

platform::HttpsClientOptions update_client_options() {
  platform::HttpsClientOptions options;
  options.user_agent = std::string(platform::kServicesUserAgent);
  options.connect_timeout = std::chrono::seconds(10);
  options.stall_timeout = std::chrono::seconds(60);
  return options;
}

std::shared_ptr<UpdateTransport> https_update_transport(platform::HttpsClientOptions options) {
  return std::make_shared<HttpsUpdateTransport>(std::move(options));
}

}  // namespace tamri::app_update
