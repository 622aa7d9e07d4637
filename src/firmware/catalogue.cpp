// The headset firmware catalogue: manifests, paths, downloads, signatures, versions.
#include "firmware/catalogue.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/digits.h"
#include "core/expected.h"
#include "core/wall_clock.h"
#include "firmware/catalogue_settings.h"
#include "firmware/dongle_manifest.h"
#include "json/read.h"
#include "logging/log.h"

namespace tamri::firmware {
namespace {

using logging::field;
constexpr const char* kLogTarget = "tamri_app_lib::firmware";

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trims ASCII white space and the Unicode spaces that UTF-8 text can carry around a
// version (NBSP, the U+2000 block, line and paragraph separators, ideographic space...).
std::string_view trim_unicode(std::string_view s) {
  // Returns the byte length of the one space character at the front, or 0 when there is none. The
  // loop below calls it repeatedly, so a mixed run of one-, two- and three-byte spaces is removed
  // piece by piece.
  auto leading = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto c0 = static_cast<unsigned char>(t[0]);
    // A lone 0x85 counts as no space: in UTF-8 that byte is only a continuation byte, and the
    // character U+0085 is the pair C2 85 tested next.
    if (is_space(c0) || c0 == 0x85) return c0 == 0x85 ? 0 : 1;
    if (t.size() >= 2 && c0 == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0))
      return 2;
    if (t.size() >= 3) {
      const auto c1 = static_cast<unsigned char>(t[1]), c2 = static_cast<unsigned char>(t[2]);
      if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                       // U+1680
      // E2 80 80 to E2 80 8A encode U+2000 to U+200A; the last bytes A8, A9 and AF give U+2028,
      // U+2029 and U+202F.
      if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                       // U+205F
      if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                       // U+3000
    }
    return 0;
  };
  // The mirror of the function above: it tests the last byte, then the last two, then the last
  // three against the same set. The two must be changed together, or a space would be trimmed at
  // one end only.
  auto trailing = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto last = static_cast<unsigned char>(t.back());
    if (is_space(last)) return 1;
    if (t.size() >= 2 && static_cast<unsigned char>(t[t.size() - 2]) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
    if (t.size() >= 3) {
      const auto c0 = static_cast<unsigned char>(t[t.size() - 3]), c1 = static_cast<unsigned char>(t[t.size() - 2]);
      if (c0 == 0xE1 && c1 == 0x9A && last == 0x80) return 3;
      if (c0 == 0xE2 && c1 == 0x80 && (last <= 0x8A || last == 0xA8 || last == 0xA9 || last == 0xAF)) return 3;
      if (c0 == 0xE2 && c1 == 0x81 && last == 0x9F) return 3;
      if (c0 == 0xE3 && c1 == 0x80 && last == 0x80) return 3;
    }
    return 0;
  };
  // Both loops end because each round removes at least one byte and an empty view yields 0.
  for (std::size_t n; (n = leading(s)) != 0;) s.remove_prefix(n);
  for (std::size_t n; (n = trailing(s)) != 0;) s.remove_suffix(n);
  return s;
}

