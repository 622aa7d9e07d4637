// Where dongle firmware comes from: the object-storage bucket over HTTPS and the bundle
// folder ("dongle-firmware") in the program's resources. The manifest a check decides
// on, the verified image an upgrade installs (falling back to an identical bundled
// package when the download fails), and the bucket's HTTPS client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "firmware/dongle_check.h"
#include "firmware/dongle_manifest.h"
#include "platform/environment.h"
#include "platform/https_client.h"

namespace tamri::dongle {

using firmware::DongleManifest;
using firmware::DongleUpdatePlan;
using firmware::FirmwarePublicKey;
using firmware::FirmwareSourceKind;
using firmware::ManifestWithSource;
using firmware::VerifiedDongleImage;

inline constexpr std::size_t kSmallFileLimit = 1'048'576;
inline constexpr std::uint64_t kImageLimit = 33'554'432;

// A file with its detached signature.
struct SignedFile {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> signature;
};

class BucketSource {
 public:
  virtual ~BucketSource() = default;
  virtual boost::asio::awaitable<expected<SignedFile, std::string>> fetch_manifest() = 0;
  virtual boost::asio::awaitable<expected<SignedFile, std::string>> fetch_package(std::string path,
                                                                                 std::uint64_t limit) = 0;
};

// Every fetch fails at once with the reason (the client could not be built).
class OfflineBucket final : public BucketSource {
 public:
  explicit OfflineBucket(std::string reason) : reason_(std::move(reason)) {}
  boost::asio::awaitable<expected<SignedFile, std::string>> fetch_manifest() override;
  boost::asio::awaitable<expected<SignedFile, std::string>> fetch_package(std::string, std::uint64_t) override;

 private:
  std::string reason_;
};

struct BucketTimes {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds small_file{30'000};  // manifest, signatures
  std::chrono::milliseconds image{120'000};
};

class HttpBucket final : public BucketSource {
 public:
  // `base`: the storage endpoint followed by "/tamri-firmwares/".
  HttpBucket(platform::HttpsClient small, platform::HttpsClient large, std::string base)
      : small_(std::move(small)), large_(std::move(large)), base_(std::move(base)) {}
  boost::asio::awaitable<expected<SignedFile, std::string>> fetch_manifest() override;
  boost::asio::awaitable<expected<SignedFile, std::string>> fetch_package(std::string path, std::uint64_t limit) override;

 private:
  platform::HttpsClient small_;
  platform::HttpsClient large_;
  std::string base_;
};

class BundleSource {
 public:
  virtual ~BundleSource() = default;
  virtual std::optional<std::vector<std::uint8_t>> read_file(std::string_view relative) = 0;
  std::optional<SignedFile> read_manifest();
  std::optional<SignedFile> read_package(std::string_view path);
};

class ResourceBundle final : public BundleSource {
 public:
  explicit ResourceBundle(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
  std::optional<std::vector<std::uint8_t>> read_file(std::string_view relative) override;
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  std::optional<std::filesystem::path> folder_;
};

struct FirmwareSources {
  std::optional<FirmwarePublicKey> public_key;
  std::shared_ptr<BucketSource> bucket;
  std::shared_ptr<BundleSource> bundle;
  std::chrono::milliseconds manifest_limit{30'000};
};

// The object-storage base of dongle firmware (the build's storage origin).
std::string dongle_firmware_base();
// The key this build carries; InvalidPublicKey when it carries none.
expected<FirmwarePublicKey, firmware::DongleManifestError> load_firmware_public_key();
// "HTTP client: ..." when it cannot be built.
expected<std::shared_ptr<BucketSource>, std::string> build_firmware_http_client(
    std::string_view version, std::string base = dongle_firmware_base(), BucketTimes times = {},
    std::shared_ptr<const platform::Environment> environment = nullptr);

// "<url>: <error>", "<url>: HTTP 404 Not Found", "<url>: larger than <limit> bytes".
boost::asio::awaitable<expected<std::vector<std::uint8_t>, std::string>> http_get_bytes(platform::HttpsClient& client,
                                                                                       std::string url,
                                                                                       std::uint64_t limit);

std::optional<DongleManifest> load_bundled_manifest(const FirmwareSources& sources, const FirmwarePublicKey& key);
boost::asio::awaitable<std::optional<ManifestWithSource>> load_dongle_manifest(const FirmwareSources& sources);
// The verified image, or "image_unavailable" / "image_verification_failed".
boost::asio::awaitable<expected<VerifiedDongleImage, std::string>> fetch_dongle_image(const FirmwareSources& sources,
                                                                                     const DongleUpdatePlan& plan);
std::optional<SignedFile> bundle_image_fallback(const FirmwareSources& sources, const DongleUpdatePlan& plan);

}  // namespace tamri::dongle
