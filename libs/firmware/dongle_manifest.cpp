/*
 * Reads the firmware manifest, checks signatures and images against it, builds the download URLs,
 * and parses and orders version numbers. verify_dongle_manifest checks the signature over the raw
 * bytes and then hands them to parse_dongle_manifest, which applies the rules that later code
 * relies on, such as versions that parse and sizes above zero. verify_dongle_image then ties a
 * downloaded image to one package of a release. Failures come back as DongleManifestError values,
 * which to_string turns into text. The functions that return a release or manifest by pointer or
 * reference point into their arguments.
 */
#include "firmware/dongle_manifest.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>

#include "core/ascii.h"
#include "core/digits.h"
#include "core/expected.h"
#include "json/json.h"
#include "json/read.h"

namespace tamri::firmware {

namespace {

using Error = DongleManifestError;
using Kind = DongleManifestError::Kind;

Error parse_json(const json::Error& e) { return {Kind::ParseJson, e.message}; }
Error invalid_manifest(std::string reason) { return {Kind::InvalidManifest, std::move(reason)}; }

// A record of `n` fields given as an object or as an array of exactly `n` values.
expected<void, json::Error> read_fixed(const json::Value& value, std::string_view description,
                                       std::initializer_list<json::FieldSlot> fields) {
  // Rejects a wrong array length here, with the expected count in the message; objects go straight
  // on to read_record.
  if (value.is_array() && value.size() != fields.size())
    return unexpected(json::invalid_length(value.size(), fmt::format("{} with {} elements", description, fields.size())));
  return json::read_record(value, description, fields);
}

// Known names map to their variant, any other string (or one-key {"name": null}) to `other`.
template <class E>
expected<E, json::Error> read_open_enum(const json::Value& value, std::initializer_list<std::pair<std::string_view, E>> known,
                                        E other) {
  // An unknown name is not an error, so a manifest with a new channel still parses. Such a release
  // becomes Other, which latest_production_release passes over.
  auto lookup = [&](const std::string& name) {
    for (const auto& [text, variant] : known)
      if (text == name) return variant;
    return other;
  };
  if (value.is_string()) return lookup(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return unexpected(json::invalid_value(value, "map with a single key"));
    // The object form carries the name as its only key, as in {"test": null}; a value other than
    // null is refused.
    if (!value.begin().value().is_null()) return unexpected(json::invalid_type(value.begin().value(), "unit variant"));
    return lookup(value.begin().key());
  }
  return unexpected(json::invalid_type(value, "string or map"));
}

// Accepts exactly two numbers. "1.2" passes; "1.2.3" fails because the part after the first dot,
// "2.3", is not a number, and "1.02" fails on its leading zero.
bool good_from_entry(std::string_view entry) {
  const auto dot = entry.find('.');
  if (dot == std::string_view::npos) return false;
  return parse_strict_u32(entry.substr(0, dot)) && parse_strict_u32(entry.substr(dot + 1));
}

}  // namespace

}  // namespace tamri::firmware

namespace tamri::json {
// These Reader specializations must stand before parse_dongle_manifest, whose read of the releases
// uses them; a specialization declared after its first use is ill-formed.
template <>
struct Reader<firmware::ReleaseChannel> {
  static expected<firmware::ReleaseChannel, Error> read(const Value& v) {
    using C = firmware::ReleaseChannel;
    return firmware::read_open_enum<C>(v, {{"production", C::Production}, {"test", C::Test}}, C::Other);
  }
};
template <>
struct Reader<firmware::TrustAnchor> {
  static expected<firmware::TrustAnchor, Error> read(const Value& v) {
    using T = firmware::TrustAnchor;
    return firmware::read_open_enum<T>(v, {{"adk_reference", T::AdkReference}, {"tamri_production", T::TamriProduction}},
                                       T::Other);
  }
};
template <>
struct Reader<firmware::Package> {
  static expected<firmware::Package, Error> read(const Value& v) {
    firmware::Package p;
    // The order of the fields is part of the format: in the array form a value is known only by
    // its position. The same holds for Release below.
    TAMRI_TRY(firmware::read_fixed(v, "struct Package",
                                   {field("from", p.from), field("trust_anchor", p.trust_anchor), field("path", p.path),
                                    field("sha256", p.sha256), field("size", p.size)}));
    return p;
  }
};
template <>
struct Reader<firmware::Release> {
  static expected<firmware::Release, Error> read(const Value& v) {
    firmware::Release r;
    TAMRI_TRY(firmware::read_fixed(v, "struct Release",
                                   {field("version", r.version), field("build_id", r.build_id),
                                    field("channel", r.channel), field("packages", r.packages)}));
    return r;
  }
};
}  // namespace tamri::json