// Reads one dotted part as a decimal number after dropping a single leading plus sign. Anything
// unreadable counts as 0 as a whole, not up to the bad character: "+7" gives 7, while "", "2-beta"
// and "12b" give 0.
std::uint64_t version_part(std::string_view part) {
  if (!part.empty() && part[0] == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, the digit 5 still fits and gives the 64-bit maximum, while the
    // digit 6 makes the bound 1844674407370955160 and the part becomes 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::uint64_t> version_parts(std::string_view text) {
  // Trimming has to come before the prefix loop, because a space in front would hide the "v". So "
  // v1.2.0" gives 1, 2, 0.
  text = trim_unicode(text);
  while (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = text.find('.');
    // Without a further dot, the length is npos and substr takes the rest. At least one part is
    // therefore pushed: empty text gives a single 0, and "1..2" gives 1, 0, 2.
    parts.push_back(version_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

// The values are positional and follow the field order of FirmwareFetchError: kind, text, status,
// bytes, model key, firmware error. Reordering that struct would break this and the other
// initialisers below.
FirmwareFetchError http_error(std::string text) { return {FirmwareFetchError::Kind::Http, std::move(text), 0, 0, {}, {}}; }

}  // namespace

std::string to_string(const FirmwareError& error) {
  switch (error.kind) {
    case FirmwareError::Kind::ParseJson: return "failed to parse JSON: " + error.text;
    case FirmwareError::Kind::InvalidPublicKey: return "invalid public key: " + error.text;
    case FirmwareError::Kind::SignatureEncoding: return "invalid signature encoding: " + error.text;
    case FirmwareError::Kind::SignatureVerification: return "signature verification failed";
  }
  // Reached only when kind holds a value outside the enumeration, as each case above returns.
  return "signature verification failed";
}

std::string to_string(const FirmwareFetchError& error) {
  switch (error.kind) {
    case FirmwareFetchError::Kind::Http: return "http error: " + error.text;
    case FirmwareFetchError::Kind::Status: return "http status " + platform::status_text(error.status);
    case FirmwareFetchError::Kind::TooLarge: return fmt::format("response too large: {} bytes", error.bytes);
    case FirmwareFetchError::Kind::RejectedPath: return "rejected firmware path from manifest: " + error.text;
    case FirmwareFetchError::Kind::PathNotUnderModel:
      return fmt::format("firmware path {} is not under the {} model prefix", error.text, error.model_key);
    case FirmwareFetchError::Kind::Firmware: return to_string(error.firmware);
  }
  return "http error: " + error.text;
}

// The t value goes into the query string; fetch_firmware_manifest passes the current time in
// milliseconds, so the URL differs from one fetch to the next.
std::string release_manifest_url(const CatalogueSettings& c, protocol::HeadsetModel model, std::uint64_t t) {
  return fmt::format("{}{}/firmware-manifest.json?t={}", c.base_url, protocol::headset_model_key(model), t);
}

std::optional<std::string> test_manifest_url(const CatalogueSettings& c, protocol::HeadsetModel model, std::uint64_t t) {
  if (model != protocol::HeadsetModel::Qmx702) return std::nullopt;
  return fmt::format("{}qmx702/qmx702_firmware-manifest-debug-test.json?t={}", c.base_url, t);
}

// An allow-list for a path that will be appended to the base URL. It must be relative, and since
// '%', '?', '#', ':' and the backslash are not in the set, it cannot carry escapes, a query or a
// scheme. Two dots in a row are refused anywhere, even inside a name such as "a..b".
bool firmware_path_allowed(std::string_view path) {
  if (path.empty() || path[0] == '/') return false;
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool firmware_path_for_model(std::string_view path, protocol::HeadsetModel model) {
  // The slash belongs to the prefix so that only a whole directory name matches: for a key "abc",
  // "abc/x.bin" passes and "abcd/x.bin" does not.
  const std::string prefix = std::string(protocol::headset_model_key(model)) + "/";
  return firmware_path_allowed(path) && path.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> firmware_url(const CatalogueSettings& c, std::string_view path) {
  if (!firmware_path_allowed(path)) return std::nullopt;
  // Plain concatenation, so base_url has to bring its own trailing slash; the path cannot begin
  // with one.
  return c.base_url + std::string(path);
}

std::optional<std::string> firmware_signature_url(const CatalogueSettings& c, std::string_view path) {
  if (!firmware_path_allowed(path)) return std::nullopt;
  return c.base_url + std::string(path) + ".sig";
}

}  // namespace tamri::firmware

namespace tamri::json {
// This specialisation and the next one must stay ahead of parse_firmware_manifest, because an
// explicit specialisation has to be declared before the first use that would instantiate the
// template.
template <>
struct Reader<firmware::Branch> {
  static expected<firmware::Branch, Error> read(const Value& value) {
    firmware::Branch b;
    TAMRI_TRY(read_record(value, "struct Branch",
                          {field("id", b.id), field("name", b.name), field("description_en", b.description_en),
                           field("description_fi", b.description_fi), field("description_de", b.description_de),
                           field("latest_version", b.latest_version), field("firmware_path", b.firmware_path)}));
    return b;
  }
};
template <>
struct Reader<firmware::FirmwareManifest> {
  static expected<firmware::FirmwareManifest, Error> read(const Value& value) {
    firmware::FirmwareManifest m;
    TAMRI_TRY(read_record(value, "struct FirmwareManifest", {field("branches", m.branches)}));
    return m;
  }
};
}  // namespace tamri::json

namespace tamri::firmware {

// Works in two steps, text to JSON value and value to manifest. Bad syntax and a wrong shape both
// come back as ParseJson, and only the message tells them apart.
expected<FirmwareManifest, FirmwareError> parse_firmware_manifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return unexpected(FirmwareError{FirmwareError::Kind::ParseJson, parsed.error().message});
  auto manifest = json::read<FirmwareManifest>(*parsed);
  if (!manifest) return unexpected(FirmwareError{FirmwareError::Kind::ParseJson, manifest.error().message});
  return std::move(*manifest);
}

expected<FirmwareManifest, FirmwareError> parse_firmware_manifest(std::span<const std::uint8_t> bytes) {
  return parse_firmware_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The key is settled before the signature is looked at, so a missing or undecodable key is
// reported as InvalidPublicKey whatever the signature holds. Success is returned from the Verified
// case alone; a mismatch leaves the switch for the failure at the end.
expected<void, FirmwareError> verify_firmware_signature(std::span<const std::uint8_t> image,
                                                         std::span<const std::uint8_t> signature,
                                                         std::span<const std::uint8_t> public_key) {
  if (public_key.empty())
    return unexpected(FirmwareError{FirmwareError::Kind::InvalidPublicKey, "no key is configured in this build"});
  auto key = FirmwarePublicKey::from_der(public_key);
  if (!key) return unexpected(FirmwareError{FirmwareError::Kind::InvalidPublicKey, std::move(key.error().text)});
  switch (check_signature(*key, image, signature)) {
    case SignatureCheck::Verified: return {};
    case SignatureCheck::WrongLength:
      return unexpected(FirmwareError{FirmwareError::Kind::SignatureEncoding,
                                      fmt::format("expected {}-byte signature, got {}", key->signature_length(),
                                                  signature.size())});
    case SignatureCheck::CannotVerify:
      return unexpected(FirmwareError{FirmwareError::Kind::InvalidPublicKey, "the key cannot verify"});
    case SignatureCheck::Mismatch: break;
  }
  return unexpected(FirmwareError{FirmwareError::Kind::SignatureVerification, {}});
}

// Compares part by part as numbers, with missing parts counted as 0. So "1.10" is above "1.9",
// "v1.2" equals "1.2.0", and "1.2-beta" is below "1.1" because its second part reads as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto x = version_parts(a), y = version_parts(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const auto p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p <=> q;
  }
  return std::strong_ordering::equal;
}

bool is_version_greater(std::string_view current, std::string_view candidate) {
  // The arguments change places here: the candidate is compared against the current version. For
  // current "1.9" and candidate "1.10" the answer is true, and for equal versions it is false.
  return compare_versions(candidate, current) == std::strong_ordering::greater;
}

platform::HttpsClientOptions firmware_client_options() {
  platform::HttpsClientOptions o;
  o.user_agent = "TamriUpdater/1.5.0";
  o.connect_timeout = std::chrono::seconds(10);
  o.total_timeout = std::chrono::seconds(120);
  o.max_redirects = 3;
  return o;
}

// Tries the given options, then the same ones without the User-Agent. The result is null when both
// attempts fail, so a caller must test it before using the client.
std::shared_ptr<platform::HttpsClient> firmware_http_client(platform::HttpsClientOptions options) {
  auto client = platform::HttpsClient::create(options);
  if (client) return std::make_shared<platform::HttpsClient>(std::move(*client));
  // The fallback keeps everything that makes the traffic safe (HTTPS only, verification,
  // the redirect limit and time-outs); it only leaves out the caller's User-Agent.
  TLOG_WARN("firmware HTTP client not built; using default settings", field("error", client.error()));
  options.user_agent.clear();
  auto fallback = platform::HttpsClient::create(options);
  if (fallback) return std::make_shared<platform::HttpsClient>(std::move(*fallback));
  return nullptr;
}

boost::asio::awaitable<expected<std::vector<std::uint8_t>, FirmwareFetchError>> http_get_firmware(
    platform::HttpsClient& client, std::string url) {
  std::vector<std::uint8_t> body;
  int status = 0;
  std::optional<std::uint64_t> too_large;
  platform::StreamHandlers handlers;
  // The handlers refer to locals of this coroutine, which stay valid because the stream is awaited
  // below. Returning false asks the client to stop, and the reason is kept in status or too_large
  // for the checks after the stream.
  handlers.on_head = [&](const platform::HttpsResponse& head) {
    status = head.status;
    if (!head.success()) return false;
    if (auto declared = head.content_length()) {
      // A declared length over the limit is refused before any of the body is stored. This also
      // bounds the reservation below, whatever number the header states.
      if (*declared > kMaxFirmwareBody) {
        too_large = declared;
        return false;
      }
      body.reserve(static_cast<std::size_t>(*declared));
    }
    return true;
  };
  handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) {
    // The bytes are counted as well, because a response need not declare its length. A body of
    // exactly 33554432 bytes is accepted; one byte more sets too_large to 33554433 and stops the
    // stream.
    if (body.size() + chunk.size() > kMaxFirmwareBody) {
      too_large = body.size() + chunk.size();
      return false;
    }
    body.insert(body.end(), chunk.begin(), chunk.end());
    return true;
  };
  auto response = co_await client.stream(platform::https_get(std::move(url)), std::move(handlers));
  // The handlers' own findings come first, so that a deliberate stop is reported as TooLarge or
  // Status, whatever the client returned for it. A status of 0 means that no response head was
  // seen, which leaves the client's error to explain the failure.
  if (too_large) co_return unexpected(FirmwareFetchError{FirmwareFetchError::Kind::TooLarge, {}, 0, *too_large, {}, {}});
  if (status != 0 && (status < 200 || status > 299))
    co_return unexpected(FirmwareFetchError{FirmwareFetchError::Kind::Status, {}, status, 0, {}, {}});
  if (!response) co_return unexpected(http_error(response.error().message));
  if (!response->success())
    co_return unexpected(FirmwareFetchError{FirmwareFetchError::Kind::Status, {}, response->status, 0, {}, {}});
  co_return std::move(body);
}

boost::asio::awaitable<expected<FirmwareManifest, FirmwareFetchError>> fetch_firmware_manifest(
    platform::HttpsClient& client, const CatalogueSettings& c, protocol::HeadsetModel model) {
  const auto t = unix_millis_now();
  if (auto test_url = test_manifest_url(c, model, t)) {
    auto body = co_await http_get_firmware(client, *test_url);
    // Once a test manifest has been received it decides the result: if it does not parse, the
    // error is returned and the release manifest is not tried.
    if (body) {
      auto manifest = parse_firmware_manifest(std::span<const std::uint8_t>(*body));
      if (!manifest)
        co_return unexpected(FirmwareFetchError{FirmwareFetchError::Kind::Firmware, {}, 0, 0, {}, manifest.error()});
      co_return std::move(*manifest);
    }
    const auto& e = body.error();
    // Only 404 and 410 lead on to the release manifest. Any other failure, such as a time-out or
    // status 500, ends the fetch, so a passing fault does not silently switch the source.
    if (!(e.kind == FirmwareFetchError::Kind::Status && (e.status == 404 || e.status == 410))) co_return unexpected(e);
    TLOG_INFO("test firmware manifest removed: reading the release manifest");
  }
  auto body = TAMRI_CO_TRY(co_await http_get_firmware(client, release_manifest_url(c, model, t)));
  auto manifest = parse_firmware_manifest(std::span<const std::uint8_t>(body));
  if (!manifest)
    co_return unexpected(FirmwareFetchError{FirmwareFetchError::Kind::Firmware, {}, 0, 0, {}, manifest.error()});
  co_return std::move(*manifest);
}

boost::asio::awaitable<expected<std::vector<std::uint8_t>, FirmwareFetchError>> download_branch_image(
    platform::HttpsClient& client, const CatalogueSettings& c, protocol::HeadsetModel model, std::string firmware_path) {
  // Checked before any request is sent. firmware_path_for_model also applies the character rules,
  // so a path with forbidden characters is reported as PathNotUnderModel too.
  if (!firmware_path_for_model(firmware_path, model))
    co_return unexpected(FirmwareFetchError{FirmwareFetchError::Kind::PathNotUnderModel, firmware_path, 0, 0,
                                            std::string(protocol::headset_model_key(model)), {}});
  auto image_url = firmware_url(c, firmware_path);
  auto signature_url = firmware_signature_url(c, firmware_path);
  if (!image_url || !signature_url)
    co_return unexpected(FirmwareFetchError{FirmwareFetchError::Kind::RejectedPath, firmware_path, 0, 0, {}, {}});
  auto image = TAMRI_CO_TRY(co_await http_get_firmware(client, *image_url));
  auto signature = TAMRI_CO_TRY(co_await http_get_firmware(client, *signature_url));
  // The image is released to the caller only after this check; on failure the downloaded bytes are
  // dropped with the coroutine's frame.
  auto checked = verify_firmware_signature(image, signature, c.public_key);
  if (!checked) co_return unexpected(FirmwareFetchError{FirmwareFetchError::Kind::Firmware, {}, 0, 0, {}, checked.error()});
  co_return std::move(image);
}

// Returns the first match or null. The pointer refers into the caller's vector and is valid only
// while that vector is alive and unchanged.
const Branch* find_branch_by_id(const std::vector<Branch>& branches, std::string_view id) {
  for (const auto& b : branches)
    if (b.id == id) return &b;
  return nullptr;
}

const CatalogueSettings& built_in_catalogue() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // Initialisation of a local static is thread-safe in C++.
  static const CatalogueSettings settings = [] {
    CatalogueSettings s;
    s.base_url = std::string(kFirmwareOrigin) + "/tamri-firmwares/";
    const std::string_view hex = kHeadsetFirmwareKeyHex;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      const int hi = hex_digit_value(hex[i]), lo = hex_digit_value(hex[i + 1]);
      if (hi < 0 || lo < 0) {
        // Clearing discards the bytes decoded so far, so that a partial key is not used; with an
        // empty key, verify_firmware_signature refuses every image.
        s.public_key.clear();  // a malformed setting is no key
        break;
      }
      // Two hex digits make one byte, high digit first: "a" and "f" give 10 * 16 + 15 = 175.
      s.public_key.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return s;
  }();
  return settings;
}

}  // namespace tamri::firmware
