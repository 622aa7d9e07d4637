// The web view's folders: the page's storage under the program's local data folder, the
// engine's caches under its cache folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/set_aside.h"

namespace tamri::shell {

struct PageFolders {
  std::filesystem::path data;   // <local data>/webview
  std::filesystem::path cache;  // <cache>/webview
  // Why the page's storage can last only for this run: the first folder that could not
  // be had as the program's own ("<folder>: <error>"), or nothing.
  std::optional<std::string> refused;
};

// Opens (makes) both folders as the program's own (platform::open_private_folder, each
// from its program folder down), each whatever became of the other, so that both are
// narrowed to their owner when an earlier version left them open; what is refused at a
// name within the program's folders is moved aside and told to `on_moved`.
PageFolders open_page_folders(const std::filesystem::path& local_data, const std::filesystem::path& cache,
                              const platform::OnMovedAside& on_moved);

}  // namespace tamri::shell
