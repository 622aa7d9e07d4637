// An HTTPS server for tests, in the test's own process: a fresh test CA, a listener on
// 127.0.0.1 with a free port, and answers scripted per path (status, headers, body,
// chunking, a stall, a truncated body, a redirect, no answer at all). Unscripted paths are served from a
// folder when one is given, else answered 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamri::test {

struct Route {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/octet-stream";
  // Write the body in pieces of this many bytes (0: at once).
  std::size_t chunk_size = 0;
  // Send this many bytes of the body, then hang until the server stops or
  // release_stalls() is called (after which the rest is sent).
  std::optional<std::size_t> stall_after;
  // Announce the whole length, send this many bytes, then drop the connection.
  std::optional<std::size_t> truncate_after;
  // Announce this length instead of the body's; once the body is sent, hang as a stall
  // does (and then drop the connection).
  std::optional<std::uint64_t> announce_length;
  // Pause before each piece after the first (with chunk_size: a slow trickle).
  std::chrono::milliseconds chunk_delay{0};
  // Answer 302 with this Location (the body and status above are then ignored).
  std::string redirect_to;
  // Read and record the request, then send nothing at all, not even the answer's head,
  // until the server stops or release_stalls() is called (a server that takes a request
  // and never answers).
  bool hold_answer = false;
};

// A route that answers `status` with `body`, written in pieces of `chunk_size` bytes (0: at once).
inline Route route(int status, std::string body, std::size_t chunk_size = 0) {
  Route r;
  r.status = status;
  r.body = std::move(body);
  r.chunk_size = chunk_size;
  return r;
}

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string user_agent;
  std::string body;
  std::string target;  // the path with its query, as sent
  int remote_port = 0;  // the client's end of the connection it came on
};

class TestHttpsServer {
 public:
  // Makes the certificates in `cert_dir` (which must exist) and starts listening.
  // Aborts the test program when that fails: nothing can be tested without it.
  explicit TestHttpsServer(const std::filesystem::path& cert_dir,
                           std::optional<std::filesystem::path> serve_dir = std::nullopt);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  const std::filesystem::path& ca_file() const;

  void set(std::string path, Route route);
  void remove(const std::string& path);
  // Requests received so far (every path), and those for one path.
  std::vector<RecordedRequest> requests() const;
  std::size_t hits(std::string_view path) const;
  // Lets every stalled answer go on.
  void release_stalls();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamri::test
