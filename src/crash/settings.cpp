// Reading and writing settings.json, and the crash-logging switch.
#include "crash/settings.h"

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "logging/log.h"

namespace tamri::crash {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::crash";
constexpr std::string_view kMember = "crashLogging";
constexpr std::string_view kPinMember = "pairingPin";

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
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
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return tamri::unexpected(SettingsError{"settings_save_failed", std::generic_category().message(errno)});
    out << settings_text(enabled, read_pin_member(*path_));
    out.close();
    if (!out) return tamri::unexpected(SettingsError{"settings_save_failed", std::generic_category().message(errno)});
  }
  fs::rename(temp, *path_, ec);
  if (ec) return tamri::unexpected(SettingsError{"settings_save_failed", ec.message()});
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
