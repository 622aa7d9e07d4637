// The test HTTPS server on cpp-httplib.
#include "support/https_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/test_ca.h"
#include "support/time_scale.h"

namespace tamri::test {
namespace {

// Every connection is served on a thread of its own from the moment it is accepted. A
// fixed pool would leave a new request waiting for a free worker while stalled answers
// hold them, and it would be read and recorded only then. The threads are joined at the
// library's shutdown, and by the queue's end on any other way out.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(fn));
  }
  void shutdown() override {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    threads.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

// Ends the server's side of every connection still open on `port`. The library waits out
// a kept connection's idle time before it looks at a stop again; a client that keeps its
// connection for the next request would hold the stop for that long.
void shut_connections_on(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == port) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

struct TestHttpsServer::Impl {
  TestCertificates certs;
  std::optional<std::filesystem::path> serve_dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable released;
  bool stopping = false;
  unsigned release_generation = 0;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<RecordedRequest> log;

  // Waits until released or stopping; true when the answer may go on.
  bool wait_release(unsigned generation) {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return stopping || release_generation != generation; });
    return !stopping;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    std::optional<Route> route;
    unsigned generation = 0;
    {
      // Recorded as soon as the request (its body too) has been read, before any answer,
      // stalled or not, begins.
      std::lock_guard lock(mutex);
      log.push_back({req.method, req.path, req.get_header_value("User-Agent"), req.body, req.target,
                     req.remote_port});
      if (auto it = routes.find(req.path); it != routes.end()) route = it->second;
      generation = release_generation;
    }
    if (!route) {
      if (serve_dir && req.path.find("..") == std::string::npos) {
        std::ifstream file(*serve_dir / req.path.substr(1), std::ios::binary);
        if (file) {
          std::stringstream bytes;
          bytes << file.rdbuf();
          res.set_content(bytes.str(), "application/octet-stream");
          return;
        }
      }
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (route->hold_answer && !wait_release(generation)) {
      res.status = 503;  // the server stops: whatever still reaches the client says so
      return;
    }
    if (!route->redirect_to.empty()) {
      res.set_redirect(route->redirect_to, 302);
      return;
    }
    res.status = route->status;
    for (const auto& [name, value] : route->headers) res.set_header(name, value);
    if (route->body.empty() && !route->stall_after && !route->truncate_after && !route->announce_length) {
      // An empty provider would never finish the answer: an empty body is sent at once.
      res.set_content("", route->content_type);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(route->body));
    const std::size_t chunk = route->chunk_size ? route->chunk_size : std::max<std::size_t>(body->size(), 1);
    const auto stall_after = route->stall_after;
    const auto truncate_after = route->truncate_after;
    const auto chunk_delay = route->chunk_delay;
    const bool overstated = route->announce_length.has_value();
    res.set_content_provider(
        overstated ? static_cast<std::size_t>(*route->announce_length) : body->size(), route->content_type,
        [this, body, chunk, stall_after, truncate_after, chunk_delay, generation, overstated, stalled = false](
            std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
          if (overstated && offset >= body->size()) {
            (void)wait_release(generation);
            return false;
          }
          std::size_t end = std::min(body->size(), offset + chunk);
          if (truncate_after) {
            if (offset >= *truncate_after) return false;
            end = std::min(end, *truncate_after);
          }
          if (stall_after && !stalled) {
            if (offset >= *stall_after) {
              stalled = true;
              if (!wait_release(generation)) return false;
            } else {
              end = std::min(end, *stall_after);
            }
          }
          if (offset > 0 && chunk_delay.count() > 0) std::this_thread::sleep_for(chunk_delay);
          if (end > offset) return sink.write(body->data() + offset, end - offset);
          return true;
        });
  }
};

TestHttpsServer::TestHttpsServer(const std::filesystem::path& cert_dir, std::optional<std::filesystem::path> serve_dir)
    : impl_(std::make_unique<Impl>()) {
  auto certs = make_test_certificates(cert_dir);
  if (!certs) {
    std::fprintf(stderr, "test HTTPS server: %s\n", certs.error().c_str());
    std::abort();
  }
  impl_->certs = *certs;
  impl_->serve_dir = std::move(serve_dir);
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->certs.cert_file.c_str(), impl_->certs.key_file.c_str());
  if (!impl_->server->is_valid()) {
    std::fprintf(stderr, "test HTTPS server: cannot load its certificate\n");
    std::abort();
  }
  impl_->server->new_task_queue = [] { return new ThreadPerConnection; };
  // Every piece goes out as it is written: otherwise an answer's head and body, written
  // apart on a kept connection, wait for the client's delayed acknowledgement.
  impl_->server->set_tcp_nodelay(true);
  // The library closes a connection whose client is silent for 5 s at any step: in the
  // TLS handshake, before its request, while the answer goes. A client on a busy machine
  // can take that long between two steps; its connection then vanishes under it (libcurl
  // reports the reset as "getpeername() failed with errno 107"). A test server waits as
  // long as the tests' own deadlines do. A stop ends the waits between requests at once
  // (see the destructor).
  const auto patience = std::chrono::duration_cast<std::chrono::seconds>(scaled(std::chrono::seconds(30))).count();
  impl_->server->set_read_timeout(patience, 0);
  impl_->server->set_write_timeout(patience, 0);
  impl_->server->set_keep_alive_timeout(patience);
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->answer(req, res); };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    std::fprintf(stderr, "test HTTPS server: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
  if (!eventually([&] { return impl_->server->is_running(); }, std::chrono::seconds(10), std::chrono::milliseconds(1))) {
    std::fprintf(stderr, "test HTTPS server: does not start listening\n");
    std::abort();
  }
}

TestHttpsServer::~TestHttpsServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server->stop();
  shut_connections_on(impl_->port);
  if (impl_->thread.joinable()) impl_->thread.join();
}

int TestHttpsServer::port() const { return impl_->port; }
std::string TestHttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const std::filesystem::path& TestHttpsServer::ca_file() const { return impl_->certs.ca_file; }

void TestHttpsServer::set(std::string path, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), std::move(route));
}

void TestHttpsServer::remove(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.erase(path);
}

std::vector<RecordedRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t TestHttpsServer::hits(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& r : impl_->log)
    if (r.path == path) ++n;
  return n;
}

void TestHttpsServer::release_stalls() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->release_generation;
  }
  impl_->released.notify_all();
}

}  // namespace tamri::test