namespace tamri::firmware {

std::string to_string(const DongleManifestError& e) {
  switch (e.kind) {
    case Kind::ParseJson: return "failed to parse JSON: " + e.text;
    case Kind::SchemaUnsupported: return fmt::format("unsupported manifest schema: {}", e.first);
    case Kind::WrongModel: return "manifest is for another model: " + e.text;
    case Kind::InvalidManifest: return "invalid manifest: " + e.text;
    case Kind::InvalidPublicKey: return "invalid public key: " + e.text;
    case Kind::SignatureEncoding: return "invalid signature encoding: " + e.text;
    case Kind::SignatureVerification: return "signature verification failed";
    case Kind::SizeMismatch: return fmt::format("size mismatch: manifest says {} bytes, got {}", e.first, e.second);
    case Kind::Sha256Mismatch: return "sha256 mismatch";
  }
  // Reached only when the kind matches none of the cases above.
  return {};
}

// Accepts one DER SubjectPublicKeyInfo holding a plain RSA key and nothing after it. Until the
// shared_ptr takes over, each early return after a successful decode has to free the key itself.
expected<FirmwarePublicKey, DongleManifestError> FirmwarePublicKey::from_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return unexpected(Error{Kind::InvalidPublicKey, "not a DER SubjectPublicKeyInfo"});
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return unexpected(Error{Kind::InvalidPublicKey, "not an RSA key"});
  }
  // d2i_PUBKEY moves `p` past the bytes it used, so any other position than the end means extra
  // data.
  if (p != der.data() + der.size()) {
    EVP_PKEY_free(key);
    return unexpected(Error{Kind::InvalidPublicKey, "trailing bytes after the key"});
  }
  FirmwarePublicKey out;
  // Copies of the FirmwarePublicKey share this one OpenSSL key, and the deleter frees it when the
  // last copy goes.
  out.key_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  return out;
}

std::size_t FirmwarePublicKey::signature_length() const {
  const int bits = EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(key_.get()));
  // Rounds the modulus size up to whole bytes: 2048 bits give 256, and 2041 bits also give 256. An
  // RSA signature has exactly this length.
  return bits <= 0 ? 0 : (static_cast<std::size_t>(bits) + 7) / 8;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string out;
  // Two lower-case digits per byte, so a SHA-256 digest gives 64 characters; without the 02 a byte
  // such as 0x0a would lose its zero.
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Parses and validates in one pass and stops at the first problem, so a caller gets either a
// manifest that meets every rule below or an error. It does not look at signatures;
// verify_dongle_manifest does that first.
expected<DongleManifest, DongleManifestError> parse_dongle_manifest(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto value = json::parse(text);
  if (!value) return unexpected(parse_json(value.error()));

  // The header alone first, so that another schema or model is named as such. In the
  // array form the header is the first two values of the manifest's three.
  std::uint32_t schema = 0;
  std::string model;
  {
    const bool array = value->is_array();
    // Guards the two index accesses below. The exact length of three is left to the full read, so
    // an array with more values and another schema is still reported as an unsupported schema.
    if (array && value->size() < 2)
      return unexpected(parse_json(json::invalid_length(value->size(), "struct Header with 2 elements")));
    const json::Value header = array ? json::Value::array({(*value)[0], (*value)[1]}) : *value;
    auto read = json::read_record(header, "struct Header", {json::field("schema", schema), json::field("model", model)});
    if (!read) return unexpected(parse_json(read.error()));
  }
  // The schema comes before the model, so a manifest that differs in both is reported by its
  // schema.
  if (schema != 1) return unexpected(Error{Kind::SchemaUnsupported, {}, schema});
  if (model != kDongleModel) return unexpected(Error{Kind::WrongModel, model});

  DongleManifest manifest;
  // Reads the whole value again, now including the releases, whose layout is only known once the
  // schema is confirmed to be 1.
  auto read = read_fixed(*value, "struct Manifest",
                         {json::field("schema", manifest.schema), json::field("model", manifest.model),
                          json::field("releases", manifest.releases)});
  if (!read) return unexpected(parse_json(read.error()));

  std::vector<DongleFirmwareVersion> seen;
  for (const auto& release : manifest.releases) {
    auto version = parse_firmware_version(release.version);
    if (!version) return unexpected(invalid_manifest("bad release version " + release.version));
    // Keeps dev versions out of the production channel, and out of Other as well.
    if (version->dev && release.channel != ReleaseChannel::Test)
      return unexpected(invalid_manifest(fmt::format("development version {} outside the test channel", release.version)));
    // Duplicates are looked for across all channels by parsed version. 1.2.0 and 1.2.0-dev.3 may
    // stand side by side, but 1.2.0 may not appear once as test and once as production.
    for (const auto& earlier : seen)
      if (compare_dongle_versions(earlier, *version) == std::strong_ordering::equal)
        return unexpected(invalid_manifest("duplicate release " + release.version));
    seen.push_back(*version);
    for (const auto& package : release.packages) {
      for (const auto& entry : package.from)
        if (!good_from_entry(entry)) return unexpected(invalid_manifest("bad from version " + entry));
      if (!check_package_path(package.path)) return unexpected(invalid_manifest("unsafe package path " + package.path));
      // Checks length and digits only; both letter cases have to be expected later, which is why
      // verify_dongle_image compares without regard to case.
      bool sha_ok = package.sha256.size() == 64;
      for (char c : package.sha256) sha_ok = sha_ok && is_hex(c);
      if (!sha_ok) return unexpected(invalid_manifest("bad sha256 for " + package.path));
      // With zero ruled out, an empty image can never match a package's size.
      if (package.size == 0) return unexpected(invalid_manifest("zero size for " + package.path));
    }
  }
  return manifest;
}

