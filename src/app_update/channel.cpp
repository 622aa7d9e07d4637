// Channel choice and the staging rewrite of the feed endpoints.
#include "app_update/channel.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/ascii.h"
#include "core/utf8.h"
#include "json/read.h"
#include "platform/build_settings.h"

namespace tamri::app_update {

// Tells the staging channel from the stable one and turns the configured feed addresses into their
// staging counterparts. The object that plugins_config builds has the shape staging_endpoints
// reads, which passes each rewritten address through parse_absolute_url and stops at the first bad
// one. The two URL functions each make a libcurl handle of their own and free it before returning.
// A variable that is unset or not valid UTF-8 counts as not staging.
bool is_staging_channel(const platform::Environment& env) {
  auto value = env.get("TAMRI_APP_UPDATE_CHANNEL");
  if (!value || utf8_lossy(*value) != *value) return false;
  return equals_ignoring_ascii_case(trim_unicode_whitespace(*value), "staging");
}

json::Value plugins_config() {
  json::Value updater = json::Value::object();
  updater["endpoints"] = json::Value::array({std::string(platform::kUpdateEndpoint)});
  updater["pubkey"] = std::string(platform::kUpdatePublicKey);
  json::Value plugins = json::Value::object();
  plugins["updater"] = std::move(updater);
  return plugins;
}

expected<std::string, std::string> parse_absolute_url(const std::string& text) {
  CURLU* url = curl_url();
  if (!url) return unexpected(std::string("out of memory"));
  // No default or guessed scheme is asked for, so a text without one fails here. The flag lets
  // through schemes that libcurl cannot transfer itself, so a demand for https is left to callers,
  // through url_scheme.
  const CURLUcode set = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) {
    curl_url_cleanup(url);
    return unexpected(std::string(curl_url_strerror(set)));
  }
  char* normal = nullptr;
  const CURLUcode got = curl_url_get(url, CURLUPART_URL, &normal, 0);
  // libcurl allocated this text, so it is copied before curl_free; if it cannot be read back, the
  // input is returned unchanged.
  std::string out = got == CURLUE_OK && normal ? std::string(normal) : text;
  curl_free(normal);
  curl_url_cleanup(url);
  return out;
}

std::string url_scheme(const std::string& text) {
  CURLU* url = curl_url();
  if (!url) return {};
  std::string out;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) out = scheme;
    curl_free(scheme);
  }
  curl_url_cleanup(url);
  return ascii_lowered(out);
}

expected<std::vector<std::string>, std::string> staging_endpoints(const json::Value& plugins) {
  const json::Value* updater = json::find_member(plugins, "updater");
  if (!updater) return unexpected(std::string("no updater config"));
  const json::Value* endpoints = json::find_member(*updater, "endpoints");
  if (!endpoints || !endpoints->is_array()) return unexpected(std::string("no updater endpoints configured"));
  std::vector<std::string> out;
  // An empty array passes and gives an empty list, which UpdaterBuilder::build refuses later.
  for (const auto& element : *endpoints) {
    if (!element.is_string()) return unexpected(std::string("endpoint is not a string"));
    const auto& endpoint = element.get_ref<const std::string&>();
    const auto slash = endpoint.rfind('/');
    if (slash == std::string::npos) return unexpected(fmt::format("unexpected endpoint shape: {}", endpoint));
    // The cut is at the last slash: "feed/latest.json" becomes "feed/staging/latest.json".
    const std::string formed = endpoint.substr(0, slash) + "/staging/" + endpoint.substr(slash + 1);
    auto url = parse_absolute_url(formed);
    if (!url) return unexpected(fmt::format("bad staging url {}: {}", formed, url.error()));
    out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace tamri::app_update
