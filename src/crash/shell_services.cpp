// Maps the stores' own results onto what the shell commands answer.
#include "crash/shell_services.h"

#include "crash/ui_context.h"
#include "settings/settings.h"

namespace tamri::crash {

// The class keeps no state: calls go straight to free functions, and only failures are translated.
bool CrashShellServices::crash_logging_enabled() { return settings::crash_logging_enabled(); }

expected<void, api::SettingsSaveError> CrashShellServices::set_crash_logging(bool enabled) {
  auto saved = settings::set_crash_logging(enabled);
  if (saved) return {};
  using Kind = api::SettingsSaveError::Kind;
  // Any code but "internal", such as "settings_save_failed", becomes Io; the detail text is passed
  // on either way.
  const bool no_file = saved.error().code == "internal";
  return unexpected(api::SettingsSaveError{no_file ? Kind::NoSettingsFile : Kind::Io, saved.error().detail});
}

expected<void, json::Error> CrashShellServices::set_ui_context(std::string_view context_text) {
  auto parsed = parse_ui_context_text(context_text);
  if (!parsed) return unexpected(json::Error{json::ErrorKind::Data, parsed.error()});
  // Runs only after a successful parse, so refused text leaves the stored context alone.
  // Unqualified, the name would find this member function, which hides the free one.
  crash::set_ui_context(std::move(*parsed));
  return {};
}

}  // namespace tamri::crash
