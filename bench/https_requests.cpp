// Time per small HTTPS request against a local server (the in-process test server with
// its test CA), before and after the client kept its trust set-up, in the same run:
//   - before: what every request did, rebuilt here as the reference: a fresh libcurl
//     handle, a new TLS context that parses the system CA bundle (and the test CA), a
//     new connection and a full handshake;
//   - after: the program's HTTPS client, one request after another, as the program makes
//     them: the connection, TLS session and parsed CA store of the last request reused;
//   - after, new connection: the same client against an answer that closes the
//     connection, so every request connects again (the CA store and the TLS session are
//     still reused).
// Each repetition runs a few requests of each kind in turn (the order alternates) and
// gives the mean time per request of each; the repetitions give the median and the spread
// (standard deviation, minimum, maximum). The ratio before/after is printed last.
// Needs a test-seam build (the client trusts the test CA only there).
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "repetitions.h"
#include "platform/https_client.h"
#include "support/https_server.h"
#include "support/scratch.h"

namespace {

using namespace tamri;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

CURLcode add_test_ca(CURL*, void* ssl_ctx, void* pem) {
  const auto* text = static_cast<const std::string*>(pem);
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  return CURLE_OK;
}

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One request as each one was made before: everything set up afresh.
bool fresh_handle_request(const std::string& url, const std::string& test_ca) {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_test_ca);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&test_ca));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  for (int running = 1; running;) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    if (running) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  return result == CURLE_OK && status == 200 && body == "{}";
}

template <class Request>
double mean_ms(int requests, Request&& request, bool& ok) {
  const auto start = Clock::now();
  for (int i = 0; i < requests && ok; ++i) ok = request();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / requests;
}

void BM_SmallHttpsRequest(benchmark::State& state) {
#ifndef TAMRI_TEST_SEAMS
  state.SkipWithError("needs a test-seam build (TAMRI_TEST_SEAMS), whose client trusts the test CA");
  return;
#endif
  test::ScratchDir dir;
  test::TestHttpsServer server(dir.path());
  test::Route kept;
  kept.body = "{}";
  kept.content_type = "application/json";
  server.set("/small.json", kept);
  test::Route closing = kept;
  closing.headers = {{"Connection", "close"}};
  server.set("/closing.json", closing);
  const std::string test_ca = read_file(server.ca_file());

  auto env = std::make_shared<platform::MapEnvironment>();
  env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
  platform::HttpsClientOptions options;
  options.user_agent = "tamri-bench/1";
  options.environment = env;
  auto client = platform::HttpsClient::create(options);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  auto via_client = [&](const char* path) {
    auto got = client->fetch_blocking(platform::https_get(server.url(path)), 1024);
    return got && got->status == 200 && got->body == "{}";
  };
  const int requests = static_cast<int>(state.range(0));
  bool ok = via_client("/small.json");  // the first request of a run sets everything up once
  static int round = 0;
  double before = 0, after = 0, after_new_connection = 0;
  for (auto _ : state) {
    auto fresh = [&] { before = mean_ms(requests, [&] { return fresh_handle_request(server.url("/small.json"), test_ca); }, ok); };
    auto reused = [&] {
      after = mean_ms(requests, [&] { return via_client("/small.json"); }, ok);
      after_new_connection = mean_ms(requests, [&] { return via_client("/closing.json"); }, ok);
    };
    if (round++ % 2 == 0) {
      fresh();
      reused();
    } else {
      reused();
      fresh();
    }
  }
  if (!ok) {
    state.SkipWithError("a request failed");
    return;
  }
  state.counters["ms_per_request_after"] = after;
  state.counters["ms_per_request_after_new_connection"] = after_new_connection;
  state.counters["ms_per_request_before"] = before;
  state.counters["ratio_before_over_after"] = before / after;
}

BENCHMARK(BM_SmallHttpsRequest)
    ->Arg(20)  // requests of each kind per repetition
    ->Apply(tamri::bench::repetitions<9>);

}  // namespace
