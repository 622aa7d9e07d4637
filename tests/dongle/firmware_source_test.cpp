// The dongle firmware sources against the test HTTPS server and a temporary bundle
// folder: manifest choice and its log lines, limits, a hanging bucket, the fallback to an
// identical bundled package, redirects to plain HTTP and untrusted certificates.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "dongle/firmware_source.h"
#include "runtime/runtime.h"
#include "support/capture_sink.h"
#include "support/https_server.h"
#include "support/rsa_signer.h"
#include "support/scratch.h"
#include "support/time_scale.h"

namespace tamri::dongle {
namespace {

using namespace std::chrono_literals;

// One 4096-bit key, built on first use and kept for the whole run, because RSA keys of that size
// are slow to make. sources() hands out its public half, so what is signed here verifies unless a
// test breaks the match on purpose.
test::RsaSigner& signer() {
  static test::RsaSigner key(4096);
  return key;
}

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

const std::string kPath = "zorpel-dongle/fw/1.5/dongle.bin";
const std::string kImage = "dongle firmware image bytes";

// The hash and size are computed from kImage (27 bytes), so the manifest fits what serve_package()
// and write_bundle() put out. The version does not alter the path: a 1.6.0 manifest still points
// into the 1.5 folder unless another path is passed.
std::string manifest_text(const std::string& version, const std::string& path = kPath, bool upper_sha = false) {
  std::string sha = firmware::sha256_hex(as_bytes(kImage));
  if (upper_sha)
    for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A raw literal ends at a bracket followed by a quote, so the quote just before that bracket is
  // JSON and opens the value; the next literal begins with the quote that closes it. The size goes
  // in unquoted, as a number.
  return R"({"schema":1,"model":"zorpel-dongle","releases":[{"version":")" + version +
         R"(","build_id":"b","channel":"production","packages":[{"from":["1.4"],"trust_anchor":"adk_reference","path":")" +
         path + R"(","sha256":")" + sha + R"(","size":)" + std::to_string(kImage.size()) + "}]}]}";
}

class FirmwareSourceTest : public ::testing::Test {
 protected:
  FirmwareSourceTest() : server(certs.path()) {}

  // The bad signature is a real one, made with the right key over the text plus a space. It is
  // well formed but belongs to other bytes, which tests rejection rather than a missing signature.
  void serve_manifest(const std::string& text, bool good_signature = true) {
    const auto signature = signer().sign(good_signature ? text : text + " ");
    server.set("/tamri-firmwares/zorpel-dongle/firmware-manifest.json", test::route(200, text));
    server.set("/tamri-firmwares/zorpel-dongle/firmware-manifest.json.sig", test::route(200, as_text(signature)));
  }
  void serve_package() {
    server.set("/tamri-firmwares/" + kPath, test::route(200, kImage));
    server.set("/tamri-firmwares/" + kPath + ".sig", test::route(200, as_text(signer().sign(kImage))));
  }
  // Replaces the manifest pair, but package files from an earlier call under another path stay in
  // the folder. The path must be the one named in the manifest, or the bundle lists a package it
  // does not hold.
  void write_bundle(const std::string& manifest, bool package = true, const std::string& path = kPath) {
    auto folder = bundle_dir.path();
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // before anything loads it. Binary mode keeps the bytes exactly as signed.
    std::ofstream(folder / "firmware-manifest.json", std::ios::binary) << manifest;
    std::ofstream(folder / "firmware-manifest.json.sig", std::ios::binary) << as_text(signer().sign(manifest));
    if (!package) return;
    std::filesystem::create_directories((folder / path).parent_path());
    std::ofstream(folder / path, std::ios::binary) << kImage;
    std::ofstream(folder / (path + ".sig"), std::ios::binary) << as_text(signer().sign(kImage));
  }

