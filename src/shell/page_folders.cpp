// The web view's folders, opened one by one.
#include "shell/page_folders.h"

#include <utility>

#include "platform/private_files.h"

namespace tamri::shell {

// Failure is a value here: both paths are returned even when refused, and `refused` carries the
// reason. Data goes before cache, each opened below its own root.
PageFolders open_page_folders(const std::filesystem::path& local_data, const std::filesystem::path& cache,
                              const platform::OnMovedAside& on_moved) {
  PageFolders folders{local_data / "webview", cache / "webview", std::nullopt};
  for (const auto& [folder, root] : {std::pair{folders.data, local_data}, std::pair{folders.cache, cache}}) {
    auto made = platform::open_private_folder_moving_aside(folder, root, platform::Make::Yes, on_moved);
    // Keeps the earlier error: with both folders refused, the data folder's stays.
    if (!made && !folders.refused) folders.refused = folder.string() + ": " + made.error().message();
  }
  return folders;
}

}  // namespace tamri::shell
