// Reading, checking and writing the preset list, and its two commands.
#include "presets_store/presets_store.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <system_error>
#include <fmt/format.h>

#include "api/device_helpers.h"
#include "core/expected.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "logging/moved_aside.h"
#include "platform/durable_file.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"
#include "protocol/float_text.h"
#include "runtime/blocking.h"

namespace tamri::presets_store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::presets_store";
constexpr std::string_view kFileName = "eq_presets.json";
// 200 presets take some 150 KB as the program writes them; a hand edit stays far below.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
using logging::display;

// Any JSON number to its nearest float; beyond the float range an infinity of its sign.
expected<float, json::Error> read_gain(const json::Value& value) {
  auto wide = json::read_f64(value);
  if (!wide) return unexpected(json::invalid_type(value, "f32"));
  if (auto narrow = json::narrow_to_f32(*wide)) return *narrow;
  return *wide < 0 ? -INFINITY : INFINITY;
}

json::FieldSlot gains_field(std::vector<float>& out) {
  return {"gains", true, [&out](const json::Value& v) -> expected<void, json::Error> {
            if (!v.is_array()) return unexpected(json::invalid_type(v, "a sequence"));
            std::vector<float> gains;
            gains.reserve(v.size());
            for (const auto& element : v) {
              gains.push_back(TAMRI_TRY(read_gain(element)));
            }
            out = std::move(gains);
            return {};
          }};
}

json::FieldSlot model_field(std::string& out) {
  return {"model", false, [&out](const json::Value& v) -> expected<void, json::Error> {
            if (v.is_null()) return {};
            auto text = TAMRI_TRY(json::read_string(v));
            if (!text.empty()) out = std::move(text);
            return {};
          }};
}

// The shortest text of the float, whole numbers with ".0"; null when not finite.
std::string gain_text(float gain) {
  if (!std::isfinite(gain)) return "null";
  std::string text = protocol::f32_text(gain);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

json::OrderedValue gain_json(float gain) {
  if (!std::isfinite(gain)) return nullptr;
  return protocol::f32_json_number(gain);
}

// Characters of valid UTF-8 text (texts read from JSON always are): its lead bytes.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

std::string quoted(const std::string& text) { return json::dump(json::Value(text)); }

fs::path sibling(const fs::path& path, std::string_view extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

// Parsed as JSON: Syntax errors mean the text is not JSON at all.
bool reads_as_presets(const std::string& bytes, bool& is_json) {
  auto parsed = json::parse(bytes);
  is_json = parsed || parsed.error().kind != json::ErrorKind::Syntax;
  if (!parsed) return false;
  return static_cast<bool>(json::read<std::vector<UserPreset>>(*parsed));
}

// Keeps an existing file that is not a preset list before a save replaces it, so that
// one bad entry in a hand-edited file does not cost the user the whole list.
expected<void, std::error_code> keep_unreadable_store(const platform::OpenedFolder& folder, const fs::path& path) {
  const fs::path bad = sibling(path, "json.bad");
  platform::KeptNotices told;
  told.unreadable = [&](bool moved) {
    TLOG_WARN("eq presets malformed", display("path", path.string()),
              display(moved ? "moved_to" : "copied_to", bad.string()));
  };
  told.leftover = [](const platform::MovedAside& moved) { logging::warn_moved_aside(kLogTarget, moved); };
  return platform::keep_unreadable_file(
      folder, path.filename().string(), kMaxFileBytes, bad.filename().string(),
      [](const std::string& bytes) {
        bool is_json = false;
        return reads_as_presets(bytes, is_json);
      },
      told);
}

}  // namespace

expected<UserPreset, json::Error> read_preset(const json::Value& value) {
  UserPreset preset;
  TAMRI_TRY(json::read_record(value, "struct UserPreset",
                              {json::field("id", preset.id), json::field("name", preset.name),
                               gains_field(preset.gains), json::field_or_default("createdAt", preset.created_at),
                               model_field(preset.model)}));
  return preset;
}

json::OrderedValue write_preset(const UserPreset& preset) {
  json::OrderedValue gains = json::OrderedValue::array();
  for (float gain : preset.gains) gains.push_back(gain_json(gain));
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = preset.id;
  out["name"] = preset.name;
  out["gains"] = std::move(gains);
  out["createdAt"] = preset.created_at;
  out["model"] = preset.model;
  return out;
}

json::OrderedValue write_presets(const std::vector<UserPreset>& presets) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& preset : presets) out.push_back(write_preset(preset));
  return out;
}

