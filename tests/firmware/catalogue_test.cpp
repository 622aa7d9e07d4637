// The firmware catalogue: manifests (test first, then release), the path rule, the body
// limit, redirects and certificates, signatures that fail closed, and the version rules.
#include "firmware/catalogue.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "runtime/runtime.h"
#include "support/https_server.h"
#include "support/time_scale.h"
#include "support/rsa_signer.h"
#include "support/scratch.h"

namespace tamri::firmware {
namespace {

using namespace std::chrono_literals;
using protocol::HeadsetModel;
using test::Route;

// Fixture tests set routes on a local HTTPS server, then call fetch, get or download, each of
// which builds a client that accepts the server's certificate and blocks on the runtime until the
// coroutine ends. Failures come back as values, so the tests compare error texts or kinds, and use
// the server's request records to show what was asked for. The fixture is built anew for each
// test, so routes, counts and settings do not carry over. The parsing, path and version tests call
// plain functions and need no server.
const std::filesystem::path kKeys = TAMRI_TEST_FIRMWARE_KEYS;

// Builds a manifest with one branch in which only path and version vary. Both are pasted in
// unescaped, so a quote or backslash in either would break the JSON.
std::string manifest_json(std::string path = "qmx702/fw-3.5.0.bin", std::string version = "3.5.0") {
  return R"({"branches":[{"id":"stable","name":"Stable","description_en":"e","description_fi":"f","description_de":"d",)"
         R"("latest_version":")" + version + R"(","firmware_path":")" + path + R"("}]})";
}

Route body(std::string text) {
  Route r;
  r.body = std::move(text);
  return r;
}
Route status(int code) {
  Route r;
  r.status = code;
  r.body = "gone";
  return r;
}

// Copies by range, so zero bytes in an image or signature survive; going through a C string would
// cut the body at the first one.
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class CatalogueTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the server can give its URL. The base
  // URL ends in a slash because catalogue paths such as qmx702/a.bin are appended without one.
  CatalogueTest() {
    settings.base_url = server.url("/tamri-firmwares/");
    settings.public_key = test::read_file_bytes(kKeys / "headset.pub.der");
  }

  // The server's CA reaches the client through a private environment map, so the process
  // environment stays untouched. The options are taken by value, so these changes do not reach the
  // caller's copy.
  std::shared_ptr<platform::HttpsClient> client(platform::HttpsClientOptions o = firmware_client_options()) {
    auto env = std::make_shared<platform::MapEnvironment>();
    env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
    o.environment = env;
    o.connect_timeout = test::scaled(10s);
    return firmware_http_client(o);
  }

  // The client stays in a local until block_on returns, because the coroutine is handed the object
  // and not the shared pointer. The outer star unwraps block_on's own result without a check and
  // leaves the fetch result for the test.
  expected<FirmwareManifest, FirmwareFetchError> fetch(HeadsetModel model) {
    auto c = client();
    return *rt.block_on(fetch_firmware_manifest(*c, settings, model));
  }

  // Takes a path on the server with its leading slash, not a catalogue path, so neither a model
  // nor a signature is involved.
  expected<std::vector<std::uint8_t>, FirmwareFetchError> get(std::string path) {
    auto c = client();
    return *rt.block_on(http_get_firmware(*c, server.url(path)));
  }

  // Serves an image and its signature under the catalogue.
  void serve_image(const std::string& path, const std::vector<std::uint8_t>& image, std::vector<std::uint8_t> signature) {
    server.set("/tamri-firmwares/" + path, body(text_of(image)));
    server.set("/tamri-firmwares/" + path + ".sig", body(text_of(signature)));
  }

  // The path is relative to the base URL, whereas the routes set on the server carry the
  // /tamri-firmwares/ prefix.
  expected<std::vector<std::uint8_t>, FirmwareFetchError> download(HeadsetModel model, std::string path) {
    auto c = client();
    return *rt.block_on(download_branch_image(*c, settings, model, std::move(path)));
  }

