// Scripts the shell places in its page before the page's own scripts run.
#pragma once

#include <string_view>

namespace tamri::shell {

// window.__TAMRI__: invoke(name, args) and listen(event, handler) over the bridge, on
// the program's own page only. "@TOKEN@" stands for the run's bridge token: every
// message carries it, and events are delivered by calling
// window.__TAMRI_EVENT__(token, event, payloadText), which drops a call without it.
// "@TEST_OPTIONS@" stands for a JSON object or null, passed on as `testOptions`.
extern const std::string_view kBridgeScript;
// Hands clicked outside links to the link opener instead of navigating the view.
extern const std::string_view kLinkOpenerScript;

}  // namespace tamri::shell