std::string presets_file_text(const std::vector<UserPreset>& presets) {
  // Written by hand rather than by the JSON library so that each gain is the float's
  // own shortest text, not that of its widened double.
  if (presets.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const UserPreset& p = presets[i];
    out += "  {\n";
    out += "    \"id\": " + quoted(p.id) + ",\n";
    out += "    \"name\": " + quoted(p.name) + ",\n";
    if (p.gains.empty()) {
      out += "    \"gains\": [],\n";
    } else {
      out += "    \"gains\": [\n";
      for (std::size_t g = 0; g < p.gains.size(); ++g) {
        out += "      " + gain_text(p.gains[g]);
        out += g + 1 < p.gains.size() ? ",\n" : "\n";
      }
      out += "    ],\n";
    }
    out += fmt::format("    \"createdAt\": {},\n", p.created_at);
    out += "    \"model\": " + quoted(p.model) + "\n";
    out += i + 1 < presets.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

std::optional<std::string> validate_presets(const std::vector<UserPreset>& presets) {
  if (presets.size() > kMaxPresets) return fmt::format("{} presets (max {})", presets.size(), kMaxPresets);
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const UserPreset& p = presets[i];
    bool duplicate = false;
    for (std::size_t j = 0; j < i && !duplicate; ++j) duplicate = presets[j].id == p.id;
    if (trim_unicode_whitespace(p.id).empty() || duplicate) return fmt::format("bad or duplicate id {}", p.id);

    const std::size_t name_chars = scalar_count(trim_unicode_whitespace(p.name));
    if (name_chars == 0 || name_chars > kMaxNameChars) return fmt::format("bad name {}", p.name);

    bool gains_ok = !p.gains.empty() && p.gains.size() <= kMaxGains;
    for (float gain : p.gains) gains_ok = gains_ok && std::isfinite(gain) && std::fabs(gain) <= kMaxGainDb;
    if (!gains_ok) return fmt::format("bad gains in {}", p.id);

    if (!api::parse_headset_model(p.model)) return fmt::format("unknown model {}", p.model);
  }
  return std::nullopt;
}

namespace {

// Moves the malformed list at `path` aside under "json.bad", replacing an earlier one
// where the program may (OpenedFolder::move_into_place), and answers where it went. The
// user's own link there stays as the user made it: the file it leads to goes aside beside
// itself, in the user's folder.
expected<fs::path, std::error_code> move_malformed_aside(const fs::path& path) {
  const auto folder = TAMRI_TRY(platform::open_private_folder(path.parent_path(), platform::Make::No));
  const std::string name = path.filename().string();
  if (platform::users_own_link_at(folder, name)) {
    const auto end = TAMRI_TRY(folder.link_end(name));
    const std::string bad = platform::aside_name(end.name);
    TAMRI_TRY(end.folder.move_into_place(end.name, bad));
    return end.folder / bad;
  }
  const fs::path bad = sibling(path, "json.bad");
  TAMRI_TRY(folder.move_into_place(name, bad.filename().string()));
  return bad;
}

}  // namespace

std::vector<UserPreset> load_presets(const fs::path& path) {
  std::string bytes;
  std::error_code error;
  switch (platform::read_whole_file(path, kMaxFileBytes, bytes, error)) {
    case platform::ReadOutcome::Absent:
      return {};
    case platform::ReadOutcome::Failed:
    case platform::ReadOutcome::Refused:
      TLOG_WARN("eq presets unreadable", display("path", path.string()), display("error", error.message()));
      return {};
    case platform::ReadOutcome::Read:
      break;
  }
  auto parsed = json::parse(bytes);
  if (!parsed && parsed.error().kind == json::ErrorKind::Syntax) {
    // Said once the file has gone aside: a move that failed (another user's file in the
    // way where the user's link leads, say) is said as such, never as done; the file then
    // stays where it is and is ignored.
    auto moved = move_malformed_aside(path);
    if (moved)
      TLOG_WARN("eq presets malformed", display("path", path.string()), display("moved_to", moved->string()));
    else
      TLOG_WARN("eq presets malformed", display("path", path.string()), display("error", moved.error().message()));
    return {};
  }
  // JSON of another shape (a repeated key included) stays in place.
  if (!parsed) return {};
  auto presets = json::read<std::vector<UserPreset>>(*parsed);
  if (!presets) return {};
  return std::move(*presets);
}

expected<void, std::error_code> save_presets(const fs::path& path, const std::vector<UserPreset>& presets) {
  const auto folder = TAMRI_TRY(platform::open_private_folder(path.parent_path()));
  const std::string text = presets_file_text(presets);
  TAMRI_TRY(keep_unreadable_store(folder, path));
  return folder.replace_file(path.filename().string(), sibling(path, "json.tmp").filename().string(), text);
}

expected<fs::path, api::CommandError> presets_path(const platform::Folders& folders, std::string_view command) {
  auto folder = folders.roaming_data();
  if (!folder) return unexpected(api::command_error_from_framework(command, "internal", folder.error()));
  return *folder / std::string(kFileName);
}

namespace {

// The file work blocks: it runs on the blocking pool, holding what it uses, the store's
// turn among them, which is taken first (in the order of the calls) and given back only
// when the file work is done, even when the task no longer waits for it.
boost::asio::awaitable<expected<json::OrderedValue, api::CommandError>> get_presets(
    std::shared_ptr<const platform::Folders> folders, std::shared_ptr<PresetStore> store) {
  auto turn = co_await store->lock();
  co_return co_await runtime::run_blocking(
      [folders = std::move(folders), turn = std::move(turn)]() -> expected<json::OrderedValue, api::CommandError> {
        const fs::path path = TAMRI_TRY(presets_path(*folders, "eq_presets_get"));
        return write_presets(load_presets(path));
      });
}

boost::asio::awaitable<expected<void, api::CommandError>> set_presets(std::shared_ptr<const platform::Folders> folders,
                                                                     std::shared_ptr<PresetStore> store,
                                                                     std::vector<UserPreset> presets) {
  auto turn = co_await store->lock();
  co_return co_await runtime::run_blocking([folders = std::move(folders), turn = std::move(turn),
                                            presets = std::move(presets)]() -> expected<void, api::CommandError> {
    if (auto reason = validate_presets(presets))
      return unexpected(api::log_command_failure("eq_presets_set", "invalid_argument", "presets: " + *reason));
    const fs::path path = TAMRI_TRY(presets_path(*folders, "eq_presets_set"));
    if (auto saved = save_presets(path, presets); !saved)
      return unexpected(api::command_error_from_io("eq_presets_set", "presets_save_failed",
                                                   platform::error_at(path, saved.error())));
    return {};
  });
}

}  // namespace

void register_commands(api::Dispatcher& dispatcher, std::shared_ptr<const platform::Folders> folders) {
  dispatcher.add_async(
      "eq_presets_get",
      [folders](std::shared_ptr<PresetStore> store) { return get_presets(folders, std::move(store)); },
      api::SharedState<PresetStore>{{"store"}});
  dispatcher.add_async(
      "eq_presets_set",
      [folders](std::shared_ptr<PresetStore> store, std::vector<UserPreset> presets) {
        return set_presets(folders, std::move(store), std::move(presets));
      },
      api::SharedState<PresetStore>{{"store"}}, api::Arg<std::vector<UserPreset>>{"presets"});
}

}  // namespace tamri::presets_store
