// A package manager's record of installed files for the updater's tests: the files it
// names belong to their packages, and every question is kept.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_update/updater.h"

namespace tamri::test {

class FakePackageFiles final : public app_update::PackageFiles {
 public:
  void own(const std::filesystem::path& path, std::string package) {
    std::lock_guard lock(mutex_);
    owned_[path] = std::move(package);
  }
  void forget() {
    std::lock_guard lock(mutex_);
    owned_.clear();
  }
  std::vector<std::filesystem::path> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::optional<std::string> owner(const std::filesystem::path& path) const override {
    std::lock_guard lock(mutex_);
    asked_.push_back(path);
    if (auto it = owned_.find(path); it != owned_.end()) return it->second;
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::string> owned_;
  mutable std::vector<std::filesystem::path> asked_;
};

// Settings for an updater of `target` that no package installed (asking dpkg takes a
// good part of a second: the suites leave that to the test of dpkg's record).
inline app_update::UpdaterSettings unpackaged_settings(std::string pubkey, std::string version,
                                                       std::filesystem::path target) {
  app_update::UpdaterSettings settings{std::move(pubkey), std::move(version), std::move(target)};
  settings.packages = std::make_shared<FakePackageFiles>();
  return settings;
}

}  // namespace tamri::test
