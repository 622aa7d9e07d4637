// Reading and keeping the page's interface context.
#include "crash/ui_context.h"

#include "core/expected.h"
#include "crash/signal_report.h"

#include <array>
#include <mutex>
#include <thread>

namespace tamri::crash {
namespace {

using json = nlohmann::json;
// The position of a name is the index used everywhere else here: read_member switches on it, array
// input is read by it, and parse_ui_context_text counts repeats by it. A reordering therefore has
// to be carried into that switch. The size, 5, doubles as the result for a key that is no member.
constexpr std::array<std::string_view, 5> kMembers = {"screen", "recent", "locale", "device", "firmware"};

std::string type_error(std::string_view member, std::string_view expected, const json& got) {
  return "invalid type: " + std::string(got.type_name()) + ", expected " + std::string(expected) + " at `" +
         std::string(member) + "`";
}

// Writes straight into ctx, so a failure can leave it half filled, for instance with the first
// texts of recent; both callers in parse_ui_context drop ctx when this fails. The index must be
// below 5, because it is used on kMembers unchecked.
tamri::expected<void, std::string> read_member(UiContext& ctx, std::size_t index, const json& v) {
  auto name = kMembers[index];
  switch (index) {
    case 0:
      if (!v.is_string()) return tamri::unexpected(type_error(name, "a string", v));
      ctx.screen = v.get<std::string>();
      return {};
    case 1:
      if (!v.is_array()) return tamri::unexpected(type_error(name, "a sequence", v));
      ctx.recent.clear();
      for (const auto& item : v) {
        if (!item.is_string()) return tamri::unexpected(type_error(name, "a string", item));
        ctx.recent.push_back(item.get<std::string>());
      }
      return {};
    case 2:
      if (!v.is_string()) return tamri::unexpected(type_error(name, "a string", v));
      ctx.locale = v.get<std::string>();
      return {};
    default: {
      // Indexes 3 and 4 share this branch. A null empties the slot, so a null member and an absent
      // one give the same record.
      auto& slot = index == 3 ? ctx.device : ctx.firmware;
      if (v.is_null()) {
        slot.reset();
      } else if (v.is_string()) {
        slot = v.get<std::string>();
      } else {
        return tamri::unexpected(type_error(name, "a string or null", v));
      }
      return {};
    }
  }
}

// Allocated once and never freed, like the record below, so both stay usable for a caller that
// runs while static objects are being destroyed at exit.
std::mutex& context_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::optional<UiContext>& stored_context() {
  static auto* c = new std::optional<UiContext>();
  return *c;
}

}  // namespace

std::size_t visit_ui_context_field(std::string_view key) {
  for (std::size_t i = 0; i < kMembers.size(); ++i)
    if (key == kMembers[i]) return i;
  return kMembers.size();
}

tamri::expected<UiContext, std::string> parse_ui_context(const json& value) {
  UiContext ctx;
  if (value.is_object()) {
    // The parsed object keeps its keys in ascending byte order; the first wrong value
    // ends the reading, and a missing screen is only known after the last entry.
    bool screen_seen = false;
    for (const auto& [key, member] : value.items()) {
      const std::size_t index = visit_ui_context_field(key);
      if (index >= kMembers.size()) continue;
      TAMRI_TRY(read_member(ctx, index, member));
      screen_seen = screen_seen || index == 0;
    }
    if (!screen_seen) return tamri::unexpected(std::string("missing field `screen`"));
    return ctx;
  }
  if (value.is_array()) {
    // Element 0 is the screen, so refusing an empty array already makes it required. Two elements
    // fill screen and recent and leave the rest at their defaults.
    if (value.empty() || value.size() > kMembers.size())
      return tamri::unexpected("invalid length " + std::to_string(value.size()) + ", expected 1 to 5 elements");
    for (std::size_t i = 0; i < value.size(); ++i) TAMRI_TRY(read_member(ctx, i, value[i]));
    return ctx;
  }
  return tamri::unexpected("invalid type: " + std::string(value.type_name()) + ", expected struct UiContext");
}

tamri::expected<UiContext, std::string> parse_ui_context_text(std::string_view text) {
  std::array<int, kMembers.size()> seen{};
  // Repeats have to be counted during parsing, since the finished object holds a key only once.
  // Depth 1 means keys of the outermost object; the same names deeper down are not counted.
  json::parser_callback_t count = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      for (std::size_t i = 0; i < kMembers.size(); ++i)
        if (parsed.get_ref<const std::string&>() == kMembers[i]) ++seen[i];
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text, count);
  } catch (const json::exception& e) {
    return tamri::unexpected(std::string(e.what()));
  }
  if (value.is_object()) {
    for (std::size_t i = 0; i < kMembers.size(); ++i)
      if (seen[i] > 1) return tamri::unexpected("duplicate field `" + std::string(kMembers[i]) + "`");
  }
  return parse_ui_context(value);
}

void set_ui_context(UiContext context) {
  std::lock_guard lock(context_mutex());
  // Runs under the same lock as the store, so two callers cannot interleave these two steps.
  prepare_signal_report_context(context);
  stored_context() = std::move(context);
}

std::optional<UiContext> current_ui_context(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // std::mutex has no timed lock, so the wait is a try every millisecond until the deadline. A
  // wait of zero still gets this first try.
  std::unique_lock lock(context_mutex(), std::try_to_lock);
  while (!lock.owns_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  // The copy is made before the lock is released.
  return stored_context();
}

}  // namespace tamri::crash
