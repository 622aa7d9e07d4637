// The shell's information and settings commands.
#include "api/shell_commands.h"

#include "api/unicode_text.h"

namespace tamri::api {

namespace {

std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && is_unicode_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_unicode_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string_view> installer_language_from_value(std::u16string_view value) {
  // What follows the first NUL unit is not part of the value.
  if (auto nul = value.find(u'\0'); nul != std::u16string_view::npos) value = value.substr(0, nul);
  const std::u32string decoded = decode_utf16_lossy(value);
  std::u32string_view text = trim(decoded);
  if (!text.empty() && text.front() == U'+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char32_t c : text) {
    if (c < U'0' || c > U'9') return std::nullopt;
    number = number * 10 + (c - U'0');
    if (number > 0xFFFF'FFFFull) return std::nullopt;
  }
  switch (number & 0x3FF) {
    case 7:
      return "de";
    case 9:
      return "en";
    case 11:
      return "fi";
    default:
      return std::nullopt;
  }
}

json::OrderedValue app_build_info() {
  json::OrderedValue out = json::OrderedValue::object();
  out["testBuild"] = false;
  return out;
}

void register_shell_commands(Dispatcher& dispatcher, std::shared_ptr<ShellServices> services,
                             std::shared_ptr<InstallerLanguageSource> installer_language) {
  dispatcher.add("installer_language", Runs::Sync, [installer_language]() -> json::OrderedValue {
    const auto value = installer_language->read_installer_language_value();
    if (!value) return nullptr;
    const auto language = installer_language_from_value(*value);
    if (!language) return nullptr;
    return std::string(*language);
  });

  dispatcher.add("app_build_info", Runs::Sync, [] { return app_build_info(); });

  dispatcher.add("crash_logging_get", Runs::Sync,
                 [services]() -> json::OrderedValue { return services->crash_logging_enabled(); });

  dispatcher.add(
      "crash_logging_set", Runs::Sync,
      [services](bool enabled) -> expected<void, CommandError> {
        constexpr std::string_view kCommand = "crash_logging_set";
        auto saved = services->set_crash_logging(enabled);
        if (saved) return {};
        if (saved.error().kind == SettingsSaveError::Kind::NoSettingsFile)
          return unexpected(log_command_failure(kCommand, "internal", "no settings file"));
        return unexpected(command_error_from_io(kCommand, "settings_save_failed", std::move(saved.error().message)));
      },
      Arg<bool>{"enabled"});

  dispatcher.add(
      "set_ui_context", Runs::Sync,
      [services](std::string context) -> CommandOutcome {
        auto stored = services->set_ui_context(context);
        if (!stored) return unexpected(Failure(invalid_args_text("context", "set_ui_context", stored.error().message)));
        return json::OrderedValue(nullptr);
      },
      ArgText{"context"});
}

}  // namespace tamri::api
