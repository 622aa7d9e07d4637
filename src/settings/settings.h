// The user's settings file "settings.json" in the roaming folder: whether crash reports
// may be written, and the PIN offered when a headset asks for one while pairing.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "platform/folders.h"

namespace tamri::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// A failed save. `code` is the command error code ("internal" when no settings path
// is known, "settings_save_failed" when the file could not be written); `detail` is
// the text for the command error's detail.
struct SettingsError {
  std::string code;
  std::string detail;
};

// The "crashLogging" value of the file, or false when the file is missing or not a
// valid settings record (not JSON, text after the value, the member given twice, or a
// value other than true or false). Only a regular file of at most 64 KiB is read, and
// its values may nest 128 levels at most (the object is the first). Never fails.
bool load_crash_logging(const std::filesystem::path& path);

// The exact bytes the program writes for a settings record; the PIN the file held (a
// "pairingPin" that reads as one) is written back as it was.
std::string settings_text(bool crash_logging, const std::optional<std::string>& pairing_pin = std::nullopt);

inline constexpr std::string_view kDefaultPairingPin = "7391";

// The file's "pairingPin": a text of 1 to 16 bytes without control characters, else the
// default (a WARN when the member holds something else, or is given twice). The value
// itself is never logged.
std::string load_pairing_pin(const std::filesystem::path& path);
// The same for the program's own settings file, read afresh at each call.
std::string pairing_pin();

// The switch and the file behind it. The program keeps one (settings_store()); tests
// make their own.
class SettingsStore {
 public:
  // Resolves the roaming folder, reads the switch from the file and fixes the path for
  // the run; the folder, when an earlier version left it open to others, is narrowed to
  // its owner. With no roaming folder the switch stays off and every save fails.
  void init(const platform::Folders& folders);

  bool crash_logging() const noexcept { return crash_logging_.load(); }
  // Writes the file (through "settings.json.tmp", flushed before the rename and its
  // folder after it; the folder and the file for their owner alone) and only then
  // changes the switch. An existing file that does not read as settings, or whose
  // "pairingPin" is no PIN, is copied to "settings.json.bad", with a warning, before the
  // rename; what stands at its name and is no settings file of the user's (a FIFO,
  // another user's file or link, one too large to be read) is moved there unread; when
  // that fails nothing is replaced. A file of the user's that is there but is not read (no
  // access, an I/O error, the user's own link to where the folder rule refuses) fails the
  // save, and nothing is written: it may hold the PIN that a save carries over.
  tamri::expected<void, SettingsError> set_crash_logging(bool enabled);
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::atomic<bool> crash_logging_{false};
  std::optional<std::filesystem::path> path_;
};

SettingsStore& settings_store();

// The process-wide switch, for the "crash_logging_get" / "crash_logging_set" commands
// and the crash hook.
bool crash_logging_enabled() noexcept;
tamri::expected<void, SettingsError> set_crash_logging(bool enabled);

}  // namespace tamri::settings
