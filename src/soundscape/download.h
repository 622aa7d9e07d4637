// Verified downloads of soundscape files: the body is streamed into a ".part" file,
// refused as soon as it outgrows the catalogue's size, checked for size and SHA-256 at
// the end, and only then renamed to its final name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/command_error.h"
#include "api/events.h"
#include "core/expected.h"
#include "json/json.h"
#include "platform/https_client.h"
#include "soundscape/catalog.h"

namespace tamri::soundscape {

class Soundscapes;

// "tamri-app/<version> (linux)"
std::string soundscape_user_agent();

// A new client for one soundscape request: HTTPS only, the connect time-out of the
// options, and the given bound on the whole exchange and on stalls.
expected<platform::HttpsClient, std::string> soundscape_http_client(
    const Soundscapes& state, std::optional<std::chrono::milliseconds> total_timeout = std::nullopt,
    std::optional<std::chrono::milliseconds> stall_timeout = std::nullopt);

struct DownloadFailure {
  std::string code;    // "soundscape_download_failed" or "soundscape_verify_failed"
  std::string detail;  // for the log
  friend bool operator==(const DownloadFailure&, const DownloadFailure&) = default;
};

// Downloads `asset` to `destination` through its ".part" file. `progress` (optional)
// gets the running byte count after each chunk is written, on the transfer's thread.
// On failure the partial file is gone and the destination untouched. The only writer
// of its partial file: callers never run two downloads to one destination at once.
boost::asio::awaitable<expected<void, DownloadFailure>> download_asset(
    const Soundscapes& state, Asset asset, std::filesystem::path destination,
    std::function<void(std::uint64_t)> progress = {});

// The progress events of one download: a count below the total that is at least a
// hundredth of the total beyond the last reported one.
class ProgressSteps {
 public:
  explicit ProgressSteps(std::uint64_t total) : total_(total) {}
  // The count to report, or none.
  std::optional<std::uint64_t> next(std::uint64_t received);

 private:
  std::uint64_t total_;
  std::uint64_t last_ = 0;
};

// The "soundscape://download" payload; `error` absent unless given.
json::OrderedValue download_progress_json(std::string_view id, std::uint64_t received, std::uint64_t total, bool done,
                                          std::optional<std::string_view> error = std::nullopt);

// "soundscape_download": starts the track's download task unless its file is present
// or a download of it runs; the download goes on as a task of its own.
expected<void, api::CommandError> start_track_download(std::shared_ptr<api::EventEmitter> events,
                                                       std::shared_ptr<Soundscapes> state, const std::string& id);

}  // namespace tamri::soundscape
