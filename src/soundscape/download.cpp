// Track and artwork downloads.
#include "soundscape/download.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "logging/log.h"
#include "platform/app_identity.h"
#include "platform/private_files.h"
#include "runtime/blocking.h"
#include "soundscape/soundscapes.h"
#include "soundscape/storage.h"

namespace tamri::soundscape {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::soundscape";
constexpr std::string_view kCommand = "soundscape_download";
constexpr std::string_view kDownloadFailed = "soundscape_download_failed";
constexpr std::string_view kVerifyFailed = "soundscape_verify_failed";
using logging::display;
using logging::field;

std::string errno_text(std::string_view what, const fs::path& path, int error) {
  return fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(error));
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The partial file and what the transfer has put into it; touched by the transfer's
// thread while it runs, then by the task.
struct PartialFile {
  fs::path path;
  // The partial file's folder, opened before the transfer starts; the file is reached
  // through it.
  std::optional<platform::OpenedFolder> folder;
  int fd = -1;
  std::uint64_t expected_bytes = 0;
  std::uint64_t received = 0;
  Sha256 digest;
  std::optional<DownloadFailure> failure;
  std::function<void(std::uint64_t)> progress;

  ~PartialFile() {
    if (fd >= 0) ::close(fd);
  }

  // A partial file of an earlier run (or whatever else is at its name, a link too) is
  // replaced, never written through.
  bool open() {
    auto made = folder->recreate_file(path.filename().string());
    if (!made) {
      failure = DownloadFailure{std::string(kDownloadFailed),
                                fmt::format("cannot create {}: {}", path.string(), made.error().message())};
      return false;
    }
    fd = made->release();
    return true;
  }

  bool take(std::span<const std::uint8_t> chunk) {
    received += chunk.size();
    if (received > expected_bytes) {
      failure = DownloadFailure{std::string(kVerifyFailed), "larger than the manifest says"};
      return false;
    }
    digest.update(chunk);
    std::size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = DownloadFailure{std::string(kDownloadFailed), errno_text("write", path, n < 0 ? errno : EIO)};
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (progress) progress(received);
    return true;
  }

  // Flushed to the disk and closed: a power cut must not leave a full-size file of
  // zeros, which would count as present.
  expected<void, std::string> finish() {
    if (::fsync(fd) != 0) return unexpected(errno_text("flush", path, errno));
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return unexpected(errno_text("close", path, errno));
    return {};
  }
};

boost::asio::awaitable<void> download_track(std::shared_ptr<api::EventEmitter> events, std::shared_ptr<Soundscapes> state,
                                            std::string id, Asset asset, fs::path destination, fs::path folder) {
  // The id leaves the running set however the task ends, before the final event when
  // it ends normally.
  struct Running {
    std::shared_ptr<Soundscapes> state;
    std::string id;
    bool done = false;
    void release() {
      if (std::exchange(done, true)) return;
      state->with_catalog([&](CatalogRecord& record) { record.downloading.erase(id); });
    }
    ~Running() { release(); }
  } running{state, id};

  auto reporter = std::make_shared<ProgressSteps>(asset.bytes);
  // Called on the transfer's own thread, which may outlive this task: it owns what it uses.
  auto progress = [events, id, total = asset.bytes, reporter](std::uint64_t received) {
    if (auto count = reporter->next(received))
      (void)api::emit_json(*events, "soundscape://download", download_progress_json(id, *count, total, false));
  };
  Asset asset_arg = asset;
  fs::path destination_arg = destination;
  std::function<void(std::uint64_t)> progress_arg = std::move(progress);
  auto result = co_await download_asset(*state, std::move(asset_arg), std::move(destination_arg),
                                        std::move(progress_arg));
  running.release();
  if (result) {
    TLOG_INFO("soundscape downloaded and verified", field("id", id));
    remove_stale_versions(folder, id, destination);
    (void)api::emit_json(*events, "soundscape://download", download_progress_json(id, asset.bytes, asset.bytes, true));
    emit_catalog_changed(*events);
  } else {
    TLOG_WARN("soundscape download failed", field("id", id), field("code", result.error().code),
              display("detail", result.error().detail));
    (void)api::emit_json(*events, "soundscape://download",
                            download_progress_json(id, 0, asset.bytes, false, result.error().code));
  }
}

}  // namespace

std::string soundscape_user_agent() { return fmt::format("tamri-app/{} (linux)", platform::kVersion); }

expected<platform::HttpsClient, std::string> soundscape_http_client(
    const Soundscapes& state, std::optional<std::chrono::milliseconds> total_timeout,
    std::optional<std::chrono::milliseconds> stall_timeout) {
  platform::HttpsClientOptions options;
  options.user_agent = soundscape_user_agent();
  options.connect_timeout = state.options().connect_timeout;
  options.total_timeout = total_timeout;
  options.stall_timeout = stall_timeout;
  options.environment = state.environment();
  return platform::HttpsClient::create(std::move(options));
}

std::optional<std::uint64_t> ProgressSteps::next(std::uint64_t received) {
  if (received >= total_ || received <= last_ || received - last_ < total_ / 100) return std::nullopt;
  last_ = received;
  return received;
}