  // Must stay above the server, which is built from its path; members are destroyed in reverse, so
  // the directory also outlives the server.
  test::ScratchDir dir;
  test::TestHttpsServer server{dir.path()};
  runtime::Runtime rt;
  CatalogueSettings settings;
};

TEST_F(CatalogueTest, Qmx702ReadsTheTestManifestFirstAndFallsBackOnlyWhenItIsGone) {
  const std::string test_path = "/tamri-firmwares/qmx702/qmx702_firmware-manifest-debug-test.json";
  const std::string release_path = "/tamri-firmwares/qmx702/firmware-manifest.json";
  // The two manifests name different images, so the path in the result tells which one was read.
  server.set(release_path, body(manifest_json("qmx702/release.bin")));
  server.set(test_path, body(manifest_json("qmx702/test.bin")));
  auto got = fetch(HeadsetModel::Qmx702);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(got->branches.at(0).firmware_path, "qmx702/test.bin");
  EXPECT_EQ(server.hits(release_path), 0u);

  for (int code : {404, 410}) {
    server.set(test_path, status(code));
    got = fetch(HeadsetModel::Qmx702);
    ASSERT_TRUE(got) << code;
    EXPECT_EQ(got->branches.at(0).firmware_path, "qmx702/release.bin");
  }
  // The same t for both requests of one fetch.
  auto requests = server.requests();
  // The last two requests belong to the 410 round: the test manifest first, then the release one
  // it fell back to.
  const auto& release = requests.back().target;
  const auto& test = requests[requests.size() - 2].target;
  // If either target lacked the t parameter, find would give npos and substr would throw, so two
  // missing values cannot pass as equal.
  EXPECT_EQ(test.substr(test.find("?t=")), release.substr(release.find("?t=")));
  EXPECT_EQ(requests.back().user_agent, "TamriUpdater/1.5.0");

  // Taken after the fallbacks above. A server error or unreadable JSON in the test manifest must
  // be reported as it is, without another request for the release manifest.
  const auto release_hits = server.hits(release_path);
  server.set(test_path, status(500));
  got = fetch(HeadsetModel::Qmx702);
  ASSERT_FALSE(got);
  EXPECT_EQ(to_string(got.error()), "http status 500 Internal Server Error");
  server.set(test_path, body("{not json"));
  got = fetch(HeadsetModel::Qmx702);
  ASSERT_FALSE(got);
  // Searching backwards from position 0 makes this a prefix check; the parser's own wording after
  // it is left open.
  EXPECT_EQ(to_string(got.error()).rfind("failed to parse JSON: ", 0), 0u);
  EXPECT_EQ(server.hits(release_path), release_hits);
}

TEST_F(CatalogueTest, Qmx40NeverAsksForTheTestManifest) {
  server.set("/tamri-firmwares/qmx40/firmware-manifest.json", body(manifest_json("qmx40/a.bin")));
  auto got = fetch(HeadsetModel::Qmx40);
  ASSERT_TRUE(got);
  // The total is checked, not just the hits on one route, so a request for any other path would
  // show up too.
  ASSERT_EQ(server.requests().size(), 1u);
}

TEST(ManifestParse, FieldsArraysAndStrictness) {
  // The size field is not part of a branch. The comparison with the array form below shows that it
  // is accepted and leaves no trace.
  auto ok = parse_firmware_manifest(std::string_view(
      R"({"branches":[{"id":"a","name":"n","description_en":"e","description_fi":"f","description_de":"d","latest_version":"1","firmware_path":"qmx40/x","size":12}]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->branches.at(0).description_de, "d");
  // The same manifest by position: the outer array is the manifest, the next its list of branches,
  // the innermost the seven branch fields in order.
  auto array = parse_firmware_manifest(std::string_view(R"([[["a","n","e","f","d","1","qmx40/x"]]])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->branches.at(0), ok->branches.at(0));
  auto missing = parse_firmware_manifest(std::string_view(
      R"({"branches":[{"id":"a","name":"n","description_en":"e","description_fi":"f","description_de":"d","latest_version":"1"}]})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(to_string(missing.error()).find("missing field `firmware_path`"), std::string::npos) << to_string(missing.error());
  // Both lists are empty and agree, yet the repeated key alone is enough for a refusal.
  auto twice = parse_firmware_manifest(std::string_view(R"({"branches":[],"branches":[]})"));
  ASSERT_FALSE(twice);
  EXPECT_NE(to_string(twice.error()).find("duplicate field `branches`"), std::string::npos);
  EXPECT_FALSE(parse_firmware_manifest(std::string_view(R"({"branches":[]} x)")));
}

TEST(FirmwarePaths, TheRuleAndTheModelPrefix) {
  EXPECT_TRUE(firmware_path_for_model("qmx702/a.bin", HeadsetModel::Qmx702));
  EXPECT_FALSE(firmware_path_for_model("qmx702/a.bin", HeadsetModel::Qmx40));
  // In turn: a leading slash, a parent segment, an empty segment, a space and an empty path. The
  // URL builder must refuse them itself, so a caller that skips the path check still gets no URL.
  for (std::string_view bad : {"/qmx702/a.bin", "qmx702/../x", "qmx702//a", "qmx702/a b", ""}) {
    EXPECT_FALSE(firmware_path_allowed(bad)) << bad;
    EXPECT_FALSE(firmware_url({"https://h/tamri-firmwares/", {}}, bad)) << bad;
    EXPECT_FALSE(firmware_path_for_model(bad, HeadsetModel::Qmx702)) << bad;
  }
  EXPECT_TRUE(firmware_path_allowed("qmx702/.hidden"));
  EXPECT_TRUE(firmware_path_allowed("qmx702/dir/"));
  CatalogueSettings c{"https://h/tamri-firmwares/", {}};
  EXPECT_EQ(firmware_signature_url(c, "qmx40/a.bin"), "https://h/tamri-firmwares/qmx40/a.bin.sig");
  EXPECT_EQ(release_manifest_url(c, HeadsetModel::Qmx40, 17), "https://h/tamri-firmwares/qmx40/firmware-manifest.json?t=17");
  // Qmx40 has no test manifest, so there is no URL to return.
  EXPECT_FALSE(test_manifest_url(c, HeadsetModel::Qmx40, 1));
}

TEST_F(CatalogueTest, BodiesUpTo32MiBWithOrWithoutALength) {
  // The limit is inclusive: 33554432 bytes pass, and one more gives the 33554433 in the error
  // below.
  const std::string exact(kMaxFirmwareBody, 'x');
  server.set("/exact", body(exact));
  auto got = get("/exact");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxFirmwareBody);

  server.set("/over", body(exact + "y"));
  got = get("/over");
  ASSERT_FALSE(got);
  EXPECT_EQ(to_string(got.error()), "response too large: 33554433 bytes");

  Route chunked = body(exact + "y");
  chunked.chunk_size = 1 << 20;  // written in pieces: no Content-Length
  server.set("/over-chunked", chunked);
  got = get("/over-chunked");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FirmwareFetchError::Kind::TooLarge);
  // Without a declared length the size shows only as data arrives, so the count depends on where
  // reading stopped. Only its being past the limit is certain.
  EXPECT_GT(got.error().bytes, kMaxFirmwareBody);

  server.set("/missing", status(404));
  got = get("/missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(to_string(got.error()), "http status 404 Not Found");
}

TEST_F(CatalogueTest, RedirectsStayOnHttpsAndEndAfterThree) {
  server.set("/file", body("ok"));
  Route to_http;
  to_http.redirect_to = "http://127.0.0.1:" + std::to_string(server.port()) + "/file";
  server.set("/to-http", to_http);
  auto got = get("/to-http");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FirmwareFetchError::Kind::Http);

  for (int i = 1; i <= 4; ++i) {
    Route hop;
    // Builds the chain hop1, hop2, hop3, hop4, file. Starting at hop2 follows three redirects and
    // starting at hop1 follows four, so one chain tests both sides of the limit.
    hop.redirect_to = server.url(i == 4 ? "/file" : "/hop" + std::to_string(i + 1));
    server.set("/hop" + std::to_string(i), hop);
  }
  EXPECT_TRUE(get("/hop2"));  // three redirects
  got = get("/hop1");         // a fourth
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FirmwareFetchError::Kind::Http);
}

TEST_F(CatalogueTest, AnUntrustedCertificateIsRefused) {
  server.set("/file", body("ok"));
  auto o = firmware_client_options();
  o.environment = std::make_shared<platform::MapEnvironment>();  // no test CA
  // Built directly because the fixture's client() would put the CA file back into the environment.
  auto c = firmware_http_client(o);
  auto got = *rt.block_on(http_get_firmware(*c, server.url("/file")));
  ASSERT_FALSE(got);
  EXPECT_EQ(to_string(got.error()).rfind("http error: ", 0), 0u);
}

TEST_F(CatalogueTest, SignaturesFailClosed) {
  std::vector<std::uint8_t> image(4096);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  const auto good = test::rsa_sign(image, kKeys / "headset.key");
  // The length errors below count from 512, so a test key of another size should stop the test
  // here and not confuse the cases.
  ASSERT_EQ(good.size(), 512u);
  ASSERT_EQ(settings.public_key.size(), 550u);

  serve_image("qmx702/good.bin", image, good);
  auto got = download(HeadsetModel::Qmx702, "qmx702/good.bin");
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(*got, image);

  auto changed = image;
  // Flips one bit: byte 100 is 700 mod 256 = 188 and becomes 189. The signature keeps its proper
  // length, so the failure comes from verification and not from the length check.
  changed[100] ^= 1;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> image;
    std::optional<std::vector<std::uint8_t>> signature;  // none: no .sig file
    std::string error;
  };
  std::vector<Case> cases = {
      {"missing", image, std::nullopt, "http status 404 Not Found"},
      {"empty", image, std::vector<std::uint8_t>{}, "invalid signature encoding: expected 512-byte signature, got 0"},
      {"short", image, std::vector<std::uint8_t>(good.begin(), good.end() - 1),
       "invalid signature encoding: expected 512-byte signature, got 511"},
      {"long", image, [&] { auto s = good; s.push_back(0); return s; }(),
       "invalid signature encoding: expected 512-byte signature, got 513"},
      {"wrongkey", image, test::rsa_sign(image, kKeys / "other.key"), "signature verification failed"},
      {"changed", changed, good, "signature verification failed"},
  };
  for (const auto& c : cases) {
    const std::string path = "qmx702/" + c.name + ".bin";
    server.set("/tamri-firmwares/" + path, body(text_of(c.image)));
    // With no route set the server answers 404, and the download must fail with that instead of
    // accepting the image as unsigned.
    if (c.signature) server.set("/tamri-firmwares/" + path + ".sig", body(text_of(*c.signature)));
    got = download(HeadsetModel::Qmx702, path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(to_string(got.error()), c.error) << c.name;
  }

  settings.public_key.clear();  // a build without a key refuses every image
  // This image and signature passed at the start of the test, so the empty key is the only
  // difference.
  got = download(HeadsetModel::Qmx702, "qmx702/good.bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(to_string(got.error()).rfind("invalid public key: ", 0), 0u);

  // The key is still empty, yet the path error is expected, which fixes the order: the model
  // prefix is checked before the key.
  got = download(HeadsetModel::Qmx40, "qmx702/good.bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(to_string(got.error()), "firmware path qmx702/good.bin is not under the qmx40 model prefix");
}

TEST(Versions, CompareFindAndGreater) {
  using std::strong_ordering;
  struct Case {
    std::string_view a, b;
    strong_ordering order;
  };
  // Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as 0. A part that is
  // not a plain number, such as 3-beta, or that is too large also counts as 0, which puts
  // 1.2.3-beta below 1.2.1. Leading v's, a plus sign and surrounding Unicode spaces are ignored.
  for (const auto& c : {Case{"v1.2", "1.2.0", strong_ordering::equal}, Case{"1.10", "1.9", strong_ordering::greater},
                        Case{"1.2.3-beta", "1.2.0", strong_ordering::equal}, Case{"1.2.3-beta", "1.2.1", strong_ordering::less},
                        Case{"", "0", strong_ordering::equal}, Case{" V2 ", "2", strong_ordering::equal},
                        Case{"vV3", "3", strong_ordering::equal}, Case{"+4.1", "4.1", strong_ordering::equal},
                        Case{"1.99999999999999999999", "1.0", strong_ordering::equal},
                        Case{"\u00a02.1\u3000", "2.1", strong_ordering::equal}}) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(is_version_greater("3.3.0", "3.3.0"));
  // The question is whether the second version is above the first, so the installed version goes
  // first and the candidate second.
  EXPECT_TRUE(is_version_greater("3.3.0", "3.4"));
  EXPECT_TRUE(is_version_greater("", "0.0.1"));
}

}  // namespace
}  // namespace tamri::firmware
