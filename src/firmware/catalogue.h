// The headset firmware catalogue: per-model manifests and signed images in the maker's
// object storage, fetched over HTTPS; the firmware path rule, the image signature
// check and the firmware version rules.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "platform/https_client.h"
#include "protocol/headset_model.h"

namespace tamri::firmware {

// Largest manifest, image or signature body accepted.
inline constexpr std::uint64_t kMaxFirmwareBody = 33'554'432;

struct Branch {
  std::string id;
  std::string name;
  std::string description_en;
  std::string description_fi;
  std::string description_de;
  std::string latest_version;
  std::string firmware_path;
  bool operator==(const Branch&) const = default;
};

struct FirmwareManifest {
  std::vector<Branch> branches;
  bool operator==(const FirmwareManifest&) const = default;
};

struct FirmwareError {
  enum class Kind : std::uint8_t { ParseJson, InvalidPublicKey, SignatureEncoding, SignatureVerification };
  Kind kind = Kind::ParseJson;
  std::string text;  // the reader's, the key decoder's or the encoding reason
};
// "failed to parse JSON: …", "invalid public key: …", "invalid signature encoding: …",
// "signature verification failed".
std::string to_string(const FirmwareError& error);

struct FirmwareFetchError {
  enum class Kind : std::uint8_t { Http, Status, TooLarge, RejectedPath, PathNotUnderModel, Firmware };
  Kind kind = Kind::Http;
  std::string text;       // Http: the client's error; RejectedPath / PathNotUnderModel: the path
  int status = 0;         // Status
  std::uint64_t bytes = 0;  // TooLarge
  std::string model_key;  // PathNotUnderModel
  FirmwareError firmware; // Firmware
};
std::string to_string(const FirmwareFetchError& error);

// Where the catalogue lies and the key its images are signed with.
struct CatalogueSettings {
  std::string base_url;  // ends with "/tamri-firmwares/"
  // DER SubjectPublicKeyInfo of the RSA key; empty: none configured (every image refused).
  std::vector<std::uint8_t> public_key;
};
// The build's own settings.
const CatalogueSettings& built_in_catalogue();

std::string release_manifest_url(const CatalogueSettings& c, protocol::HeadsetModel model, std::uint64_t t);
// QMX70.2 only.
std::optional<std::string> test_manifest_url(const CatalogueSettings& c, protocol::HeadsetModel model, std::uint64_t t);

bool firmware_path_allowed(std::string_view path);
bool firmware_path_for_model(std::string_view path, protocol::HeadsetModel model);
std::optional<std::string> firmware_url(const CatalogueSettings& c, std::string_view path);
std::optional<std::string> firmware_signature_url(const CatalogueSettings& c, std::string_view path);

expected<FirmwareManifest, FirmwareError> parse_firmware_manifest(std::span<const std::uint8_t> bytes);
expected<FirmwareManifest, FirmwareError> parse_firmware_manifest(std::string_view text);

expected<void, FirmwareError> verify_firmware_signature(std::span<const std::uint8_t> image,
                                                         std::span<const std::uint8_t> signature,
                                                         std::span<const std::uint8_t> public_key);

std::strong_ordering compare_versions(std::string_view a, std::string_view b);
bool is_version_greater(std::string_view current, std::string_view candidate);

// The client of catalogue traffic: its User-Agent, 10 s to connect, 120 s for a whole
// request, at most 3 redirects, HTTPS only and verified always.
platform::HttpsClientOptions firmware_client_options();
std::shared_ptr<platform::HttpsClient> firmware_http_client(platform::HttpsClientOptions options = firmware_client_options());

// A GET; the body (at most kMaxFirmwareBody bytes) or the fetch error.
boost::asio::awaitable<expected<std::vector<std::uint8_t>, FirmwareFetchError>> http_get_firmware(
    platform::HttpsClient& client, std::string url);

// The model's manifest (QMX70.2: the test manifest first, the release one when that is
// gone).
boost::asio::awaitable<expected<FirmwareManifest, FirmwareFetchError>> fetch_firmware_manifest(
    platform::HttpsClient& client, const CatalogueSettings& c, protocol::HeadsetModel model);

// The branch image, checked against its detached signature.
boost::asio::awaitable<expected<std::vector<std::uint8_t>, FirmwareFetchError>> download_branch_image(
    platform::HttpsClient& client, const CatalogueSettings& c, protocol::HeadsetModel model, std::string firmware_path);

const Branch* find_branch_by_id(const std::vector<Branch>& branches, std::string_view id);

}  // namespace tamri::firmware
