// A feed in memory for the updater: addresses mapped to answers, bodies streamed in
// pieces of a chosen size, every request recorded.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_update/updater.h"

namespace tamri::test {

class FakeFeed final : public app_update::UpdateTransport {
 public:
  struct Resource {
    long status = 200;
    std::string body;
    bool announce_length = true;
    // A length announced in place of the body's own.
    std::optional<std::uint64_t> announced;
  };

  void serve(const std::string& url, std::string body, long status = 200) {
    Resource resource;
    resource.status = status;
    resource.body = std::move(body);
    resources[url] = std::move(resource);
  }

  // An address that serves nothing is one whose server is not reached.
  expected<Answer, Failure> get(const std::string& url) override {
    std::lock_guard lock(mutex);
    requests.push_back(url);
    auto it = resources.find(url);
    if (it == resources.end()) return unexpected(Failure{false, "Could not connect to " + url});
    return Answer{it->second.status, it->second.body};
  }

  expected<void, std::string> download(const std::string& url,
                                       const std::function<bool(std::optional<std::uint64_t>)>& on_start,
                                       const std::function<bool(std::span<const std::uint8_t>)>& on_bytes) override {
    Resource resource;
    {
      std::lock_guard lock(mutex);
      requests.push_back(url);
      auto it = resources.find(url);
      if (it == resources.end()) return unexpected("Could not connect to " + url);
      resource = it->second;
    }
    if (resource.status < 200 || resource.status > 299)
      return unexpected("HTTP status " + std::to_string(resource.status));
    std::optional<std::uint64_t> length;
    if (resource.announce_length) length = resource.announced ? *resource.announced : resource.body.size();
    if (!on_start(length)) return unexpected(std::string("download stopped"));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(resource.body.data());
    for (std::size_t at = 0; at < resource.body.size(); at += piece) {
      const std::size_t n = std::min(piece, resource.body.size() - at);
      if (before_piece) before_piece(at);
      if (!on_bytes(std::span(bytes + at, n))) return unexpected(std::string("download stopped"));
      delivered += n;
    }
    return {};
  }

  std::mutex mutex;
  std::map<std::string, Resource> resources;
  std::vector<std::string> requests;
  std::size_t piece = 300;
  // Called before each piece of a body with its offset.
  std::function<void(std::size_t)> before_piece;
  // Body bytes taken by the updater, over every download.
  std::size_t delivered = 0;
};

}  // namespace tamri::test
