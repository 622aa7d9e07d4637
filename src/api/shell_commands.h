// The application shell's own commands: installer_language, app_build_info, and the
// settings commands crash_logging_get, crash_logging_set and set_ui_context, whose work
// is done by the settings and crash-report stores behind ShellServices.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/dispatcher.h"
#include "core/expected.h"
#include "json/json.h"

namespace tamri::api {

// Why the crash-logging setting could not be stored.
struct SettingsSaveError {
  enum class Kind : std::uint8_t {
    NoSettingsFile,  // no settings path was resolved at start
    Io,              // the folder, the temporary file or the move failed
  };
  Kind kind = Kind::Io;
  std::string message;  // Io: the operating system's error text
};

class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // The process-wide crash-logging flag.
  virtual bool crash_logging_enabled() = 0;
  // Writes settings.json and only then sets the flag (logging the change).
  virtual expected<void, SettingsSaveError> set_crash_logging(bool enabled) = 0;
  // Reads the page's UiContext from the `context` argument, given as the JSON text the
  // page wrote (a member given twice refuses it), and keeps it for crash reports. A
  // reading error refuses the argument; the kept record stays as it was.
  virtual expected<void, json::Error> set_ui_context(std::string_view context_text) = 0;
};

// Where the installer recorded the user's language: the raw value as UTF-16 code units,
// or none when there is no such value.
class InstallerLanguageSource {
 public:
  virtual ~InstallerLanguageSource() = default;
  virtual std::optional<std::u16string> read_installer_language_value() = 0;
};

// This platform's installer records no language.
class NoInstallerLanguage final : public InstallerLanguageSource {
 public:
  std::optional<std::u16string> read_installer_language_value() override { return std::nullopt; }
};

// The page's language code for a stored language identifier ("1035", " +1033 ", ...):
// decimal digits with an optional "+", white space around it allowed, at most 32 bits;
// only the primary language (the low 10 bits) counts: 7 "de", 9 "en", 11 "fi".
std::optional<std::string_view> installer_language_from_value(std::u16string_view value);

// {"testBuild": false}
json::OrderedValue app_build_info();

// Registers the five commands.
void register_shell_commands(Dispatcher& dispatcher, std::shared_ptr<ShellServices> services,
                             std::shared_ptr<InstallerLanguageSource> installer_language);

}  // namespace tamri::api
