// The page-to-program bridge's logic, apart from the web view: reading a call that the
// page posted, deciding who may run it (the program's router, the shell's plug-in
// commands, or nobody) and what a refusal says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "shell/permissions.h"
#include "shell/router.h"

namespace tamri::shell {

struct BridgeCall {
  std::string name;
  Payload payload;
  // The bridge script's proof that the call comes from the frame it was installed in.
  std::string token = {};
};

// How much of a message the bridge reads. The largest real call is a firmware file of
// at most 16 MiB sent as Base64.
struct BridgeLimits {
  std::size_t max_bytes = 32u * 1024 * 1024;
  std::size_t max_depth = 128;  // the message object itself is level 1
};

// What a message that cannot be read is answered with.
inline constexpr std::string_view kMalformedCall = "malformed call";

// The page posts {"cmd": name, "token": text, "args": value} or {"cmd": name, "token":
// text, "bytes": base64}. The arguments are passed on as the page wrote them (repeated
// keys kept); a message that is too large, nested too deep or not valid JSON (invalid
// UTF-8 included) is refused while it is read, before anything walks it.
tamri::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text, const BridgeLimits& limits = {});

// The text a call's reply reaches the page as: the value's JSON text after a "=" when the
// call succeeded, after a "!" when it failed (so that the page tells the program's answer
// from any failure text of the engine's own). A value that is not JSON becomes the
// failure "command <name> replied with invalid JSON".
std::string reply_text(std::string_view command, bool ok, std::string json);

// True when the address is of the program's own page (scheme and host of the assets).
bool is_local_page(std::string_view uri);

std::optional<std::string> base64_decode(std::string_view text);

// The options a test-seam build hands its page as `window.__TAMRI__.testOptions` (the
// page's time-outs, shortened for tests): the JSON object of TAMRI_TEST_PAGE_OPTIONS,
// written out again so that only plain data reaches the page's script. "null" when the
// variable is unset or empty; an error when it holds anything but a JSON object. Other
// builds never call this: their page always gets null.
tamri::expected<std::string, std::string> page_test_options(std::optional<std::string_view> raw);

// The shell's own plug-in commands, as the web-view side implements them.
class PluginCommands {
 public:
  virtual ~PluginCommands() = default;
  // False when the shell implements no such command (the page gets "not found").
  virtual bool run(std::string_view plugin, std::string_view command, const Payload& payload,
                   std::optional<std::uint64_t> scope, const ReplyHandle& reply) = 0;
};

class Bridge {
 public:
  Bridge(const PermissionTable& permissions, CommandRouter* router, PluginCommands& plugins)
      : permissions_(permissions), router_(router), plugins_(plugins) {}

  // One call from the page at `page_uri` in the window `window_label`; replies exactly once.
  void call(std::string_view page_uri, std::string_view window_label, BridgeCall call, ReplyHandle reply);

 private:
  const PermissionTable& permissions_;
  CommandRouter* router_;
  PluginCommands& plugins_;
};

// The link opener's reading of its arguments `url` and `with`: the address to open,
// or the failure text when the arguments are wrong or the scope does not admit it. Of
// what the scope admits, only what the desktop's handler on Linux may be given goes: an
// HTTPS address, or a "mailto:" address whose query holds no field but "to", "cc", "bcc",
// "subject" and "body"; an address with a control character never does ("Not allowed to
// open url").
tamri::expected<std::string, std::string> admitted_url(const Payload& payload, const PermissionTable& permissions);

}  // namespace tamri::shell
