// The HTTPS client against the in-process test server: whole and streamed bodies,
// address checks, redirects, limits, stalls, time-outs, the test seams, cancellation.
#include "platform/https_client.h"
#include "platform/stall_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/scratch.h"
#include "support/test_ca.h"
#include "support/time_scale.h"

namespace tamri::platform {
namespace {

using namespace std::chrono_literals;
using test::Route;

Route body_route(std::string body, std::size_t chunk_size = 0) {
  Route route;
  route.body = std::move(body);
  route.chunk_size = chunk_size;
  return route;
}

Route redirect_route(std::string to) {
  Route route;
  route.redirect_to = std::move(to);
  return route;
}

Route stalled_route(std::size_t size, std::size_t stall_after) {
  Route route = body_route(std::string(size, 'x'));
  route.stall_after = stall_after;
  return route;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  HttpsClientOptions options(std::string agent = "tamri-test/1") {
    auto env = std::make_shared<MapEnvironment>();
    env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
    HttpsClientOptions o;
    o.user_agent = std::move(agent);
    o.connect_timeout = test::scaled(10'000ms);
    o.environment = env;
    return o;
  }
  HttpsClient client(HttpsClientOptions o) {
    auto made = HttpsClient::create(std::move(o));
    if (!made) {
      ADD_FAILURE() << made.error();
      std::abort();  // no client to go on with
    }
    return std::move(*made);
  }

  test::ScratchDir dir;
  test::TestHttpsServer server{dir.path()};
  runtime::Runtime rt;
};

TEST_F(HttpsClientTest, FetchesWholeAnswerWithHeadAndUserAgent) {
  Route route;
  route.body = "hello";
  route.headers = {{"X-Thing", "1"}};
  server.set("/a.json", route);
  auto c = client(options("tamri-app/1.5.0 (linux)"));
  auto got = rt.block_on(c.fetch(https_get(server.url("/a.json")), 100));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message;
  EXPECT_EQ((*got)->status, 200);
  EXPECT_EQ((*got)->reason, "OK");
  EXPECT_EQ((*got)->body, "hello");
  EXPECT_EQ((*got)->header("x-thing"), "1");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].user_agent, "tamri-app/1.5.0 (linux)");
}

TEST_F(HttpsClientTest, ErrorStatusIsAnAnswerNotAFailure) {
  auto c = client(options());
  auto got = c.fetch_blocking(https_get(server.url("/missing")), 100);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 404);
  EXPECT_FALSE(got->success());
}

TEST_F(HttpsClientTest, PostsJsonBody) {
  Route created = body_route("{}");
  created.status = 201;
  server.set("/feedback", created);
  auto c = client(options());
  HttpsRequest post;
  post.method = "POST";
  post.url = server.url("/feedback");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  auto got = c.fetch_blocking(post, 100);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 201);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  EXPECT_EQ(server.requests()[0].body, R"({"a":1})");
}

TEST_F(HttpsClientTest, RefusesAddressesThatAreNotHttps) {
  auto c = client(options());
  for (std::string url : {"http://127.0.0.1/x", "ftp://host/x", "not a url", "", "https://", "HTTP://x/y"}) {
    auto got = c.fetch_blocking(https_get(url), 100);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, HttpsError::Kind::InvalidUrl) << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsClientTest, FollowsHttpsRedirectsOnlyAndWithinTheLimit) {
  server.set("/final", body_route("end"));
  server.set("/hop", redirect_route(server.url("/final")));
  server.set("/plain", redirect_route("http://127.0.0.1:" + std::to_string(server.port()) + "/final"));
  server.set("/loop", redirect_route(server.url("/loop")));
  auto o = options();
  o.max_redirects = 3;
  auto c = client(o);

  auto hop = c.fetch_blocking(https_get(server.url("/hop")), 100);
  ASSERT_TRUE(hop) << hop.error().message;
  EXPECT_EQ(hop->status, 200);
  EXPECT_EQ(hop->body, "end");

  auto plain = c.fetch_blocking(https_get(server.url("/plain")), 100);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpsError::Kind::Transfer);
  EXPECT_EQ(server.hits("/final"), 1u);  // the http:// hop was never made

  auto loop = c.fetch_blocking(https_get(server.url("/loop")), 100);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, HttpsError::Kind::Transfer);
  EXPECT_LE(server.hits("/loop"), 4u);

  o.max_redirects = 0;
  auto none = client(o).fetch_blocking(https_get(server.url("/hop")), 100);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->status, 302);
}