  // Generous limits, scaled as every test deadline is, so a slow (sanitizer) build on a
  // busy machine never times out where no stall is served; the stalled-manifest case
  // passes its own short limit.
  FirmwareSources sources(bool trusted = true, std::chrono::milliseconds manifest_limit = test::scaled(10000ms)) {
    // The test certificate authority is passed through a private environment map. Without the
    // variable the client has no reason to accept the server's certificate, which is how
    // TransportRefusals gets its first refusal.
    auto env = std::make_shared<platform::MapEnvironment>();
    if (trusted) env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
    BucketTimes times;
    times.small_file = test::scaled(10000ms);
    times.image = test::scaled(10000ms);
    auto bucket = build_firmware_http_client("1.2.3", server.origin() + "/tamri-firmwares/", times, env);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and need a void
    // function. That is why the bucket below may become null.
    EXPECT_TRUE(bucket);
    FirmwareSources s;
    s.public_key = *FirmwarePublicKey::from_der(signer().public_der());
    s.bucket = bucket ? *bucket : nullptr;
    s.bundle = std::make_shared<ResourceBundle>(bundle_dir.path());
    s.manifest_limit = manifest_limit;
    return s;
  }

  // Flattens the nested result to one string: a failed task gives "no outcome", no usable manifest
  // gives "none", and a choice gives source and version, such as "bucket 1.5.0".
  std::string load(const FirmwareSources& s) {
    auto r = rt.block_on(load_dongle_manifest(s));
    EXPECT_TRUE(r) << "the task died";
    if (!r) return "no outcome";
    if (!*r) return "none";
    return std::string(firmware::to_string((*r)->source)) + " " + (*r)->manifest.releases.at(0).version;
  }

  // Success returns the version followed by the image bytes, so one comparison checks both; a
  // refusal returns its error code, such as "image_unavailable".
  std::string fetch(const FirmwareSources& s, const DongleUpdatePlan& plan) {
    auto r = rt.block_on(fetch_dongle_image(s, plan));
    EXPECT_TRUE(r) << "the task died";
    if (!r) return "no outcome";
    if (!*r) return (*r).error();
    return (*r)->version + " " + as_text(*(*r)->bytes);
  }

  // Parses the text without checking a signature and takes the first package of the first release.
  // The manifest must parse, as the result is dereferenced unchecked.
  DongleUpdatePlan plan(const std::string& manifest, FirmwareSourceKind source) {
    auto m = firmware::parse_dongle_manifest(as_bytes(manifest));
    return {m->releases[0], m->releases[0].packages[0], source};
  }

  // Looks only at records from mark onwards, so a test with several steps must move mark before a
  // step whose first warning it reads; otherwise warnings()[0] may be an older line.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    const auto records = logs.records();
    for (std::size_t i = mark; i < records.size(); ++i)
      if (records[i].target == "tamri_app_lib::dongle::firmware_source" && records[i].level >= logging::Level::Warn)
        out.push_back(records[i].line());
    return out;
  }

  // The order matters: server is constructed from certs.path(), so certs must come first. Members
  // are destroyed in reverse, so the runtime goes before the server, the log capture and the
  // folders its tasks may use.
  test::ScratchDir certs;
  test::ScratchDir bundle_dir;
  test::TestHttpsServer server;
  test::ScopedCapture logs;
  std::size_t mark = 0;  // warnings() looks at the records from here on
  runtime::Runtime rt;
};

TEST_F(FirmwareSourceTest, ManifestChoice) {
  serve_manifest(manifest_text("1.5.0"));
  write_bundle(manifest_text("1.5.0"));
  EXPECT_EQ(load(sources()), "bucket 1.5.0");  // equal: the bucket's
  const auto& requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].user_agent, "TamriZorpelDongle/1.2.3");
  EXPECT_NE(requests[0].target.find("firmware-manifest.json?t="), std::string::npos);
  // The first two requests must end in the same ?t= query. The check above has to find it first,
  // since substr throws when given npos.
  EXPECT_EQ(requests[0].target.substr(requests[0].target.find("?t=")),
            requests[1].target.substr(requests[1].target.find("?t=")));

  write_bundle(manifest_text("1.6.0"));
  EXPECT_EQ(load(sources()), "bundled 1.6.0");

  serve_manifest(manifest_text("1.5.0"), false);
  // The bundled 1.6.0 already won in the previous step, so this result alone would not show that
  // the bucket's manifest was rejected; the warning below does.
  EXPECT_EQ(load(sources()), "bundled 1.6.0");
  EXPECT_EQ(warnings().back(), "bucket manifest rejected error=signature verification failed");
}

