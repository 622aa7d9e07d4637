// Reading and writing settings.json, and the crash-logging switch.
#include "settings/settings.h"

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "json/json.h"
#include "logging/log.h"
#include "logging/moved_aside.h"
#include "platform/durable_file.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"

namespace tamri::settings {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::crash";
constexpr std::string_view kMember = "crashLogging";
constexpr std::string_view kPinMember = "pairingPin";
// The program writes under a hundred bytes; a hand-edited file stays far below this.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
// Levels of nesting a settings file may hold, the object itself the first.
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kMaxPinBytes = 16;

// What one reading of the file found.
struct SettingsRead {
  // The switch; none when the text is no settings record.
  std::optional<bool> crash_logging;
  // A "pairingPin" that is a text of 1 to 16 bytes without control characters.
  std::optional<std::string> pin;
  // A "pairingPin" member of any other kind (or given twice).
  bool pin_refused = false;
};

std::optional<std::string> pin_text(std::string_view value) {
  if (value.empty() || value.front() != '"') return std::nullopt;
  std::string pin = json::string_text(value);
  if (pin.empty() || pin.size() > kMaxPinBytes) return std::nullopt;
  for (unsigned char c : pin)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  return pin;
}

// The members at the top of the object, read as the walk meets them: the values are
// slices of the text and nothing is built, whatever they hold.
class SettingsMembers final : public json::MemberVisitor {
 public:
  void member(std::string_view key, std::string_view value) override {
    if (key == kMember) {
      ++switches_;
      switch_ = value == "true" ? std::optional<bool>(true) : value == "false" ? std::optional<bool>(false) : std::nullopt;
    } else if (key == kPinMember) {
      ++pins_;
      pin_ = pin_text(value);
    }
  }

  SettingsRead result() const {
    SettingsRead read;
    if (switches_ == 0)
      read.crash_logging = false;
    else if (switches_ == 1)
      read.crash_logging = switch_;
    if (pins_ == 1 && pin_)
      read.pin = pin_;
    else if (pins_ > 0)
      read.pin_refused = true;
    return read;
  }

 private:
  int switches_ = 0;
  std::optional<bool> switch_;
  int pins_ = 0;
  std::optional<std::string> pin_;
};

SettingsRead read_settings_text(std::string_view text) {
  SettingsMembers members;
  auto walked = json::for_each_member(text, kMaxDepth, members);
  if (walked) return members.result();
  if (walked.error().kind != json::ErrorKind::Data) return {};
  // Well-formed JSON but no object: the array form lists the members in order.
  auto value = json::parse(text);
  if (!value || !value->is_array()) return {};
  if (value->empty()) return {false, std::nullopt, false};
  if (value->size() == 1 && (*value)[0].is_boolean()) return {(*value)[0].get<bool>(), std::nullopt, false};
  return {};
}

// The file, when it is there as a regular file of a settings file's size.
std::optional<std::string> read_text(const fs::path& path) {
  std::string text;
  std::error_code error;
  if (platform::read_whole_file(path, kMaxSettingsBytes, text, error) != platform::ReadOutcome::Read)
    return std::nullopt;
  return text;
}

SettingsRead read_settings_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return {};
  return read_settings_text(*text);
}

}  // namespace

bool load_crash_logging(const fs::path& path) { return read_settings_file(path).crash_logging.value_or(false); }

std::string settings_text(bool crash_logging, const std::optional<std::string>& pairing_pin) {
  json::OrderedValue record = json::OrderedValue::object();
  record[std::string(kMember)] = crash_logging;
  if (pairing_pin) record[std::string(kPinMember)] = *pairing_pin;
  return json::dump_pretty(record);
}

std::string load_pairing_pin(const fs::path& path) {
  auto read = read_settings_file(path);
  if (read.pin) return std::move(*read.pin);
  if (read.pin_refused)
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
  // Reading the file narrows its folder (when it is there) and the file when an earlier
  // version left them open to others.
  auto path = *roaming / kSettingsFileName;
  crash_logging_.store(load_crash_logging(path));
  path_ = std::move(path);
}

tamri::expected<void, SettingsError> SettingsStore::set_crash_logging(bool enabled) {
  if (!path_) return tamri::unexpected(SettingsError{"internal", "no settings file"});
  // Each failure names the path the save could not use.
  auto failed = [&](const std::error_code& error) {
    return tamri::unexpected(SettingsError{"settings_save_failed", platform::error_at(*path_, error)});
  };
  auto folder = platform::open_private_folder(path_->parent_path());
  if (!folder) return failed(folder.error());
  const std::string name = path_->filename().string();
  const std::string temp = name + ".tmp";  // "settings.json.tmp"
  const std::string bad = name + ".bad";   // "settings.json.bad"
  // Read and replaced through this one opening of the folder. The file's "pairingPin" is
  // written back, so a save is a read-modify-write: a file of the user's that is there
  // but is not read (no access, an I/O error, the user's own link to where the folder
  // rule refuses) may hold a PIN the user set, and the save writes nothing.
  platform::StoreRead read;
  read.outcome = platform::read_whole_file(*folder, name, kMaxSettingsBytes, read.bytes, read.error);
  std::optional<std::string> pin;
  if (read.outcome == platform::ReadOutcome::Read) {
    const auto settings = read_settings_text(read.bytes);
    pin = settings.pin;
    // A "pairingPin" that is not a PIN is not written back: the file is kept with it.
    read.readable = settings.crash_logging.has_value() && !settings.pin_refused;
  }
  // A hand-edited file that no longer reads as settings is kept before it is replaced,
  // so that what the user wrote into it is not lost without a trace; what another user
  // or an earlier version left at the name is moved aside.
  platform::KeptNotices told;
  told.unreadable = [&](bool moved) {
    TLOG_WARN("settings file unreadable", logging::display("path", path_->string()),
              logging::display(moved ? "moved_to" : "copied_to", (*folder / bad).string()));
  };
  told.leftover = [](const platform::MovedAside& moved) { logging::warn_moved_aside(kLogTarget, moved); };
  auto kept = platform::keep_before_save(*folder, name, read, bad, told);
  if (!kept) return failed(kept.error());
  // Written whole and flushed under the temporary name, then moved over the file: where
  // the file's name is the user's own link (a dotfile manager's), beside the file it
  // leads to, so that the link stays and the next start reads what was saved.
  if (auto written = folder->replace_file(name, temp, settings_text(enabled, pin)); !written)
    return failed(written.error());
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

}  // namespace tamri::settings