TEST_F(HttpsClientTest, BodyLimitIsEnforced) {
  server.set("/big", body_route(std::string(1001, 'x'), 100));
  auto c = client(options());
  EXPECT_TRUE(c.fetch_blocking(https_get(server.url("/big")), 1001));
  auto over = c.fetch_blocking(https_get(server.url("/big")), 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpsError::Kind::TooLarge);
}

// A length announced over the bound is refused at the head, as a stream()'s receiver
// does: the server sends a few bytes and then stalls, which would otherwise hold the
// fetch until the stall limit (here far beyond the test's own wait).
TEST_F(HttpsClientTest, AnAnnouncedLengthOverTheBoundIsRefusedAtTheHead) {
  Route announced = body_route("xxxx");
  announced.announce_length = std::uint64_t{300} << 20;
  server.set("/huge", announced);
  auto o = options();
  o.stall_timeout = test::scaled(60'000ms);
  auto c = client(o);
  const auto start = std::chrono::steady_clock::now();
  auto over = c.fetch_blocking(https_get(server.url("/huge")), 1 << 20);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpsError::Kind::TooLarge);
  EXPECT_EQ(over.error().message, "the response body exceeds 1048576 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(30'000ms));
  server.release_stalls();
  // A length within the bound is read on as before.
  server.set("/fits", body_route("xxxx"));
  auto fits = c.fetch_blocking(https_get(server.url("/fits")), 4);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->body, "xxxx");
}

TEST_F(HttpsClientTest, StreamsChunksAfterTheHeadAndStopsOnRequest) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  server.set("/stream", body_route(body, 60));
  auto c = client(options());

  int head_status = 0;
  std::string got_body;
  bool chunk_before_head = false;
  StreamHandlers handlers{[&](const HttpsResponse& head) {
                            head_status = head.status;
                            return true;
                          },
                          [&](std::span<const std::uint8_t> chunk) {
                            if (head_status == 0) chunk_before_head = true;
                            got_body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                            return true;
                          }};
  auto got = rt.block_on(c.stream(https_get(server.url("/stream")), handlers));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(head_status, 200);
  EXPECT_FALSE(chunk_before_head);
  EXPECT_EQ(got_body, body);
  EXPECT_TRUE((*got)->body.empty());

  // A head handler that refuses stops before any chunk.
  bool chunk_seen = false;
  auto refused = c.stream_blocking(https_get(server.url("/stream")),
                                   {[](const HttpsResponse&) { return false; },
                                    [&](std::span<const std::uint8_t>) { return chunk_seen = true; }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpsError::Kind::Stopped);
  EXPECT_FALSE(chunk_seen);

  // The head of an empty answer still arrives.
  Route empty_route;
  empty_route.status = 204;
  server.set("/empty", empty_route);
  int empty_status = 0;
  auto empty = c.stream_blocking(https_get(server.url("/empty")), {[&](const HttpsResponse& h) {
                                                                    empty_status = h.status;
                                                                    return true;
                                                                  },
                                                                  nullptr});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty_status, 204);
}

TEST_F(HttpsClientTest, TheFinalHeadArrivesBeforeAnyOfItsBody) {
  // The body is held back: the head still reaches its handler, which can stop there.
  Route held = stalled_route(100, 0);
  held.status = 404;
  server.set("/held", held);
  server.set("/hop", redirect_route(server.url("/held")));
  auto o = options();
  o.total_timeout = test::scaled(10000ms);
  o.max_redirects = 3;
  std::vector<int> heads;
  auto got = client(o).stream_blocking(https_get(server.url("/hop")), {[&](const HttpsResponse& head) {
                                                                         heads.push_back(head.status);
                                                                         return false;
                                                                       },
                                                                       nullptr});
  server.release_stalls();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpsError::Kind::Stopped) << got.error().message;
  EXPECT_EQ(heads, std::vector<int>{404});  // the redirect's own head is not handed over
}

TEST_F(HttpsClientTest, StalledAndSlowAnswersFailWithinTheirBounds) {
  // The answer stalls until it is released. Each limit also bounds the TLS handshake and
  // the first bytes, which come before the stall they are meant to meet: far longer than
  // those take, and scaled.
  server.set("/stall", stalled_route(1000, 10));
  auto o = options();
  o.stall_timeout = test::scaled(1000ms);
  auto stalled = client(o).fetch_blocking(https_get(server.url("/stall")), 5000);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, HttpsError::Kind::Stalled);

  auto t = options();
  t.total_timeout = test::scaled(1000ms);
  auto timed = client(t).fetch_blocking(https_get(server.url("/stall")), 5000);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, HttpsError::Kind::Transfer);
  EXPECT_NE(timed.error().message.find("imed out"), std::string::npos) << timed.error().message;
  server.release_stalls();
}

