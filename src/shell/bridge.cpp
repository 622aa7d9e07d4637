// Reading, checking and routing the page's calls.
#include "shell/bridge.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "core/digits.h"
#include "json/json.h"
#include "json/read.h"
#include "shell/app_config.h"
#include "shell/json_text.h"

namespace tamri::shell {

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

namespace {

// The text of a JSON string value as written (already checked to be valid JSON), or none
// for any other value.
std::optional<std::string> string_value(std::optional<std::string_view> written) {
  if (!written || written->empty() || written->front() != '"') return std::nullopt;
  return json::string_text(*written);
}

// The envelope's own members, each seen once at most.
struct Envelope final : json::MemberVisitor {
  std::optional<std::string_view> name, token, args, bytes;
  bool repeated = false;

  void member(std::string_view key, std::string_view value) override {
    std::optional<std::string_view>* slot = key == "cmd"     ? &name
                                            : key == "token" ? &token
                                            : key == "args"  ? &args
                                            : key == "bytes" ? &bytes
                                                             : nullptr;
    if (!slot) return;
    if (slot->has_value()) repeated = true;
    *slot = value;
  }
};

}  // namespace

tamri::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text, const BridgeLimits& limits) {
  const auto malformed = [] { return tamri::unexpected(std::string(kMalformedCall)); };
  // Bounded before anything is read: the size here, the depth while the text is walked.
  if (text.size() > limits.max_bytes) return malformed();
  Envelope envelope;
  if (!json::for_each_member(text, limits.max_depth, envelope) || envelope.repeated) return malformed();
  auto cmd = string_value(envelope.name);
  if (!cmd) return malformed();
  BridgeCall call{std::move(*cmd), Payload::from_json("{}"), {}};
  if (envelope.token) {
    auto t = string_value(envelope.token);
    if (!t) return malformed();
    call.token = std::move(*t);
  }
  if (envelope.bytes) {
    auto encoded = string_value(envelope.bytes);
    auto data = encoded ? base64_decode(*encoded) : std::nullopt;
    if (!data) return malformed();
    call.payload = Payload::from_bytes({data->begin(), data->end()});
  } else if (envelope.args) {
    // As the page wrote it: a key given twice reaches the command twice.
    call.payload.json.assign(envelope.args->data(), envelope.args->size());
  }
  return call;
}

std::string reply_text(std::string_view command, bool ok, std::string json) {
  if (!is_json(json)) {
    ok = false;
    json = quote_json("command " + std::string(command) + " replied with invalid JSON");
  }
  json.insert(json.begin(), ok ? '=' : '!');
  return json;
}

bool is_local_page(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || uri.substr(0, colon) != kPageScheme) return false;
  auto rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  return rest.substr(0, end) == kPageHost;
}

void Bridge::call(std::string_view page_uri, std::string_view window_label, BridgeCall call, ReplyHandle reply) {
  const bool local = is_local_page(page_uri);
  if (call.name.starts_with("plugin:")) {
    auto scope = permissions_.check(call.name, local, window_label);
    if (!scope) {
      reply.reject_text(not_allowed_text(call.name));
      return;
    }
    std::string_view rest = std::string_view(call.name).substr(7);
    auto bar = rest.find('|');
    bool ran = bar != std::string_view::npos &&
               plugins_.run(rest.substr(0, bar), rest.substr(bar + 1), call.payload, *scope, reply);
    if (!ran && !reply.replied()) reply.reject_text(not_found_text(call.name));
    return;
  }
  // The program's own commands carry no grants: only its own page may call them.
  if (!local || permissions_.checks_own_commands) {
    reply.reject_text(not_allowed_text(call.name));
    return;
  }
  bool handled = router_ && router_->dispatch(call.name, std::move(call.payload), reply);
  if (!handled && !reply.replied()) reply.reject_text(not_found_text(call.name));
}

namespace {

// A control character anywhere: a C0 control (NUL among them, which would cut the
// address short on its way to the handler), DEL, or a C1 control written in UTF-8.
bool has_control_character(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(url[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// A query member's name as a mail program reads it: percent escapes decoded, lower case.
std::string member_name(std::string_view member) {
  const std::string_view raw = member.substr(0, member.find('='));
  std::string name;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex_digit_value(raw[i + 1]) >= 0 && hex_digit_value(raw[i + 2]) >= 0) {
      name.push_back(static_cast<char>(hex_digit_value(raw[i + 1]) * 16 + hex_digit_value(raw[i + 2])));
      i += 2;
    } else {
      name.push_back(raw[i]);
    }
  }
  return ascii_lowered(name);
}

// Whether the desktop's handler on Linux may be given the address: a web address, or an
// e-mail address whose query holds only fields that name recipients or text ("to", "cc",
// "bcc", "subject", "body"). Other fields may ask a mail program for a local file
// ("attach", "attachment" and others, each program its own), so none goes; mail programs
// take "&" and ";" alike between fields. Addresses that mean nothing here (the system
// settings of another system) and control characters never go.
bool openable_on_linux(std::string_view url) {
  if (has_control_character(url)) return false;
  if (url.starts_with("https:")) return true;
  constexpr std::string_view kMail = "mailto:";
  if (!url.starts_with(kMail)) return false;
  const auto query = url.find('?');
  if (query == std::string_view::npos) return true;
  std::string_view rest = url.substr(query + 1);
  while (!rest.empty()) {
    const auto separator = rest.find_first_of("&;");
    const std::string_view member = rest.substr(0, separator);
    if (!member.empty()) {
      const std::string name = member_name(member);
      if (name != "to" && name != "cc" && name != "bcc" && name != "subject" && name != "body") return false;
    }
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  return true;
}

}  // namespace

tamri::expected<std::string, std::string> admitted_url(const Payload& payload, const PermissionTable& permissions) {
  auto invalid = [](std::string_view key, std::string_view why) {
    return tamri::unexpected("invalid args `" + std::string(key) + "` for command `open_url`: " + std::string(why));
  };
  if (payload.is_bytes()) return invalid("url", "command open_url expected a value for key url but the IPC call used a bytes payload");
  const auto args = json::read_arguments(payload.json);
  if (auto why = args.refusal("url")) return invalid("url", *why);
  const json::Value* url = json::find_member(args.value, "url");
  if (!url) return invalid("url", "command open_url missing required key url");
  auto address = json::read<std::string>(*url);
  if (!address) return invalid("url", address.error().message);
  if (auto why = args.refusal("with")) return invalid("with", *why);
  auto with = json::read_optional<std::string>(args.value, "with");
  if (!with) return invalid("with", with.error().message);
  if (!permissions.url_admitted(*address, with->has_value()) || !openable_on_linux(*address))
    return tamri::unexpected(url_refused_text(*address, *with ? std::optional<std::string_view>(**with) : std::nullopt));
  return std::move(*address);
}

tamri::expected<std::string, std::string> page_test_options(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return std::string("null");
  auto options = json::parse(*raw);
  if (!options || !options->is_object())
    return tamri::unexpected(std::string("TAMRI_TEST_PAGE_OPTIONS is not a JSON object"));
  // ASCII only: the text goes into a script as it is.
  return options->dump(-1, ' ', true);
}

}  // namespace tamri::shell
