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
#include "platform/environment.h"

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
  // Writes settings.json and only then sets the flag (logging the change). Called in the
  // dispatcher's thread, one call at a time.
  virtual expected<void, SettingsSaveError> set_crash_logging(bool enabled) = 0;
  // Reads the page's UiContext from the `context` argument, given as the JSON text the
  // page wrote (a member given twice refuses it), and keeps it for crash reports. A
  // reading error refuses the argument; the kept record stays as it was.
  virtual expected<void, json::Error> set_ui_context(std::string_view context_text) = 0;
};

// The language the user already chose for this desktop, as one of the page's language
// codes ("de", "en" or "fi"), or none when nothing usable is known.
class InstallerLanguageSource {
 public:
  virtual ~InstallerLanguageSource() = default;
  virtual std::optional<std::string> language() = 0;
};

// No language is known.
class NoInstallerLanguage final : public InstallerLanguageSource {
 public:
  std::optional<std::string> language() override { return std::nullopt; }
};

// The desktop's own language, from the user's locale variables read in their order of
// precedence: the effective message locale is the first non-empty one of LC_ALL,
// LC_MESSAGES and LANG, and LANGUAGE's colon-separated list of preferences comes before
// it unless that locale is "C" or "POSIX" (as gettext reads them). The answer is the
// first of these entries whose language part ("de_DE.UTF-8@euro" -> "de") is "de", "en"
// or "fi"; none when no entry names one of them.
class DesktopLanguage final : public InstallerLanguageSource {
 public:
  // The locale variables are read here, once: they do not change while the program runs.
  explicit DesktopLanguage(const platform::Environment& env);
  std::optional<std::string> language() override { return language_; }

 private:
  std::optional<std::string> language_;
};

// {"testBuild": false}
json::OrderedValue app_build_info();

// Registers the five commands.
void register_shell_commands(Dispatcher& dispatcher, std::shared_ptr<ShellServices> services,
                             std::shared_ptr<InstallerLanguageSource> installer_language);

}  // namespace tamri::api
