// Checking the feed, downloading and verifying the new program, replacing the old one.
#include "app_update/updater.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "app_update/channel.h"
#include "app_update/program_check.h"
#include "firmware/minisign.h"
#include "firmware/semver.h"
#include "json/json.h"
#include "json/read.h"
#include "platform/build_settings.h"
#include "platform/durable_file.h"
#include "platform/https_client.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"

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

constexpr std::string_view kDownloadInfix = ".update-";
constexpr std::size_t kDownloadSuffix = 6;  // as mkostemp makes them

// Download files of this process with a name, which a clean-up of leftovers leaves alone.
std::mutex& named_downloads_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& named_downloads() {
  static std::set<std::string> names;
  return names;
}
void hold_name(const fs::path& name) {
  std::lock_guard lock(named_downloads_mutex());
  named_downloads().insert(name.string());
}
void let_name_go(const fs::path& name) {
  std::lock_guard lock(named_downloads_mutex());
  named_downloads().erase(name.string());
}

// "<program>.update-" and six letters or digits: a download file of this program.
bool download_name(std::string_view name, std::string_view program) {
  if (name.size() != program.size() + kDownloadInfix.size() + kDownloadSuffix) return false;
  if (!name.starts_with(program) || name.substr(program.size(), kDownloadInfix.size()) != kDownloadInfix) return false;
  for (char c : name.substr(program.size() + kDownloadInfix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Removes download files of this program beside the target that no download of this
// process holds: left by a download that was killed, or by an install cut short. The
// program's folder is not one of its own: others (another user who installs there too)
// may have files under such names, so only the user's own regular files go, listed and
// removed through the one opening of the folder.
void remove_leftover_downloads(const fs::path& target) {
  const std::string program = target.filename().string();
  const fs::path parent = target.parent_path();
  platform::UniqueFd fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  const platform::OpenedFolder folder(std::move(fd), parent);
  auto entries = folder.entries();
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (!download_name(entry.name, program) || !folder.may_take(entry.st)) continue;
    std::lock_guard lock(named_downloads_mutex());
    if (!named_downloads().contains((parent / entry.name).string())) (void)folder.discard(entry.name);
  }
}

// A free name beside the target for a download: "<program>.update-" and six random
// letters or digits. `take` tries to create it, answering errno or 0.
expected<fs::path, std::string> name_download(const fs::path& target, const std::function<int(const fs::path&)>& take) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (std::size_t i = 0; i < kDownloadSuffix; ++i) suffix += kLetters[random() % kLetters.size()];
    fs::path name = target;
    name += std::string(kDownloadInfix) + suffix;
    hold_name(name);
    const int error = take(name);
    if (error == 0) return name;
    let_name_go(name);
    if (error != EEXIST) {
      errno = error;
      return unexpected(errno_text(fmt::format("creating a file beside {}", target.string())));
    }
  }
  return unexpected(fmt::format("creating a file beside {}: no free name", target.string()));
}

// The file a download is written to, in the target's folder so that the install is one
// rename within one file system: without a name where the file system allows it, so
// that nothing is left behind when the program dies mid-way; else a named one.
struct DownloadFile {
  int fd = -1;
  fs::path named;
};
expected<DownloadFile, std::string> open_download_file(const fs::path& target, bool unnamed) {
  if (unnamed) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return DownloadFile{fd, {}};
    // Only a file system (or kernel) without unnamed files falls back to a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return unexpected(errno_text(fmt::format("creating a file beside {}", target.string())));
  }
  int fd = -1;
  auto named = TAMRI_TRY(name_download(target, [&](const fs::path& name) {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd < 0 ? errno : 0;
  }));
  return DownloadFile{fd, std::move(named)};
}

// A server error, or a server asking to be asked less often: the answer says nothing
// about the releases it holds.
bool server_failed(long status) { return status == 429 || (status >= 500 && status <= 599); }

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
    : fd_(std::exchange(other.fd_, -1)), named_(std::exchange(other.named_, {})), target_(std::move(other.target_)) {}

VerifiedDownload::~VerifiedDownload() { discard(); }

