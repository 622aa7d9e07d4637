// The shell's information and settings commands.
#include "api/shell_commands.h"

#include <memory>
#include <utility>

#include "api/command_error.h"

namespace tamri::api {

namespace {

// The language part of a locale name: what comes before its territory, codeset or
// modifier ("fi_FI.UTF-8" -> "fi").
std::string_view language_part(std::string_view locale) {
  // With no separator, find_first_of gives npos and substr keeps the whole name, so "de" stays
  // "de"; "C.UTF-8" gives "C".
  return locale.substr(0, locale.find_first_of("_.@"));
}

std::optional<std::string> page_language(std::string_view locale) {
  const auto language = language_part(locale);
  // The match is exact: "fi_FI" gives "fi", while "sv_SE" or an empty name gives nothing.
  for (std::string_view known : {"de", "en", "fi"})
    if (language == known) return std::string(known);
  return std::nullopt;
}

// The page's language from the locale variables, in their order of precedence.
std::optional<std::string> desktop_language(const platform::Environment& env) {
  auto set = [&env](std::string_view name) -> std::optional<std::string> {
    auto value = env.get(name);
    // A variable set to an empty string counts as unset, so the next one in line is tried.
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  // The first variable that is set decides alone. With LC_ALL=sv_SE and LANG=fi_FI, LANG is not
  // consulted.
  std::optional<std::string> locale = set("LC_ALL");
  if (!locale) locale = set("LC_MESSAGES");
  if (!locale) locale = set("LANG");
  // LANGUAGE is consulted only under a real locale. The language_part test also catches forms such
  // as "C.UTF-8".
  const bool plain = !locale || *locale == "C" || *locale == "POSIX" || language_part(*locale) == "C";
  if (!plain) {
    if (auto preferences = set("LANGUAGE")) {
      std::string_view rest = *preferences;
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        // Walks the colon-separated list in order of preference: "sv:fi_FI:en" skips sv and
        // returns "fi".
        if (auto found = page_language(rest.substr(0, colon))) return found;
        // Must come before remove_prefix: at the last entry npos + 1 would wrap to 0, nothing
        // would be removed and the loop would not end.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  if (!locale) return std::nullopt;
  // Reached when LANGUAGE is unset, ignored or names no known language. A plain "C" or "POSIX"
  // matches nothing here either.
  return page_language(*locale);
}

expected<void, CommandError> set_crash_logging(ShellServices& services, bool enabled) {
  constexpr std::string_view kCommand = "crash_logging_set";
  auto saved = services.set_crash_logging(enabled);
  if (saved) return {};
  // A missing settings file is reported as "internal" with a fixed text; other save errors keep
  // their own message under settings_save_failed. Both paths log the failure.
  if (saved.error().kind == SettingsSaveError::Kind::NoSettingsFile)
    return unexpected(log_command_failure(kCommand, "internal", "no settings file"));
  return unexpected(command_error_from_io(kCommand, "settings_save_failed", std::move(saved.error().message)));
}

}  // namespace

// The environment is evaluated once, at construction.
DesktopLanguage::DesktopLanguage(const platform::Environment& env) : language_(desktop_language(env)) {}

json::OrderedValue app_build_info() {
  json::OrderedValue out = json::OrderedValue::object();
  out["testBuild"] = false;
  return out;
}

void register_shell_commands(Dispatcher& dispatcher, std::shared_ptr<ShellServices> services,
                             std::shared_ptr<InstallerLanguageSource> installer_language) {
  // The handlers capture their shared_ptr by value, so the table's entries keep the services and
  // the language source alive. No language answers null.
  dispatcher.add("installer_language", Runs::Sync, [installer_language]() -> json::OrderedValue {
    const auto language = installer_language->language();
    if (!language) return nullptr;
    return *language;
  });

  dispatcher.add("app_build_info", Runs::Sync, [] { return app_build_info(); });

  dispatcher.add("crash_logging_get", Runs::Sync,
                 [services]() -> json::OrderedValue { return services->crash_logging_enabled(); });

  // Runs in the dispatcher's thread, one call at a time: the value of the last call is
  // the one the file and the switch keep.
  dispatcher.add(
      "crash_logging_set", Runs::Sync, [services](bool enabled) { return set_crash_logging(*services, enabled); },
      Arg<bool>{"enabled"});

  dispatcher.add(
      "set_ui_context", Runs::Sync,
      [services](std::string context) -> CommandOutcome {
        // The context arrives as raw JSON text, repeated keys included, because ArgText passes it
        // on unparsed; set_ui_context decides whether to accept it.
        auto stored = services->set_ui_context(context);
        // The refusal takes the same wording as a failed argument read, and goes out as plain text
        // without a log record from this handler.
        if (!stored) return unexpected(Failure(invalid_args_text("context", "set_ui_context", stored.error().message)));
        return json::OrderedValue(nullptr);
      },
      ArgText{"context"});
}

}  // namespace tamri::api