// Serves manifests and images alike. A wrong length gets its own error with both sizes, while a
// mismatch and a failure inside OpenSSL give the same verification error.
expected<void, DongleManifestError> verify_manifest_signature(std::span<const std::uint8_t> signed_bytes,
                                                              std::span<const std::uint8_t> signature,
                                                              const FirmwarePublicKey& key) {
  switch (check_signature(key, signed_bytes, signature)) {
    case SignatureCheck::Verified: return {};
    case SignatureCheck::WrongLength:
      return unexpected(Error{Kind::SignatureEncoding, fmt::format("expected {}-byte signature, got {}",
                                                                   key.signature_length(), signature.size())});
    case SignatureCheck::CannotVerify:
    case SignatureCheck::Mismatch: break;
  }
  return unexpected(Error{Kind::SignatureVerification, {}});
}

SignatureCheck check_signature(const FirmwarePublicKey& key, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> signature) {
  // Compared before any OpenSSL work, so that a truncated or wrongly encoded signature is told
  // apart from one that does not match.
  if (signature.size() != key.signature_length()) return SignatureCheck::WrongLength;
  auto* pkey = static_cast<EVP_PKEY*>(const_cast<void*>(key.handle()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Owned by `ctx` once the init call sets it, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // The signature scheme is fixed to RSA with PKCS #1 v1.5 padding over SHA-256; the signing side
  // has to use the same. The padding can be set only after the init call has supplied `pctx`.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
    return SignatureCheck::CannotVerify;
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) != 1)
    return SignatureCheck::Mismatch;
  return SignatureCheck::Verified;
}

expected<DongleManifest, DongleManifestError> verify_dongle_manifest(std::span<const std::uint8_t> manifest,
                                                                     std::span<const std::uint8_t> signature,
                                                                     const FirmwarePublicKey& key) {
  // The signature covers the exact bytes received, so it must be checked on them and not on
  // re-serialized JSON. Doing it first also keeps unsigned input away from the parser.
  TAMRI_TRY(verify_manifest_signature(manifest, signature, key));
  return parse_dongle_manifest(manifest);
}

// Checks run from cheap to costly: membership, size, digest, then signature. The first two compare
// manifest data and a length, so a wrong image is often refused before it is hashed.
expected<VerifiedDongleImage, DongleManifestError> verify_dongle_image(std::span<const std::uint8_t> image,
                                                                       std::span<const std::uint8_t> signature,
                                                                       const Release& release, const Package& package,
                                                                       const FirmwarePublicKey& key) {
  bool listed = false;
  // Compares by value, not by address, so the copies held in a DongleUpdatePlan pass too.
  for (const auto& p : release.packages) listed = listed || p == package;
  if (!listed) return unexpected(invalid_manifest("package does not belong to the release"));
  if (image.size() != package.size) return unexpected(Error{Kind::SizeMismatch, {}, package.size, image.size()});
  if (!equals_ignoring_ascii_case(sha256_hex(image), package.sha256)) return unexpected(Error{Kind::Sha256Mismatch, {}});
  TAMRI_TRY(verify_manifest_signature(image, signature, key));
  // The image is copied into shared, read-only storage, so the result stays valid after the
  // caller's buffer is gone, and copying it does not copy the bytes.
  return VerifiedDongleImage{release.version, package.path,
                             std::make_shared<const std::vector<std::uint8_t>>(image.begin(), image.end())};
}