json::OrderedValue download_progress_json(std::string_view id, std::uint64_t received, std::uint64_t total, bool done,
                                          std::optional<std::string_view> error) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = std::string(id);
  out["received"] = received;
  out["total"] = total;
  out["done"] = done;
  if (error) out["error"] = std::string(*error);
  return out;
}

boost::asio::awaitable<expected<void, DownloadFailure>> download_asset(const Soundscapes& state, Asset asset,
                                                                       fs::path destination,
                                                                       std::function<void(std::uint64_t)> progress) {
  auto partial = std::make_shared<PartialFile>();
  partial->path = replace_extension(destination, "part");
  partial->expected_bytes = asset.bytes;
  partial->progress = std::move(progress);
  auto fail = [&](DownloadFailure failure) -> expected<void, DownloadFailure> {
    if (partial->fd >= 0) {
      ::close(partial->fd);
      partial->fd = -1;
    }
    // In a folder the user's link leads to, whatever else is at the partial name (another
    // user's download under way) stays.
    if (partial->folder) (void)partial->folder->discard(partial->path.filename().string());
    return unexpected(std::move(failure));
  };

  {
    // The folders from the local data folder down are the program's own: what is refused
    // at a folder's name in them (a link another user left while an earlier version left
    // them open) is moved aside, else no download would ever land.
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    auto local = state.folders().local_data();
    auto opened = open_soundscape_folder(parent, local ? *local : parent);
    if (!opened)
      co_return fail({std::string(kDownloadFailed),
                      fmt::format("cannot create {}: {}", parent.string(), opened.error().message())});
    partial->folder.emplace(std::move(*opened));
  }
  auto client = soundscape_http_client(state, std::nullopt, state.options().download_stall_timeout);
  if (!client) co_return fail({std::string(kDownloadFailed), client.error()});

  platform::StreamHandlers handlers;
  handlers.on_head = [partial](const platform::HttpsResponse& head) {
    if (!head.success()) {
      partial->failure = DownloadFailure{std::string(kDownloadFailed), platform::status_text(head.status)};
      return false;
    }
    // A body announced longer than the asset is refused before any of it comes, as it
    // would be at its first byte too many: a server that then stalls holds nothing.
    if (auto announced = head.content_length(); announced && *announced > partial->expected_bytes) {
      partial->failure = DownloadFailure{std::string(kVerifyFailed), "larger than the manifest says"};
      return false;
    }
    return partial->open();
  };
  handlers.on_chunk = [partial](std::span<const std::uint8_t> chunk) { return partial->take(chunk); };
  platform::HttpsRequest request = platform::https_get(asset.url);
  auto answer = co_await client->stream(std::move(request), std::move(handlers));
  if (partial->failure) co_return fail(*partial->failure);
  if (!answer) co_return fail({std::string(kDownloadFailed), answer.error().message});
  if (partial->fd < 0 && !partial->open()) co_return fail(*partial->failure);

  // Flushing a large file can take a while: not on the runtime's thread.
  auto flush = [file = partial.get()] { return file->finish(); };
  // With no worker to be had, the download fails as a failed flush does.
  auto refused = [path = partial->path](std::error_code why) -> expected<void, std::string> {
    return unexpected(errno_text("flush", path, why.value()));
  };
  auto finished = co_await runtime::run_blocking(std::move(flush), refused);
  if (!finished) co_return fail({std::string(kDownloadFailed), finished.error()});
  const std::string digest = partial->digest.hex();
  if (partial->received != asset.bytes || digest != asset.sha256)
    co_return fail({std::string(kVerifyFailed), fmt::format("{} bytes, sha256 {}", partial->received, digest)});
  // Never over another user's file at the track's name in a folder the user shares.
  if (auto moved = partial->folder->move_into_place(partial->path.filename().string(), destination.filename().string());
      !moved)
    co_return fail({std::string(kDownloadFailed), fmt::format("cannot rename {} to {}: {}", partial->path.string(),
                                                              destination.string(), moved.error().message())});
  partial->folder->sync();
  co_return expected<void, DownloadFailure>{};
}

expected<void, api::CommandError> start_track_download(std::shared_ptr<api::EventEmitter> events,
                                                       std::shared_ptr<Soundscapes> state, const std::string& id) {
  auto track = find_track(*state, id);
  if (!track) return unexpected(api::log_command_failure(kCommand, "invalid_argument", "id: " + id));
  auto folder = soundscapes_dir(*state);
  if (!folder) return unexpected(api::log_command_failure(kCommand, kDownloadFailed, folder.error()));
  fs::path destination = track_audio_path(*folder, track->id, track->audio);
  if (asset_present(destination, track->audio)) return {};
  const bool added = state->with_catalog([&](CatalogRecord& record) { return record.downloading.insert(id).second; });
  if (!added) return {};
  if (!state->options().spawn) {
    state->with_catalog([&](CatalogRecord& record) { record.downloading.erase(id); });
    return unexpected(api::log_command_failure(kCommand, kDownloadFailed, std::string("no runtime runs downloads")));
  }
  TLOG_INFO("soundscape download started", field("id", id), field("url", track->audio.url));
  state->spawn(download_track(std::move(events), state, id, track->audio, std::move(destination), std::move(*folder)));
  return {};
}

}  // namespace tamri::soundscape
