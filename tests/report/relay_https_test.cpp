// Feedback reports against a local relay over TLS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "platform/environment.h"
#include "report/report.h"
#include "support/capture_sink.h"
#include "support/https_server.h"
#include "support/scratch.h"
#include "support/time_scale.h"

namespace tamri::report {
namespace {

// Sends feedback through the HTTPS client to listeners on loopback and checks which bytes arrive
// and how refusals and failures turn into error codes. The fixture's tests set the server's route
// first and then call send_feedback with https_relay_post, while the last two do without the
// fixture and need no working relay. A refusing status gives report_rejected; a call that ends
// with no answer gives report_failed.
class RelayTest : public ::testing::Test {
 protected:
  platform::HttpsClientOptions options() const {
    auto o = relay_client_options();
    auto env = std::make_shared<platform::MapEnvironment>();
    // The client learns of the test server's CA through this environment object, so the process's
    // own variables are not touched.
    env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
    o.environment = env;
    return o;
  }
  expected<void, api::CommandError> send(const FeedbackRequest& request) {
    return send_feedback(request, https_relay_post(server.url("/"), options()));
  }

  test::ScopedCapture capture;
  test::ScratchDir certs;
  // Must stay below certs: members are built in declaration order, and the server needs the
  // directory's path. It is also destroyed before the directory.
  test::TestHttpsServer server{certs.path()};
  // The outer spaces and the final newline are there to be trimmed; the expected bodies hold none
  // of them.
  FeedbackRequest request{" Ann ", " ann@example.com", "Hello\n", std::nullopt};
};

TEST_F(RelayTest, BodiesArriveByteExact) {
  server.set("/", test::route(201, "{}"));
  ASSERT_TRUE(send(request));
  request.attachment = FeedbackAttachment{"log.txt", "bG9n"};
  ASSERT_TRUE(send(request));
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/");
  EXPECT_EQ(got[0].user_agent, "tamri-app/1.5.0 (linux)");
  EXPECT_EQ(got[0].body,
            R"({"email":"ann@example.com","subject":"Tamri App Feedback from Ann","message":"From: Ann\n\nHello"})");
  EXPECT_EQ(got[1].body,
            R"({"email":"ann@example.com","subject":"Tamri App Feedback from Ann","message":"From: Ann\n\nHello",)"
            R"("attachment":{"name":"log.txt","content_type":"text/plain","data_base64":"bG9n"}})");
}

TEST_F(RelayTest, RelayRefusals) {
  server.set("/", test::route(400, R"({"error":"x"})"));
  auto rejected = send(request);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code(), "report_rejected");
  EXPECT_EQ(rejected.error().detail(), "x");

  server.set("/", test::route(502, "<html><body>Bad gateway</body></html>"));
  auto gateway = send(request);
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().code(), "report_rejected");
  // The HTML body offers no JSON error text, so the detail falls back to the status and its reason
  // phrase.
  EXPECT_EQ(gateway.error().detail(), "502 Bad Gateway");
}

// A refusal announced longer than what is kept of it is not read on: the relay that
// then stalls does not hold the call until the time-out.
TEST_F(RelayTest, AnOverlongRefusalIsNotReadOn) {
  test::Route refusal = test::route(500, "<html>");
  // 300 << 20 announces 314,572,800 bytes, while the route's body is the six characters of
  // "<html>".
  refusal.announce_length = std::uint64_t{300} << 20;
  server.set("/", refusal);
  auto o = options();
  o.total_timeout = test::scaled(std::chrono::milliseconds(60'000));
  const auto start = std::chrono::steady_clock::now();
  auto rejected = send_feedback(request, https_relay_post(server.url("/"), o));
  // Half of the 60 s time-out, scaled by the same helper, so a call that had waited for the
  // time-out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(std::chrono::milliseconds(30'000)));
  // Comes before the ASSERT below, which leaves the test on failure and would skip it.
  server.release_stalls();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code(), "report_rejected");
  EXPECT_EQ(rejected.error().detail(), "500 Internal Server Error");
}

TEST(RelaySilent, TimesOutAsReportFailed) {
  test::ScopedCapture capture;
  // A listener that never answers: the connection is taken, the TLS greeting never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one; getsockname writes it back into this
  // struct for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept is needed: the kernel completes connections into the backlog by itself.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  auto o = relay_client_options();
  o.total_timeout = test::scaled(std::chrono::milliseconds(300));
  o.environment = std::make_shared<platform::MapEnvironment>();
  auto outcome = send_feedback(FeedbackRequest{"Ann", "a@b.c", "m", std::nullopt},
                               https_relay_post("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", o));
  ::close(fd);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "report_failed");
  EXPECT_TRUE(outcome.error().detail().has_value());
}

TEST(RelayAddress, PlainHttpIsRefused) {
  test::ScopedCapture capture;
  auto o = relay_client_options();
  o.environment = std::make_shared<platform::MapEnvironment>();
  auto outcome =
      send_feedback(FeedbackRequest{"Ann", "a@b.c", "m", std::nullopt}, https_relay_post("http://127.0.0.1:9/", o));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "report_failed");
}

}  // namespace
}  // namespace tamri::report
