// The default output route.
#include "commands/default_output.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "runtime/blocking.h"

namespace tamri::commands {
namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::commands";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The order of the tests decides the answer: the dongle's ids win first, then a Bluetooth marker
// is required, and only then is an address looked for.
OutputRoute default_output_route(std::string_view hardware_id, std::uint16_t vendor_id, std::uint16_t product_id) {
  // An id of nothing but whitespace counts as unreadable, so it gives Unknown and not Other.
  const std::string_view trimmed = trim_unicode_whitespace(hardware_id);
  if (trimmed.empty()) return output_route::Unknown{};
  const std::string lower = ascii_lowered(trimmed);

  // The ids are printed as four lower-case digits with leading zeros because the text was lowered:
  // 0x0A12 and 0x4007 look for "vid_0a12&pid_4007".
  if (lower.find(fmt::format("vid_{:04x}&pid_{:04x}", vendor_id, product_id)) != std::string::npos)
    return output_route::Dongle{};
  // Without one of these markers the search below must not run, or a 12-digit hex run in some
  // other device's id would be taken for an address.
  if (lower.find("bthenum") == std::string::npos && lower.find("bthhfenum") == std::string::npos &&
      lower.find("bthle") == std::string::npos)
    return output_route::Other{};

  // Text inside braces (service class ids) never holds the address.
  std::string outside;
  int depth = 0;
  for (char c : lower) {
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // A stray closing brace leaves the depth at 0, so the text after it is still kept. After an
      // opening brace that is never closed, the rest is dropped.
      depth = std::max(depth - 1, 0);
      // The mark keeps the text on both sides of a group apart: "a1b2c3{x}d4e5f6" becomes
      // "a1b2c3#d4e5f6", two runs of six and not one false address.
      outside += '#';
    } else if (depth == 0) {
      outside += c;
    }
  }
  std::size_t at = 0;
  while (at < outside.size()) {
    if (!is_ascii_alnum(outside[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < outside.size() && is_ascii_alnum(outside[end])) ++end;
    const std::string_view run = std::string_view(outside).substr(at, end - at);
    // The whole run must be the address, so 12 hex digits inside a longer word don't count. In
    // "dev_a1b2c3d4e5f6" the underscore ends the first run and the second one matches. An all-zero
    // run is passed over and the search goes on.
    if (run.size() == 12 && std::all_of(run.begin(), run.end(), is_lower_hex) && run != "000000000000")
      return output_route::Bluetooth{std::string(run)};
    at = end;
  }
  return output_route::Other{};
}

std::string_view output_route_name(const OutputRoute& route) {
  // The numbers follow the order of the alternatives in OutputRoute; reordering the variant means
  // changing these cases too.
  switch (route.index()) {
    case 0: return "bluetooth";
    case 1: return "dongle";
    case 2: return "other";
    default: return "unknown";
  }
}

json::OrderedValue serialize_output_route(const OutputRoute& route) {
  json::OrderedValue out = json::OrderedValue::object();
  out["route"] = std::string(output_route_name(route));
  if (const auto* bluetooth = std::get_if<output_route::Bluetooth>(&route)) out["address"] = bluetooth->address;
  return out;
}

OutputRoute query_default_output(const HardwareIdReader& read) {
  auto id = read();
  if (!id) return output_route::Unknown{};
  return default_output_route(*id, kDongleVendorId, kDongleProductId);
}

boost::asio::awaitable<json::OrderedValue> default_output(HardwareIdReader read) {
  // The sound server query blocks: it runs on the blocking pool. A query that throws
  // leaves the route unknown.
  auto query = [read = std::move(read)]() -> OutputRoute {
    try {
      return query_default_output(read);
    } catch (...) {
      return output_route::Unknown{};
    }
  };
  const OutputRoute route = co_await runtime::run_blocking(std::move(query));
  TLOG_DEBUG("default output", logging::field("route", output_route_name(route)));
  co_return serialize_output_route(route);
}

void register_default_output_command(api::Dispatcher& dispatcher, HardwareIdReader read) {
  // The lambda keeps its own reader and hands a copy to each call, so the command can run
  // repeatedly and each coroutine owns the reader it uses.
  dispatcher.add_async("default_output", [read = std::move(read)] { return default_output(read); });
}

}  // namespace tamri::commands