void VerifiedDownload::discard() {
  if (!named_.empty()) {
    ::unlink(named_.c_str());
    let_name_go(named_);
    named_.clear();
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

expected<void, std::string> VerifiedDownload::install() && {
  if (fd_ < 0) return unexpected(std::string("the download was already installed"));
  if (named_.empty()) {
    // The unnamed file gets a name beside the target only now, for the rename.
    const std::string self = fmt::format("/proc/self/fd/{}", fd_);
    auto named = name_download(target_, [&](const fs::path& name) {
      return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
    if (!named) {
      discard();
      return unexpected(std::move(named).error());
    }
    named_ = std::move(*named);
  }
  if (::rename(named_.c_str(), target_.c_str()) != 0) {
    const std::string error = errno_text(fmt::format("replacing {}", target_.string()));
    discard();
    return unexpected(error);
  }
  let_name_go(named_);
  named_.clear();
  discard();
  platform::sync_folder(target_.parent_path());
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
  bool answered = false;
  std::optional<std::string> unreached;
  std::optional<long> server_error;
  for (const auto& endpoint : endpoints_) {
    auto answer = transport_->get(endpoint);
    if (!answer) {
      answered = answered || answer.error().answered;
      if (!answer.error().answered && !unreached) unreached = std::move(answer).error().message;
      continue;
    }
    answered = true;
    if (server_failed(answer->status)) {
      if (!server_error) server_error = answer->status;
      continue;
    }
    if (answer->status < 200 || answer->status > 299) continue;
    auto release = parse_release(answer->body);
    if (!release) continue;
    const auto offered = firmware::parse_semver(release->version);
    if (current && offered && firmware::compare_semver(*offered, *current) > 0) return std::optional<Release>(*release);
    return std::optional<Release>();
  }
  // A feed that answered without a release has none published. A server that failed to
  // answer, or a feed never reached, tells nothing about releases: passing that off as
  // "no release" would show a failure as the program being up to date.
  if (server_error)
    return unexpected(fmt::format("{}: {}", kServerError, platform::status_text(static_cast<int>(*server_error))));
  if (!answered && unreached) return unexpected(fmt::format("{}: {}", kServerUnreached, *unreached));
  return unexpected(std::string(kNoValidRelease));
}

expected<VerifiedDownload, std::string> Updater::download(const Release& release, const ChunkCallback& on_chunk,
                                                          const FinishCallback& on_finish) {
  if (settings_.pubkey.empty()) return unexpected(std::string("this build holds no update key; updates are refused"));
  auto key = firmware::parse_minisign_public_key_base64(settings_.pubkey);
  if (!key) return unexpected(fmt::format("the update key is unusable: {}", key.error()));
  auto signature = TAMRI_TRY(firmware::parse_minisign_signature(release.signature));
  if (url_scheme(release.url) != "https")
    return unexpected(fmt::format("the download address {} is not HTTPS", release.url));

  if (!settings_.packages) return unexpected(std::string("the updater has no record of installed packages"));
  TAMRI_TRY(replaceable_by_user(settings_.target, *settings_.packages));
  struct stat target_stat {};
  if (::stat(settings_.target.c_str(), &target_stat) != 0) return unexpected(errno_text(settings_.target.string()));

  remove_leftover_downloads(settings_.target);
  auto file = TAMRI_TRY(open_download_file(settings_.target, settings_.unnamed_download));
  const int fd = file.fd;
  VerifiedDownload pending(fd, std::move(file.named), settings_.target);  // gone on every failure below

  firmware::Blake2b512 hasher;
  ProgramCheck program;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::optional<std::string> refused;
  std::optional<std::string> write_failed;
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
          write_failed = errno_text("writing the download");
          return false;
        }
        received += bytes.size();
        hasher.update(bytes);
        program.feed(bytes);
        if (on_chunk) on_chunk(bytes.size(), total);
        return true;
      });
  if (refused) return unexpected(std::move(*refused));
  if (write_failed) return unexpected(std::move(*write_failed));
  TAMRI_TRY(std::move(fetched));
  if (on_finish) on_finish();

  TAMRI_TRY(firmware::verify_minisign(*key, signature, hasher.finish()));
  // The version that decides is the one the signed bytes carry, not the document's.
  program.finish();
  TAMRI_TRY(program.check(release.version, settings_.current_version));
  if (::fchmod(fd, target_stat.st_mode & 07777) != 0 || ::fsync(fd) != 0)
    return unexpected(errno_text("finishing the download"));
  return pending;
}

expected<void, std::string> Updater::download_and_install(const Release& release, const ChunkCallback& on_chunk,
                                                          const FinishCallback& on_finish) {
  auto downloaded = TAMRI_TRY(download(release, on_chunk, on_finish));
  return std::move(downloaded).install();
}

expected<void, std::string> replaceable_by_user(const fs::path& target, const PackageFiles& packages) {
  std::error_code ec;
  const fs::path real = fs::canonical(target, ec);
  if (ec) return unexpected(fmt::format("{}: {}", target.string(), ec.message()));
  const fs::path folder = real.parent_path();
  const auto refused = [&](std::string_view why) {
    return unexpected(fmt::format("{} cannot be replaced by this user ({}): a program installed for the whole "
                                  "system is updated by its package manager",
                                  real.string(), why));
  };
  // With the effective ids, which the rename runs with (the real ones answer for a
  // set-id program's caller instead).
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int error = errno;
    return refused(fmt::format("its folder {} is not writable: {}", folder.string(), std::strerror(error)));
  }
  if (::faccessat(AT_FDCWD, real.c_str(), W_OK, AT_EACCESS) != 0)
    return refused(fmt::format("the file is not writable: {}", std::strerror(errno)));
  // Not this user's either, whoever runs it (root may write anywhere): a package's
  // program, or one in a system folder.
  if (auto package = packages.owner(real)) return refused(fmt::format("the package {} installed it", *package));
  if (auto system = system_folder(real))
    return refused(fmt::format("it lies in the system folder {}", system->string()));
  return {};
}