TEST_F(HttpsClientTest, ASlowTrickleIsNoStall) {
  // One byte every 40 ms: far below any useful rate, but never silent for the limit, which
  // is far longer than the gaps (and the handshake) however busy the machine.
  Route trickle = body_route(std::string(20, 'x'), 1);
  trickle.chunk_delay = 40ms;
  server.set("/trickle", trickle);
  auto o = options();
  o.stall_timeout = test::scaled(3000ms);
  auto got = client(o).fetch_blocking(https_get(server.url("/trickle")), 5000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body.size(), 20u);
}

TEST(StallWatch, CountsTheSilenceFromTheLastByte) {
  using namespace std::chrono;
  const auto t0 = StallWatch::Clock::time_point{} + hours(1);
  StallWatch watch(60s);
  watch.start(t0);
  EXPECT_FALSE(watch.stalled(t0 + 59s));
  EXPECT_EQ(watch.left(t0 + 59s), 1s);
  // The first bytes come after a second, then nothing: a stall 60 s after them.
  watch.progress(t0 + 1s);
  EXPECT_FALSE(watch.stalled(t0 + 60s));
  EXPECT_EQ(watch.left(t0 + 60s), 1s);
  EXPECT_TRUE(watch.stalled(t0 + 61s));
  EXPECT_EQ(watch.left(t0 + 61s), StallWatch::Clock::duration::zero());
  // Each byte starts the count again; a new request starts it afresh.
  watch.progress(t0 + 100s);
  EXPECT_FALSE(watch.stalled(t0 + 159s));
  EXPECT_TRUE(watch.stalled(t0 + 160s));
  watch.start(t0 + 200s);
  EXPECT_FALSE(watch.stalled(t0 + 259s));
}

// A TCP listener on a free loopback port, its port number in `port`; -1 when it could not
// be set up. Nothing accepts its connections unless the caller does.
int loopback_listener(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

TEST_F(HttpsClientTest, SettingUpTheConnectionIsBoundedByTheConnectTimeoutNotTheStallLimit) {
  // A listener that never accepts: the kernel completes the TCP handshake, the TLS one
  // never comes.
  int port = 0;
  const int listener = loopback_listener(port);
  ASSERT_GE(listener, 0);
  auto o = options();
  o.connect_timeout = test::scaled(600ms);
  o.stall_timeout = test::scaled(100ms);
  auto got = client(o).fetch_blocking(https_get("https://127.0.0.1:" + std::to_string(port) + "/"), 100);
  ::close(listener);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpsError::Kind::Transfer) << got.error().message;
}

TEST_F(HttpsClientTest, TruncatedBodyFails) {
  server.set("/cut", [] {
    Route cut = body_route(std::string(1000, 'x'));
    cut.truncate_after = 400;
    return cut;
  }());
  auto got = client(options()).fetch_blocking(https_get(server.url("/cut")), 5000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpsError::Kind::Transfer);
}

// A TLS server that answers the client's hello with its part of the handshake and then
// closes the connection without reading the client's last handshake message (as a server
// does that gives up waiting for it): the client's handshake completes on its side, and
// the connection is gone by the time its request goes out.
class HandshakeThenClose {
 public:
  explicit HandshakeThenClose(const test::TestCertificates& certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, certs.cert_file.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, certs.key_file.c_str(), SSL_FILETYPE_PEM), 1);
    listener_ = loopback_listener(port_);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] { serve_one(); });
  }
  ~HandshakeThenClose() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve_one() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      BIO_write(in, buffer, static_cast<int>(n));
      (void)SSL_do_handshake(ssl);
      if (BIO_pending(out) > 0) {
        // The server's flight; then the connection goes.
        while (BIO_pending(out) > 0) {
          const int got = BIO_read(out, buffer, sizeof buffer);
          if (got <= 0 || ::send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
        }
        break;
      }
    }
    ::close(fd);
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpsClientTest, AConnectionClosedAfterTheHandshakeIsReportedAsWhatEndedTheTransfer) {
  // libcurl notes that it could not read the peer's address once the connection was up
  // (the peer had reset it), and that note stays its first text; the transfer ends when
  // the request cannot go out or no answer comes, which is what the error must say.
  test::ScratchDir certs_dir;
  auto certs = test::make_test_certificates(certs_dir.path());
  ASSERT_TRUE(certs) << certs.error();
  auto o = options();
  auto env = std::make_shared<MapEnvironment>();
  env->set("TAMRI_TEST_CA_FILE", certs->ca_file.string());
  o.environment = env;
  for (int i = 0; i < 5; ++i) {
    HandshakeThenClose server(*certs);
    auto got = client(o).fetch_blocking(https_get(server.url()), 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpsError::Kind::Transfer);
    EXPECT_EQ(got.error().message.find("getpeername"), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find("peer"), std::string::npos) << got.error().message;
  }
}

