/*
 * Gets dongle firmware manifests and images from an HTTPS bucket or the bundled resources, and
 * checks their signatures with the one public key in FirmwareSources before load_dongle_manifest
 * or fetch_dongle_image hands them on. The first verifies the manifests of both places and returns
 * one together with its source. A plan carrying that source later steers fetch_dongle_image, which
 * turns to the bundle after a failed download only for an identical package. Bucket failures
 * travel as text, bundle failures as an empty optional.
 */
#include "dongle/firmware_source.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <system_error>

#include "core/ascii.h"
#include "core/digits.h"
#include "core/expected.h"
#include "core/wall_clock.h"
#include "logging/log.h"
#include "platform/build_settings.h"
#include "platform/durable_file.h"
#include "runtime/timer.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::firmware_source";
using logging::field;

// Two digits make one byte, so "1f" gives 1 * 16 + 15 = 31. An odd length or a character that is
// no hex digit refuses the whole text.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit_value(hex[i]), lo = hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}
}  // namespace

boost::asio::awaitable<expected<SignedFile, std::string>> OfflineBucket::fetch_manifest() { co_return unexpected(reason_); }
boost::asio::awaitable<expected<SignedFile, std::string>> OfflineBucket::fetch_package(std::string, std::uint64_t) {
  co_return unexpected(reason_);
}

boost::asio::awaitable<expected<std::vector<std::uint8_t>, std::string>> http_get_bytes(platform::HttpsClient& client,
                                                                                       std::string url,
                                                                                       std::uint64_t limit) {
  // The status and the declared length are judged from the head, before any of the body
  // is read; a body that runs past the limit anyway stops the transfer where it does.
  const std::string too_large = fmt::format("{}: larger than {} bytes", url, limit);
  std::vector<std::uint8_t> body;
  // Set by a handler that stops the transfer. The handlers capture this and the other locals by
  // reference, which holds because the coroutine frame outlives the awaited stream.
  std::optional<std::string> refused;
  platform::StreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpsResponse& head) {
    if (!head.success()) {
      refused = fmt::format("{}: HTTP {}", url, platform::status_text(head.status));
      return false;
    }
    // A response that declares no length passes here and is held to the limit chunk by chunk.
    if (auto declared = head.content_length(); declared && *declared > limit) {
      refused = too_large;
      return false;
    }
    return true;
  };
  handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) {
    // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes read, a chunk of 10 passes and one of 11 is refused.
    if (chunk.size() > limit - body.size()) {
      refused = too_large;
      return false;
    }
    body.insert(body.end(), chunk.begin(), chunk.end());
    return true;
  };
  auto response = co_await client.stream(platform::https_get(url), std::move(handlers));
  // Looked at before the response, since the handler's reason says more than whatever the client
  // reports for a transfer that was stopped.
  if (refused) co_return unexpected(std::move(*refused));
  if (!response) co_return unexpected(fmt::format("{}: {}", url, response.error().message));
  if (!response->success()) co_return unexpected(fmt::format("{}: HTTP {}", url, platform::status_text(response->status)));
  co_return body;
}

boost::asio::awaitable<expected<SignedFile, std::string>> HttpBucket::fetch_manifest() {
  // One time value goes into both URLs, so the manifest and its signature are requested as a pair.
  const auto t = unix_millis_now();
  std::string manifest_url = firmware::dongle_manifest_url(base_, t);
  std::string signature_url = firmware::dongle_manifest_signature_url(base_, t);
  auto manifest = TAMRI_CO_TRY(co_await http_get_bytes(small_, std::move(manifest_url), kSmallFileLimit));
  auto signature = TAMRI_CO_TRY(co_await http_get_bytes(small_, std::move(signature_url), kSmallFileLimit));
  co_return SignedFile{std::move(manifest), std::move(signature)};
}

boost::asio::awaitable<expected<SignedFile, std::string>> HttpBucket::fetch_package(std::string path, std::uint64_t limit) {
  auto url = firmware::dongle_package_url(base_, path);
  auto sig_url = firmware::dongle_package_signature_url(base_, path);
  // Both URLs must be built before anything is requested; a path refused for either one ends the
  // fetch without network traffic.
  if (!url || !sig_url) co_return unexpected("unsafe firmware path " + path);
  // Only the image uses the client with the long total timeout and the caller's limit; its
  // signature is fetched as a small file.
  auto image = TAMRI_CO_TRY(co_await http_get_bytes(large_, std::move(*url), limit));
  auto signature = TAMRI_CO_TRY(co_await http_get_bytes(small_, std::move(*sig_url), kSmallFileLimit));
  co_return SignedFile{std::move(image), std::move(signature)};
}

// Both files or nothing: a manifest without its signature could not be verified, so it counts as
// missing.
std::optional<SignedFile> BundleSource::read_manifest() {
  auto manifest = read_file("firmware-manifest.json");
  if (!manifest) return std::nullopt;
  auto signature = read_file("firmware-manifest.json.sig");
  if (!signature) return std::nullopt;
  return SignedFile{std::move(*manifest), std::move(*signature)};
}