TEST_F(FirmwareSourceTest, ManifestFailures) {
  // Too large, not found, hanging: each is "not available"; nothing in the bundle either.
  server.set("/tamri-firmwares/zorpel-dongle/firmware-manifest.json", test::route(200, std::string(1'048'577, ' ')));
  // The body served is 1,048,577 spaces, one byte over the limit named in the warning.
  EXPECT_EQ(load(sources()), "none");
  ASSERT_FALSE(warnings().empty());
  EXPECT_NE(warnings()[0].find("larger than 1048576 bytes"), std::string::npos) << warnings()[0];

  mark = logs.records().size();
  server.remove("/tamri-firmwares/zorpel-dongle/firmware-manifest.json");
  EXPECT_EQ(load(sources()), "none");
  EXPECT_NE(warnings()[0].find("HTTP 404 Not Found"), std::string::npos) << warnings()[0];

  mark = logs.records().size();
  test::Route stall = test::route(200, std::string(100, ' '));
  stall.stall_after = 10;
  server.set("/tamri-firmwares/zorpel-dongle/firmware-manifest.json", stall);
  write_bundle(manifest_text("1.5.0"));
  // Shorter than the 10 s client limits in sources(), which are scaled the same way, so the
  // manifest limit runs out first and the warning names it. The expected text cuts to whole
  // seconds: 2500 ms would read "2 s".
  const auto limit = test::scaled(1000ms);  // runs out
  EXPECT_EQ(load(sources(true, limit)), "bundled 1.5.0");
  EXPECT_EQ(warnings()[0], "bucket manifest not available error=manifest fetch timed out after " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
  server.release_stalls();

  mark = logs.records().size();
  serve_manifest(manifest_text("1.5.0"), false);
  // Adds a space after signing, the mirror of the bucket's bad signature. Trailing space leaves
  // the JSON valid, so the signature is the one thing wrong with the bundled manifest.
  std::ofstream(bundle_dir.path() / "firmware-manifest.json", std::ios::app) << " ";
  EXPECT_EQ(load(sources()), "none");
  EXPECT_EQ(warnings(), (std::vector<std::string>{"bucket manifest rejected error=signature verification failed",
                                                  "bundled manifest rejected error=signature verification failed"}));

  mark = logs.records().size();
  auto no_key = sources();
  no_key.public_key.reset();
  // An unchanged request count shows that the missing key is noticed before the bucket is asked.
  const auto hits = server.requests().size();
  EXPECT_EQ(load(no_key), "none");
  EXPECT_EQ(server.requests().size(), hits);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"firmware public key not configured: no firmware can be verified"}));
}

TEST_F(FirmwareSourceTest, StatusAndDeclaredLengthAreJudgedBeforeTheBody) {
  // Every body below is held back by the server: an answer judged from its head alone
  // comes back at once, one that waits for the body would run into the time-out.
  platform::HttpsClientOptions o;
  auto env = std::make_shared<platform::MapEnvironment>();
  env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
  o.environment = env;
  o.total_timeout = test::scaled(10000ms);
  auto client = platform::HttpsClient::create(o);
  ASSERT_TRUE(client) << client.error();
  struct Case {
    int status;
    std::size_t body;
    std::string expected;  // after "<url>: "
  };
  // The 404 body is also over the 1000-byte limit, which shows that the status is judged before
  // the length. The 200 case is one byte over; the /exact route below has exactly 1000 and must
  // pass.
  for (const auto& c : {Case{404, 5000, "HTTP 404 Not Found"}, Case{500, 10, "HTTP 500 Internal Server Error"},
                        Case{200, 1001, "larger than 1000 bytes"}}) {
    test::Route held = test::route(200, std::string(c.body, 'x'));
    held.status = c.status;
    held.stall_after = 0;
    server.set("/held", held);
    auto got = rt.block_on(http_get_bytes(*client, server.url("/held"), 1000));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got) << c.expected;
    EXPECT_EQ((*got).error(), server.url("/held") + ": " + c.expected);
  }
  server.release_stalls();
  server.set("/exact", test::route(200, std::string(1000, 'x')));
  auto exact = rt.block_on(http_get_bytes(*client, server.url("/exact"), 1000));
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->size(), 1000u);
}