std::optional<fs::path> system_folder(const fs::path& real) {
  static const fs::path kSystemFolders[] = {"/usr", "/opt", "/bin", "/sbin"};
  for (const auto& system : kSystemFolders)
    if (std::mismatch(system.begin(), system.end(), real.begin(), real.end()).first == system.end()) return system;
  return std::nullopt;
}

namespace {

// dpkg's names for a file that the merged /usr also shows elsewhere: dpkg records the
// path the package gave (/bin/ls, while the file's real path is /usr/bin/ls).
std::vector<std::string> recorded_names(const fs::path& path) {
  std::vector<std::string> names{path.string()};
  static constexpr std::string_view kMerged[] = {"/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"};
  const std::string text = path.string();
  for (std::string_view merged : kMerged) {
    if (text.starts_with("/usr") && std::string_view(text).substr(4).starts_with(merged))
      names.push_back(text.substr(4));
    else if (text.starts_with(merged))
      names.push_back("/usr" + text);
  }
  return names;
}

// A dpkg-query search pattern that matches `name` alone: its wildcard characters escaped.
std::string literal_pattern(std::string_view name) {
  std::string pattern;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

class DpkgPackageFiles final : public PackageFiles {
 public:
  std::optional<std::string> owner(const fs::path& path) const override {
    const auto names = recorded_names(path);
    std::vector<std::string> patterns;
    for (const auto& name : names) patterns.push_back(literal_pattern(name));
    std::vector<gchar*> argv{const_cast<gchar*>("dpkg-query"), const_cast<gchar*>("--search"),
                             const_cast<gchar*>("--")};
    for (auto& pattern : patterns) argv.push_back(pattern.data());
    argv.push_back(nullptr);
    // Its own words untranslated, so that a diversion's line is told apart.
    gchar** env = g_environ_setenv(g_get_environ(), "LC_ALL", "C", TRUE);
    gchar* out = nullptr;
    gint status = 0;
    // Without dpkg there is no record, and nothing here is a package's. A name that dpkg
    // does not know makes it answer 1, with the known names' lines all the same.
    const bool ran = g_spawn_sync(nullptr, argv.data(), env,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                  nullptr, &out, nullptr, &status, nullptr);
    g_strfreev(env);
    if (!ran) return std::nullopt;
    const std::string text = out ? out : "";
    g_free(out);
    // One line a file: "<package>[, <package>...]: <path>"; diversions are noted on lines
    // of their own ("diversion by <package> from: <path>").
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("diversion by ")) continue;
      for (const auto& name : names) {
        const std::string tail = ": " + name;
        if (line.size() > tail.size() && line.ends_with(tail)) return line.substr(0, line.size() - tail.size());
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<const PackageFiles> dpkg_package_files() {
  static const auto files = std::make_shared<const DpkgPackageFiles>();
  return files;
}

UpdaterBuilder configured_updater_builder(std::shared_ptr<UpdateTransport> transport) {
  UpdaterSettings settings{std::string(platform::kUpdatePublicKey), std::string(TAMRI_APP_VERSION), executable_path()};
  return UpdaterBuilder(std::move(settings), {std::string(platform::kUpdateEndpoint)}, std::move(transport));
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
