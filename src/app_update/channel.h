// The update channel ("stable" or "staging", chosen by TAMRI_APP_UPDATE_CHANNEL) and the
// staging feed's endpoints, derived from the configured ones.
#pragma once

#include <string>
#include <vector>

#include "core/expected.h"
#include "json/json.h"
#include "platform/environment.h"

namespace tamri::app_update {

// True when the variable, trimmed, is "staging" in any ASCII case.
bool is_staging_channel(const platform::Environment& env = platform::process_environment());

// The updater's plug-in settings: {"updater": {"endpoints": [...], "pubkey": "..."}}.
json::Value plugins_config();

// Each configured endpoint with "/staging/" in place of its last "/", parsed as an
// absolute URL; or the first element's failure text.
expected<std::vector<std::string>, std::string> staging_endpoints(const json::Value& plugins);

// An absolute URL in its normal form, or the parser's error text.
expected<std::string, std::string> parse_absolute_url(const std::string& text);
// The URL's scheme in lower case ("https"), or none for a text that is no absolute URL.
std::string url_scheme(const std::string& url);

}  // namespace tamri::app_update