TEST_F(FirmwareSourceTest, TransportRefusals) {
  serve_manifest(manifest_text("1.5.0"));
  EXPECT_EQ(load(sources(false)), "none");  // the server's certificate is not trusted
  // The certificate step may have logged the same kind of warning, so mark moves on to keep it
  // from satisfying the check below.
  mark = logs.records().size();
  test::Route redirect;
  redirect.redirect_to = "http://127.0.0.1:1/tamri-firmwares/zorpel-dongle/firmware-manifest.json";
  server.set("/tamri-firmwares/zorpel-dongle/firmware-manifest.json", redirect);
  EXPECT_EQ(load(sources()), "none");
  EXPECT_NE(warnings()[0].find("bucket manifest not available"), std::string::npos);
}

TEST_F(FirmwareSourceTest, Images) {
  const auto text = manifest_text("1.5.0");
  serve_package();
  // The bundle is still empty here, so these bytes can come from the bucket alone. Later steps
  // build on the routes and files left by earlier ones.
  EXPECT_EQ(fetch(sources(), plan(text, FirmwareSourceKind::Bucket)), "1.5.0 " + kImage);

  // A failed download falls back to an identical bundled package (sha256 in other case).
  server.remove("/tamri-firmwares/" + kPath);
  write_bundle(manifest_text("1.5.0", kPath, true));
  EXPECT_EQ(fetch(sources(), plan(text, FirmwareSourceKind::Bucket)), "1.5.0 " + kImage);

  // The same version under another path is no twin.
  write_bundle(manifest_text("1.5.0", "zorpel-dongle/other.bin"), true, "zorpel-dongle/other.bin");
  mark = logs.records().size();
  // The files from the previous step still lie under kPath, but the bundled manifest now names
  // other.bin. The fallback goes by that manifest, not by what is in the folder.
  EXPECT_EQ(fetch(sources(), plan(text, FirmwareSourceKind::Bucket)), "image_unavailable");
  EXPECT_EQ(warnings().back(), "no identical bundled package to fall back to path=" + kPath);

  // A body longer than the manifest's size stops at the limit.
  server.set("/tamri-firmwares/" + kPath, test::route(200, kImage + "extra"));
  mark = logs.records().size();
  // The body is 32 bytes against the 27 in the plan. The bundled manifest still names other.bin,
  // so there is no fallback to hide the failure.
  EXPECT_EQ(fetch(sources(), plan(text, FirmwareSourceKind::Bucket)), "image_unavailable");
  EXPECT_NE(warnings()[0].find("larger than " + std::to_string(kImage.size()) + " bytes"), std::string::npos);

  // A bundled plan with its signature missing: no network request at all.
  const auto hits = server.requests().size();
  std::filesystem::remove(bundle_dir.path() / "zorpel-dongle/other.bin.sig");
  EXPECT_EQ(fetch(sources(), plan(manifest_text("1.5.0", "zorpel-dongle/other.bin"), FirmwareSourceKind::Bundled)),
            "image_unavailable");
  EXPECT_EQ(server.requests().size(), hits);

  // A bad image is refused; without the key nothing is read.
  serve_package();
  // Same length as the real image, so the size limit lets it through and the refusal has to come
  // from verification.
  server.set("/tamri-firmwares/" + kPath, test::route(200, std::string(kImage.size(), 'x')));
  EXPECT_EQ(fetch(sources(), plan(text, FirmwareSourceKind::Bucket)), "image_verification_failed");
  auto no_key = sources();
  no_key.public_key.reset();
  EXPECT_EQ(fetch(no_key, plan(text, FirmwareSourceKind::Bucket)), "image_verification_failed");

  // An offline bucket goes straight to the bundle.
  auto offline = sources();
  offline.bucket = std::make_shared<OfflineBucket>("HTTP client: boom");
  // Names kPath in the bundled manifest again, which the fallback needs. The server still holds
  // the bad image, so a good result proves that the bytes came from the bundle.
  write_bundle(manifest_text("1.5.0"));
  EXPECT_EQ(fetch(offline, plan(text, FirmwareSourceKind::Bucket)), "1.5.0 " + kImage);
}

}  // namespace
}  // namespace tamri::dongle
