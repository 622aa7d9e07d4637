// Reading and writing settings.json, and the crash-logging switch.
#include "crash/settings.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "logging/log.h"
#include "platform/durable_file.h"

namespace tamri::crash {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::crash";
constexpr std::string_view kMember = "crashLogging";
constexpr std::string_view kPinMember = "pairingPin";

std::optional<std::string> read_text(const fs::path& path) {
  std::string text;
  std::error_code error;
  if (platform::read_whole_file(path, text, error) != platform::ReadOutcome::Read) return std::nullopt;
  return text;
}

// The file's "pairingPin" member, whatever its value; none when the file is not a JSON
// object or lacks it.
std::optional<nlohmann::json> read_pin_member(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(kPinMember);
  if (it == value.end()) return std::nullopt;
  return *it;
}

std::optional<bool> parse_settings(const std::string& text) {
  // nlohmann skips a leading byte-order mark; JSON has none, so such a file is not a
  // settings record.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Duplicate members would silently collapse in the parsed value; count them while
  // parsing instead.
  int seen = 0;
  nlohmann::json::parser_callback_t count = [&](int depth, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == kMember) ++seen;
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text, count, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (value.is_object()) {
      if (seen > 1) return std::nullopt;
      auto it = value.find(kMember);
      if (it == value.end()) return false;
      if (!it->is_boolean()) return std::nullopt;
      return it->get<bool>();
    }
    // The array form lists the members in order.
    if (value.is_array()) {
      if (value.empty()) return false;
      if (value.size() == 1 && value[0].is_boolean()) return value[0].get<bool>();
    }
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool load_crash_logging(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return false;
  return parse_settings(*text).value_or(false);
}

std::string settings_text(bool crash_logging, const std::optional<nlohmann::json>& pairing_pin) {
  nlohmann::json record = nlohmann::json::object();
  record[std::string(kMember)] = crash_logging;
  if (pairing_pin) record[std::string(kPinMember)] = *pairing_pin;
  return record.dump(2);
}

std::string load_pairing_pin(const fs::path& path) {
  auto member = read_pin_member(path);
  if (!member) return std::string(kDefaultPairingPin);
  if (member->is_string()) {
    const auto& pin = member->get_ref<const std::string&>();
    if (!pin.empty() && pin.size() <= 16) return pin;
  }
  TLOG_WARN("pairingPin setting is not a text of 1 to 16 characters; the default PIN is used");
  return std::string(kDefaultPairingPin);
}

std::string pairing_pin() {
  const auto& path = settings_store().path();
  return path ? load_pairing_pin(*path) : std::string(kDefaultPairingPin);
}

void SettingsStore::init(const platform::Folders& folders) {
  auto roaming = folders.roaming_data();
  if (!roaming) return;
  auto path = *roaming / kSettingsFileName;
  crash_logging_.store(load_crash_logging(path));
  path_ = std::move(path);
}

tamri::expected<void, SettingsError> SettingsStore::set_crash_logging(bool enabled) {
  if (!path_) return tamri::unexpected(SettingsError{"internal", "no settings file"});
  std::error_code ec;
  fs::create_directories(path_->parent_path(), ec);
  if (ec) return tamri::unexpected(SettingsError{"settings_save_failed", ec.message()});
  auto temp = *path_;
  temp.replace_extension("json.tmp");
  if (auto written = platform::write_synced(temp, settings_text(enabled, read_pin_member(*path_))); !written)
    return tamri::unexpected(SettingsError{"settings_save_failed", written.error().message()});
  // A hand-edited file that no longer reads as settings is kept before it is replaced,
  // so that what the user wrote into it is not lost without a trace.
  auto bad = *path_;
  bad.replace_extension("json.bad");
  auto kept = platform::keep_unreadable_file(
      *path_, bad, [](const std::string& text) { return parse_settings(text).has_value(); },
      [&] {
        TLOG_WARN("settings file unreadable", logging::display("path", path_->string()),
                  logging::display("copied_to", bad.string()));
      });
  if (!kept) return tamri::unexpected(SettingsError{"settings_save_failed", kept.error().message()});
  if (auto moved = platform::rename_synced(temp, *path_); !moved)
    return tamri::unexpected(SettingsError{"settings_save_failed", moved.error().message()});
  crash_logging_.store(enabled);
  TLOG_INFO("crash logging setting changed", logging::field("enabled", enabled));
  return {};
}

SettingsStore& settings_store() {
  static auto* store = new SettingsStore();  // read by crash hooks until the very end
  return *store;
}

bool crash_logging_enabled() noexcept { return settings_store().crash_logging(); }

tamri::expected<void, SettingsError> set_crash_logging(bool enabled) {
  return settings_store().set_crash_logging(enabled);
}

}  // namespace tamri::crash