TEST_F(HttpsClientTest, UntrustedServerIsRefusedWithoutTheTestCa) {
  server.set("/a", body_route("x"));
  HttpsClientOptions o;
  o.environment = std::make_shared<MapEnvironment>();
  auto got = client(o).fetch_blocking(https_get(server.url("/a")), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpsError::Kind::Transfer);
  EXPECT_FALSE(got.error().message.empty());
}

// A later transfer goes over the connection an earlier one left open, whichever client
// of the same trust makes it; a client that does not trust the server's CA never rides
// on that connection or resumes its TLS session.
TEST_F(HttpsClientTest, ConnectionsAreReusedOnlyUnderTheSameTrust) {
  server.set("/a", body_route("x"));
  ASSERT_TRUE(client(options()).fetch_blocking(https_get(server.url("/a")), 100));
  ASSERT_TRUE(client(options()).fetch_blocking(https_get(server.url("/a")), 100));
  HttpsClientOptions untrusting;
  untrusting.environment = std::make_shared<MapEnvironment>();
  auto refused = client(untrusting).fetch_blocking(https_get(server.url("/a")), 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpsError::Kind::Transfer);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  ASSERT_TRUE(client(options()).fetch_blocking(https_get(server.url("/a")), 100));
}

TEST_F(HttpsClientTest, UrlMapSendsFixedOriginsToTheTestServer) {
  server.set("/tamri/x.json", body_route("mapped"));
  test::write_file(dir / "map.json", R"({"https://storage.example.invalid": ")" + server.origin() + R"("})");
  auto o = options();
  auto env = std::make_shared<MapEnvironment>();
  env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
  env->set("TAMRI_TEST_URL_MAP", (dir / "map.json").string());
  o.environment = env;
  auto c = client(o);
  EXPECT_EQ(c.effective_url("https://storage.example.invalid/tamri/x.json"), server.url("/tamri/x.json"));
  EXPECT_EQ(c.effective_url("https://storage.example.invalid.other/x"), "https://storage.example.invalid.other/x");
  auto got = c.fetch_blocking(https_get("https://storage.example.invalid/tamri/x.json"), 100);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "mapped");
}

TEST_F(HttpsClientTest, UnusableSeamFilesFailTheClient) {
  auto env = std::make_shared<MapEnvironment>();
  env->set("TAMRI_TEST_CA_FILE", (dir / "absent.pem").string());
  HttpsClientOptions o;
  o.environment = env;
  EXPECT_FALSE(HttpsClient::create(o));
  env->unset("TAMRI_TEST_CA_FILE");
  test::write_file(dir / "bad.json", "[1]");
  env->set("TAMRI_TEST_URL_MAP", (dir / "bad.json").string());
  EXPECT_FALSE(HttpsClient::create(o));
}

TEST_F(HttpsClientTest, CancelledTaskStopsTheTransferAndItsHandlers) {
  server.set("/stall", stalled_route(1000, 10));
  auto c = client(options());
  std::atomic<int> chunks_after_abort{0};
  std::atomic<bool> aborted{false};
  std::atomic<bool> first_chunk{false};
  auto handle = rt.spawn(c.stream(https_get(server.url("/stall")),
                                  {nullptr, [&](std::span<const std::uint8_t>) {
                                     if (aborted) ++chunks_after_abort;
                                     first_chunk = true;
                                     return true;
                                   }}));
  ASSERT_TRUE(test::eventually([&] { return first_chunk.load(); }));
  handle.abort();
  aborted = true;
  auto joined = handle.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().cancelled());
  server.release_stalls();
  std::this_thread::sleep_for(test::scaled(50ms));
  EXPECT_EQ(chunks_after_abort, 0);
}

// The transfer's thread hands the answer over through the runtime: the runtime may end
// as soon as the answer is taken (a sanitizer build sees a thread still inside it).
TEST_F(HttpsClientTest, TheRuntimeMayEndAsSoonAsTheAnswerIsTaken) {
  server.set("/a", body_route("x"));
  auto c = client(options());
  for (int i = 0; i < 30; ++i) {
    runtime::Runtime brief;
    auto got = brief.block_on(c.fetch(https_get(server.url("/a")), 100));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message;
  }
}

TEST(HttpsStatusText, StandardAndUnknownCodes) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tamri::platform