// A path must begin with the fixed prefix and name something below it. Since the URL functions
// append it to the base as it is, these rules stop it from leaving that directory or adding a
// query.
bool check_package_path(std::string_view path) {
  if (path.size() <= kDonglePathPrefix.size() || path.substr(0, kDonglePathPrefix.size()) != kDonglePathPrefix) return false;
  if (path.back() == '/') return false;
  // Refuses two dots anywhere, even inside a name such as "a..b", and so needs no separate check
  // for a ".." segment.
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    // Walks the segments to find a lone "."; a dot within a name, as in "app.bin", is allowed.
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == ".") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // An allow-list, so '%', '?', '#', backslashes and spaces are refused, and the path needs no URL
  // escaping.
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '_' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// `base` is joined without a separator and so must end in a slash. The timestamp makes the URL
// differ between requests made at different times.
std::string dongle_manifest_url(std::string_view base, std::uint64_t timestamp_ms) {
  return fmt::format("{}zorpel-dongle/firmware-manifest.json?t={}", base, timestamp_ms);
}
std::string dongle_manifest_signature_url(std::string_view base, std::uint64_t timestamp_ms) {
  return fmt::format("{}zorpel-dongle/firmware-manifest.json.sig?t={}", base, timestamp_ms);
}
// Repeats the path check, so a Package that was not produced by parse_dongle_manifest gets no URL
// either.
std::optional<std::string> dongle_package_url(std::string_view base, std::string_view path) {
  if (!check_package_path(path)) return std::nullopt;
  return fmt::format("{}{}", base, path);
}
std::optional<std::string> dongle_package_signature_url(std::string_view base, std::string_view path) {
  if (!check_package_path(path)) return std::nullopt;
  return fmt::format("{}{}.sig", base, path);
}

// Digits only, with one spelling per number: "0" and "10" pass, while "", "007", "+1" and " 1" do
// not.
std::optional<std::uint32_t> parse_strict_u32(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is;
    // "4294967296" is refused at its last digit.
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<DongleFirmwareVersion> parse_firmware_version(std::string_view text) {
  constexpr std::string_view kDev = "-dev.";
  std::string_view core = text;
  std::optional<std::uint32_t> dev;
  if (const auto at = text.find(kDev); at != std::string_view::npos) {
    dev = parse_strict_u32(text.substr(at + kDev.size()));
    if (!dev) return std::nullopt;
    core = text.substr(0, at);
  }
  std::array<std::uint32_t, 3> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.', start);
    // The first two parts must be followed by a dot and the third must not, so this one test
    // catches both too few and too many parts.
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_strict_u32(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!number) return std::nullopt;
    parts[i] = *number;
    // After the third part `dot` is npos and this wraps to 0, which does no harm because the loop
    // ends there.
    start = dot + 1;
  }
  // A dev number must lie in 1 to 255 and goes only with patch 0, so "1.2.3-dev.7" is refused.
  if (dev && (parts[2] != 0 || *dev < 1 || *dev > 255)) return std::nullopt;
  return DongleFirmwareVersion{dev, parts[0], parts[1], parts[2]};
}

// For display: 1.2.0 becomes "1.2" and 1.2.0-dev.7 becomes "1.2-7". parse_firmware_version accepts
// neither, so the stored release version has to be kept for parsing.
std::string format_firmware_version(const DongleFirmwareVersion& v) {
  if (v.dev) return fmt::format("{}.{}-{}", v.major, v.minor, *v.dev);
  if (v.patch == 0) return fmt::format("{}.{}", v.major, v.minor);
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

std::strong_ordering compare_dongle_versions(const DongleFirmwareVersion& a, const DongleFirmwareVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (!a.dev && !b.dev) return std::strong_ordering::equal;
  // With equal numbers a dev version comes before its release: 1.2.0-dev.7 < 1.2.0-dev.8 < 1.2.0.
  if (!a.dev) return std::strong_ordering::greater;
  if (!b.dev) return std::strong_ordering::less;
  return *a.dev <=> *b.dev;
}

// Null when no production release has a version that parses. Callers depend on that second
// condition when they dereference the parsed version without a test.
const Release* latest_production_release(const DongleManifest& manifest) {
  const Release* best = nullptr;
  std::optional<DongleFirmwareVersion> best_version;
  for (const auto& release : manifest.releases) {
    if (release.channel != ReleaseChannel::Production) continue;
    auto version = parse_firmware_version(release.version);
    if (!version) continue;
    // On a tie the later entry wins, though parse_dongle_manifest lets no two equal versions
    // through.
    if (!best_version || compare_dongle_versions(*version, *best_version) >= 0) {
      best = &release;
      best_version = version;
    }
  }
  return best;
}

// Returns one of its arguments, not a copy, so both must outlive the result. The remote manifest
// wins a tie, and also when neither has a production release; a remote one without any loses to a
// local one that has one.
const DongleManifest& select_dongle_release(const DongleManifest* remote, const DongleManifest& local) {
  if (!remote) return local;
  const Release* r = latest_production_release(*remote);
  const Release* l = latest_production_release(local);
  if (!l) return *remote;
  if (!r) return local;
  const auto rv = parse_firmware_version(r->version);
  const auto lv = parse_firmware_version(l->version);
  return compare_dongle_versions(*rv, *lv) >= 0 ? *remote : local;
}

}  // namespace tamri::firmware