std::optional<SignedFile> BundleSource::read_package(std::string_view path) {
  // Must come before read_file, which appends the parts of the path to the folder as they are.
  if (!firmware::check_package_path(path)) return std::nullopt;
  auto image = read_file(path);
  if (!image) return std::nullopt;
  auto signature = read_file(std::string(path) + ".sig");
  if (!signature) return std::nullopt;
  return SignedFile{std::move(*image), std::move(*signature)};
}

std::optional<std::vector<std::uint8_t>> ResourceBundle::read_file(std::string_view relative) {
  if (!folder_) return std::nullopt;
  std::filesystem::path full = *folder_;
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    // Appends one part per round: "a/b.bin" adds "a", then "b.bin", whose missing slash ends the
    // loop.
    full /= std::string(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // No bundled file is larger than an image may be, and only a regular file is read.
  // The installed resources are the system's (or the package's), not the program's own
  // files: links among them are followed.
  std::string text;
  std::error_code error;
  if (platform::read_whole_file(full, static_cast<std::size_t>(kImageLimit), text, error,
                                platform::FileOwner::Anyone) != platform::ReadOutcome::Read) {
    // Logged at debug level only, because the callers decide whether an absent file matters and
    // warn themselves.
    TLOG_DEBUG("bundled file not read", field("path", full.string()), field("error", error.message()));
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string dongle_firmware_base() { return std::string(platform::kStorageOrigin) + "/tamri-firmwares/"; }

expected<FirmwarePublicKey, firmware::DongleManifestError> load_firmware_public_key() {
  using E = firmware::DongleManifestError;
  const std::string_view hex = platform::kDongleFirmwarePublicKeyHex;
  // hex_bytes would turn an empty text into zero bytes instead of refusing it, so this case is
  // caught first and gets its own message.
  if (hex.empty()) return unexpected(E{E::Kind::InvalidPublicKey, "no key in this build"});
  auto der = hex_bytes(hex);
  if (!der) return unexpected(E{E::Kind::InvalidPublicKey, "the built-in key is not hexadecimal"});
  return FirmwarePublicKey::from_der(*der);
}

expected<std::shared_ptr<BucketSource>, std::string> build_firmware_http_client(
    std::string_view version, std::string base, BucketTimes times, std::shared_ptr<const platform::Environment> environment) {
  // The two clients differ only in their total timeout, by default 30 s for small files and 120 s
  // for images. If either cannot be built, no bucket is returned.
  auto make = [&](std::chrono::milliseconds total) {
    platform::HttpsClientOptions options;
    options.user_agent = "TamriZorpelDongle/" + std::string(version);
    options.connect_timeout = times.connect;
    options.total_timeout = total;
    options.max_redirects = 3;
    options.environment = environment;
    return platform::HttpsClient::create(std::move(options));
  };
  auto small = make(times.small_file);
  if (!small) return unexpected("HTTP client: " + small.error());
  auto large = make(times.image);
  if (!large) return unexpected("HTTP client: " + large.error());
  return std::shared_ptr<BucketSource>(std::make_shared<HttpBucket>(std::move(*small), std::move(*large), std::move(base)));
}

// Missing and rejected files both come back as empty; only the log tells them apart. The bundled
// manifest needs a valid signature just as the bucket's does.
std::optional<DongleManifest> load_bundled_manifest(const FirmwareSources& sources, const FirmwarePublicKey& key) {
  auto files = sources.bundle ? sources.bundle->read_manifest() : std::nullopt;
  if (!files) {
    TLOG_WARN("bundled manifest missing");
    return std::nullopt;
  }
  auto manifest = firmware::verify_dongle_manifest(files->bytes, files->signature, key);
  if (!manifest) {
    TLOG_WARN("bundled manifest rejected", field("error", firmware::to_string(manifest.error())));
    return std::nullopt;
  }
  return std::move(*manifest);
}

boost::asio::awaitable<std::optional<ManifestWithSource>> load_dongle_manifest(const FirmwareSources& sources) {
  if (!sources.public_key) {
    TLOG_WARN("firmware public key not configured: no firmware can be verified");
    co_return std::nullopt;
  }
  const auto& key = *sources.public_key;
  std::optional<DongleManifest> remote;
  // Starts out as a failure, so that having no bucket takes the same path below as a failed fetch.
  expected<SignedFile, std::string> fetched = unexpected(std::string("no bucket"));
  if (sources.bucket) {
    // This limit covers manifest and signature together. With the default times each request alone
    // may take 30 s, so two slow ones could otherwise last about 60 s.
    auto timed = co_await runtime::timeout(sources.manifest_limit, sources.bucket->fetch_manifest());
    if (timed)
      fetched = std::move(*timed);
    else
      fetched = unexpected(fmt::format("manifest fetch timed out after {} s",
                                       std::chrono::duration_cast<std::chrono::seconds>(sources.manifest_limit).count()));
  }
  if (!fetched) {
    TLOG_WARN("bucket manifest not available", field("error", fetched.error()));
  } else {
    // Verified before the comparison, so a manifest with a bad signature cannot displace the
    // bundled one.
    auto verified = firmware::verify_dongle_manifest(fetched->bytes, fetched->signature, key);
    if (!verified)
      TLOG_WARN("bucket manifest rejected", field("error", firmware::to_string(verified.error())));
    else
      remote = std::move(*verified);
  }
  // Loaded even when the bucket's manifest is good, because the two are compared next.
  auto local = load_bundled_manifest(sources, key);
  std::optional<ManifestWithSource> chosen;
  if (remote && local) {
    const auto& picked = firmware::select_dongle_release(&*remote, *local);
    // The source is found by comparing values, so two equal manifests are reported as Bucket
    // whichever one was picked. The manifest is copied, as picked may refer to a local variable.
    chosen = ManifestWithSource{picked, picked == *remote ? FirmwareSourceKind::Bucket : FirmwareSourceKind::Bundled};
  } else if (remote) {
    chosen = ManifestWithSource{std::move(*remote), FirmwareSourceKind::Bucket};
  } else if (local) {
    chosen = ManifestWithSource{std::move(*local), FirmwareSourceKind::Bundled};
  }
  if (chosen)
    TLOG_INFO("firmware manifest selected",
              logging::display("source", chosen->source == FirmwareSourceKind::Bucket ? "Bucket" : "Bundled"));
  co_return chosen;
}

// Finds a bundled package that can stand in for the planned one: release version, path and SHA-256
// must all match, the digest regardless of letter case ("AB12" equals "ab12"). The caller still
// has to verify the returned files.
std::optional<SignedFile> bundle_image_fallback(const FirmwareSources& sources, const DongleUpdatePlan& plan) {
  if (!sources.public_key) return std::nullopt;
  auto manifest = load_bundled_manifest(sources, *sources.public_key);
  if (!manifest) return std::nullopt;
  for (const auto& release : manifest->releases) {
    if (release.version != plan.release.version) continue;
    for (const auto& package : release.packages) {
      if (package.path != plan.package.path || !equals_ignoring_ascii_case(package.sha256, plan.package.sha256)) continue;
      TLOG_INFO("using the identical bundled package instead", field("path", package.path));
      // The bundle cannot be null here, since the manifest being searched was read from it.
      return sources.bundle->read_package(package.path);
    }
  }
  TLOG_WARN("no identical bundled package to fall back to", field("path", plan.package.path));
  return std::nullopt;
}

boost::asio::awaitable<expected<VerifiedDongleImage, std::string>> fetch_dongle_image(const FirmwareSources& sources,
                                                                                     const DongleUpdatePlan& plan) {
  // Without a key no image could pass, so nothing is read or downloaded.
  if (!sources.public_key) co_return unexpected(std::string("image_verification_failed"));
  std::optional<SignedFile> files;
  // A bundled plan does not try the bucket; a missing file ends the fetch.
  if (plan.source == FirmwareSourceKind::Bundled) {
    files = sources.bundle ? sources.bundle->read_package(plan.package.path) : std::nullopt;
    if (!files) {
      TLOG_WARN("bundled firmware image missing", field("path", plan.package.path));
      co_return unexpected(std::string("image_unavailable"));
    }
  } else {
    // The smaller bound wins: a package listed with 2,000,000 bytes may bring no more than that,
    // and one listed with 40,000,000 is cut off at 33,554,432.
    const std::uint64_t limit = std::min(plan.package.size, kImageLimit);
    expected<SignedFile, std::string> fetched = unexpected(std::string("no bucket"));
    // Unlike the manifest fetch, this one has no time limit around it; the source's own timeouts
    // must end it.
    if (sources.bucket) fetched = co_await sources.bucket->fetch_package(plan.package.path, limit);
    if (fetched) {
      files = std::move(*fetched);
    } else {
      TLOG_WARN("firmware image download failed", field("error", fetched.error()));
      files = bundle_image_fallback(sources, plan);
      if (!files) co_return unexpected(std::string("image_unavailable"));
    }
  }
  // Downloaded, bundled and fallback files all meet here and are checked against the plan's
  // release and package, so every image returned has passed the same test.
  auto verified = firmware::verify_dongle_image(files->bytes, files->signature, plan.release, plan.package, *sources.public_key);
  if (!verified) {
    TLOG_WARN("firmware image rejected", field("error", firmware::to_string(verified.error())),
              field("path", plan.package.path));
    co_return unexpected(std::string("image_verification_failed"));
  }
  TLOG_INFO("firmware image verified", field("version", verified->version), field("path", verified->path),
            field("source", firmware::to_string(plan.source)));
  co_return std::move(*verified);
}

}  // namespace tamri::dongle
