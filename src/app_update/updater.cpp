// Checking the feed, downloading and verifying the new program, replacing the old one.
#include "app_update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "app_update/build_settings.h"
#include "app_update/channel.h"
#include "app_update/program_check.h"
#include "firmware/minisign.h"
#include "firmware/semver.h"
#include "json/json.h"
#include "json/read.h"

namespace tamri::app_update {
namespace fs = std::filesystem;

namespace {

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Writes every byte or fails.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Flushes the folder so that a rename in it survives a crash.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::mutex& executable_mutex() {
  static std::mutex m;
  return m;
}
fs::path& recorded_executable() {
  static fs::path path;
  return path;
}

}  // namespace

expected<Release, std::string> parse_release(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return unexpected(std::move(parsed).error().message);
  Release out;
  auto read = json::read_record(*parsed, "struct Release",
                                {json::field("version", out.version), json::field_or_default("notes", out.notes),
                                 json::field("url", out.url), json::field("signature", out.signature)});
  if (!read) return unexpected(std::move(read).error().message);
  if (!parsed->is_object()) return unexpected(std::string("the release document is not an object"));
  if (!firmware::parse_semver(out.version))
    return unexpected(fmt::format("the release version {} is not a semantic version", out.version));
  if (url_scheme(out.url) != "https") return unexpected(fmt::format("the download address {} is not HTTPS", out.url));
  return out;
}

VerifiedDownload::VerifiedDownload(VerifiedDownload&& other) noexcept
    : file_(std::exchange(other.file_, {})), target_(std::move(other.target_)) {}

VerifiedDownload::~VerifiedDownload() {
  if (!file_.empty()) ::unlink(file_.c_str());
}

expected<void, std::string> VerifiedDownload::install() && {
  const fs::path file = std::exchange(file_, {});
  if (file.empty()) return unexpected(std::string("the download was already installed"));
  if (::rename(file.c_str(), target_.c_str()) != 0) {
    const std::string error = errno_text(fmt::format("replacing {}", target_.string()));
    ::unlink(file.c_str());
    return unexpected(error);
  }
  sync_folder(target_.parent_path());
  return {};
}

expected<void, std::string> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  for (const auto& url : urls)
    if (url_scheme(url) != "https")
      return unexpected(fmt::format("the update endpoint {} does not use the https protocol", url));
  endpoints_ = std::move(urls);
  return {};
}

expected<Updater, std::string> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return unexpected(std::string("the updater has no endpoints"));
  if (!firmware::parse_semver(settings_.current_version))
    return unexpected(fmt::format("the program's version {} is not a semantic version", settings_.current_version));
  return Updater(settings_, endpoints_, transport_);
}

Updater UpdaterBuilder::installer() const { return Updater(settings_, {}, transport_); }

expected<std::optional<Release>, std::string> Updater::check() {
  const auto current = firmware::parse_semver(settings_.current_version);
  for (const auto& endpoint : endpoints_) {
    auto answer = transport_->get(endpoint);
    if (!answer || answer->status < 200 || answer->status > 299) continue;
    auto release = parse_release(answer->body);
    if (!release) continue;
    const auto offered = firmware::parse_semver(release->version);
    if (current && offered && firmware::compare_semver(*offered, *current) > 0) return std::optional<Release>(*release);
    return std::optional<Release>();
  }
  return unexpected(std::string(kNoValidRelease));
}

expected<VerifiedDownload, std::string> Updater::download(const Release& release, const ChunkCallback& on_chunk,
                                                          const FinishCallback& on_finish) {
  if (settings_.pubkey.empty()) return unexpected(std::string("this build holds no update key; updates are refused"));
  auto key = firmware::parse_minisign_public_key_base64(settings_.pubkey);
  if (!key) return unexpected(fmt::format("the update key is unusable: {}", key.error()));
  auto signature = firmware::parse_minisign_signature(release.signature);
  if (!signature) return unexpected(std::move(signature).error());
  if (url_scheme(release.url) != "https")
    return unexpected(fmt::format("the download address {} is not HTTPS", release.url));

  struct stat target_stat {};
  if (::stat(settings_.target.c_str(), &target_stat) != 0) return unexpected(errno_text(settings_.target.string()));

  // The new file is written beside the old one, so the final rename stays in one
  // file system and replaces it in one step.
  std::string pattern = settings_.target.string() + ".update-XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(errno_text(fmt::format("creating a file beside {}", settings_.target.string())));
  VerifiedDownload pending(pattern, settings_.target);  // removes the file on every failure below

  firmware::Blake2b512 hasher;
  ProgramCheck program;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::optional<std::string> refused;
  bool write_failed = false;
  auto fetched = transport_->download(
      release.url,
      [&](std::optional<std::uint64_t> length) {
        total = length;
        if (length && *length > settings_.max_download) {
          refused = fmt::format("the update announces {} bytes, more than a program may have ({})", *length,
                                settings_.max_download);
          return false;
        }
        return true;
      },
      [&](std::span<const std::uint8_t> bytes) {
        if (bytes.size() > settings_.max_download - received) {
          refused = fmt::format("the update grew past {} bytes, more than a program may have", settings_.max_download);
          return false;
        }
        if (!write_all(fd, bytes)) {
          write_failed = true;
          return false;
        }
        received += bytes.size();
        hasher.update(bytes);
        program.feed(bytes);
        if (on_chunk) on_chunk(bytes.size(), total);
        return true;
      });
  if (refused) {
    ::close(fd);
    return unexpected(std::move(*refused));
  }
  if (write_failed) {
    const std::string error = errno_text("writing the download");
    ::close(fd);
    return unexpected(error);
  }
  if (!fetched) {
    ::close(fd);
    return unexpected(std::move(fetched).error());
  }
  if (on_finish) on_finish();

  if (auto verified = firmware::verify_minisign(*key, *signature, hasher.finish()); !verified) {
    ::close(fd);
    return unexpected(std::move(verified).error());
  }
  // The version that decides is the one the signed bytes carry, not the document's.
  program.finish();
  if (auto runnable = program.check(release.version, settings_.current_version); !runnable) {
    ::close(fd);
    return unexpected(std::move(runnable).error());
  }
  if (::fchmod(fd, target_stat.st_mode & 07777) != 0 || ::fsync(fd) != 0) {
    const std::string error = errno_text("finishing the download");
    ::close(fd);
    return unexpected(error);
  }
  if (::close(fd) != 0) return unexpected(errno_text("finishing the download"));
  return pending;
}

expected<void, std::string> Updater::download_and_install(const Release& release, const ChunkCallback& on_chunk,
                                                          const FinishCallback& on_finish) {
  auto downloaded = download(release, on_chunk, on_finish);
  if (!downloaded) return unexpected(std::move(downloaded).error());
  return std::move(*downloaded).install();
}

UpdaterBuilder configured_updater_builder(std::shared_ptr<UpdateTransport> transport) {
  UpdaterSettings settings{std::string(kUpdatePublicKey), std::string(TAMRI_APP_VERSION), executable_path()};
  return UpdaterBuilder(std::move(settings), {std::string(kUpdateEndpoint)}, std::move(transport));
}

void record_executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  std::lock_guard lock(executable_mutex());
  if (!ec) recorded_executable() = std::move(path);
}

fs::path executable_path() {
  std::lock_guard lock(executable_mutex());
  return recorded_executable();
}

}  // namespace tamri::app_update
