// The settings and crash-report stores, as the shell's own commands reach them.
#pragma once

#include "api/shell_commands.h"

namespace tamri::crash {

class CrashShellServices final : public api::ShellServices {
 public:
  bool crash_logging_enabled() override;
  expected<void, api::SettingsSaveError> set_crash_logging(bool enabled) override;
  expected<void, json::Error> set_ui_context(std::string_view context_text) override;
};

}  // namespace tamri::crash
