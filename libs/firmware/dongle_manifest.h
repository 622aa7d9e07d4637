// The dongle's signed firmware manifest: its records and strict reader, firmware version
// texts with their display form and order, RSA (PKCS#1 v1.5, SHA-256) signatures over
// manifests and images, the package path rule, the storage URLs, the newest production
// release and the choice between the remote and the local manifest. Pure.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.h"

namespace tamri::firmware {

inline constexpr std::string_view kDongleModel = "zorpel-dongle";
inline constexpr std::string_view kDonglePathPrefix = "zorpel-dongle/";

enum class ReleaseChannel : std::uint8_t { Production, Test, Other };
enum class TrustAnchor : std::uint8_t { AdkReference, TamriProduction, Other };

struct Package {
  std::vector<std::string> from;
  TrustAnchor trust_anchor = TrustAnchor::Other;
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const Package&, const Package&) = default;
};

struct Release {
  std::string version;
  std::string build_id;
  ReleaseChannel channel = ReleaseChannel::Other;
  std::vector<Package> packages;
  friend bool operator==(const Release&, const Release&) = default;
};

struct DongleManifest {
  std::uint32_t schema = 0;
  std::string model;
  std::vector<Release> releases;
  friend bool operator==(const DongleManifest&, const DongleManifest&) = default;
};

struct DongleFirmwareVersion {
  std::optional<std::uint32_t> dev;  // a development build's number
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend bool operator==(const DongleFirmwareVersion&, const DongleFirmwareVersion&) = default;
};

struct DongleManifestError {
  enum class Kind : std::uint8_t {
    ParseJson,
    SchemaUnsupported,
    WrongModel,
    InvalidManifest,
    InvalidPublicKey,
    SignatureEncoding,
    SignatureVerification,
    SizeMismatch,
    Sha256Mismatch,
  };
  Kind kind;
  std::string text;  // the carried text (reader message, model, reason)
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend bool operator==(const DongleManifestError&, const DongleManifestError&) = default;
};
// The error's message, e.g. "invalid manifest: duplicate release 1.4.0".
std::string to_string(const DongleManifestError& error);

// An RSA public key (shared, read-only).
class FirmwarePublicKey {
 public:
  // Decodes a DER SubjectPublicKeyInfo holding an RSA key; InvalidPublicKey otherwise.
  static expected<FirmwarePublicKey, DongleManifestError> from_der(std::span<const std::uint8_t> der);
  // The modulus length in bytes (a partial byte counts whole).
  std::size_t signature_length() const;
  const void* handle() const { return key_.get(); }

 private:
  std::shared_ptr<void> key_;
};

// Checks an RSA signature (PKCS#1 v1.5 padding, SHA-256 digest) over `data`. Callers
// turn the outcome into their own errors.
enum class SignatureCheck : std::uint8_t {
  Verified,
  WrongLength,   // the signature is not as long as the key's modulus
  CannotVerify,  // the key could not be set up for the check
  Mismatch,
};
SignatureCheck check_signature(const FirmwarePublicKey& key, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> signature);

// The image of one package, proven against its release.
struct VerifiedDongleImage {
  std::string version;
  std::string path;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

expected<DongleManifest, DongleManifestError> parse_dongle_manifest(std::span<const std::uint8_t> bytes);
expected<void, DongleManifestError> verify_manifest_signature(std::span<const std::uint8_t> signed_bytes,
                                                              std::span<const std::uint8_t> signature,
                                                              const FirmwarePublicKey& key);
// The signature first; only a manifest whose signature holds is read.
expected<DongleManifest, DongleManifestError> verify_dongle_manifest(std::span<const std::uint8_t> manifest,
                                                                     std::span<const std::uint8_t> signature,
                                                                     const FirmwarePublicKey& key);
expected<VerifiedDongleImage, DongleManifestError> verify_dongle_image(std::span<const std::uint8_t> image,
                                                                       std::span<const std::uint8_t> signature,
                                                                       const Release& release, const Package& package,
                                                                       const FirmwarePublicKey& key);

bool check_package_path(std::string_view path);

// `base` is the storage endpoint followed by "/tamri-firmwares/".
std::string dongle_manifest_url(std::string_view base, std::uint64_t timestamp_ms);
std::string dongle_manifest_signature_url(std::string_view base, std::uint64_t timestamp_ms);
std::optional<std::string> dongle_package_url(std::string_view base, std::string_view path);
std::optional<std::string> dongle_package_signature_url(std::string_view base, std::string_view path);

std::optional<std::uint32_t> parse_strict_u32(std::string_view text);
std::optional<DongleFirmwareVersion> parse_firmware_version(std::string_view text);
// "1.4", "1.4.2", "1.4-7".
std::string format_firmware_version(const DongleFirmwareVersion& version);
std::strong_ordering compare_dongle_versions(const DongleFirmwareVersion& a, const DongleFirmwareVersion& b);

const Release* latest_production_release(const DongleManifest& manifest);
// Which of the two to use: the remote one unless the local one has a newer production
// release (see the rules in the definition).
const DongleManifest& select_dongle_release(const DongleManifest* remote, const DongleManifest& local);

// Lower-case hex SHA-256.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace tamri::firmware
