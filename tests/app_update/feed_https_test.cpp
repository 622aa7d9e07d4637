// The updater against a local HTTPS feed signed by the tests' own signer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "app_update/https_transport.h"
#include "app_update/updater.h"
#include "fake_packages.h"
#include "json/json.h"
#include "platform/https_client.h"
#include "support/https_server.h"
#include "support/minisign_signer.h"
#include "support/program_bytes.h"
#include "support/scratch.h"

namespace tamri::app_update {
namespace {

class FeedHttpsTest : public ::testing::Test {
 protected:
  // The mode 0750 is set explicitly so that a test can tell whether the installed file takes over
  // the old one's permissions.
  FeedHttpsTest() {
    test::write_file(target, "old program bytes");
    ::chmod(target.c_str(), 0750);
  }

  // Builds an updater for a program at version 1.5.0, older than the 1.6.0 that publish() offers.
  // The test server's CA file is passed through a private environment, so the client accepts its
  // certificate without touching the process's own variables.
  Updater updater(std::vector<std::string> endpoints) {
    auto options = update_client_options();
    auto env = std::make_shared<platform::MapEnvironment>();
    env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
    options.environment = env;
    UpdaterBuilder builder(test::unpackaged_settings(signer.public_key_setting(), "1.5.0", target), {server.url("/x")},
                           https_update_transport(options));
    EXPECT_TRUE(builder.endpoints(std::move(endpoints)));
    return builder.build().value();
  }

  // Payload and signature are given separately, so a test can serve bytes that the signature does
  // not cover. With nullopt the signature field is left out of the document altogether.
  void publish(const std::string& served_payload, std::optional<std::string> signature) {
    json::OrderedValue doc = json::OrderedValue::object();
    doc["version"] = "1.6.0";
    doc["notes"] = "new";
    doc["url"] = server.url("/tamri-app");
    if (signature) doc["signature"] = *signature;
    server.set("/latest.json", test::route(200, json::dump(doc)));
    server.set("/tamri-app", test::route(200, served_payload, 4096));
  }

  // Each piece's length and the announced total, when `pieces` is given.
  expected<void, std::string> check_and_install(
      std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>* pieces = nullptr) {
    // Runs the whole path with a new updater: check, then download and install. A failed check and
    // a check that finds nothing both come back as errors, so success means that an update was
    // installed.
    auto u = updater({server.url("/latest.json")});
    auto found = u.check();
    if (!found) return unexpected(found.error());
    if (!*found) return unexpected(std::string("no update"));
    return u.download_and_install(**found, [&](std::uint64_t n, std::optional<std::uint64_t> total) {
      if (pieces) pieces->emplace_back(n, total);
    }, nullptr);
  }

  // The order of these members matters: the server needs the certificate folder, and the target
  // path needs its own folder, to be constructed first.
  test::ScratchDir certs;
  test::TestHttpsServer server{certs.path()};
  test::ScratchDir folder;
  std::filesystem::path target = folder / "tamri-app";
  test::MinisignSigner signer;
  const std::string payload = test::program_bytes("1.6.0", 50'000);
};

TEST_F(FeedHttpsTest, ValidUpdateReplacesTheCopy) {
  publish(payload, signer.sign(payload));
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces;
  auto installed = check_and_install(&pieces);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(target), payload);
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The mask drops the file type bits, leaving the permissions to compare with those set in the
  // fixture.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The pieces must add up to the whole payload, while each reports the same announced total.
  std::uint64_t sum = 0;
  for (auto [n, total] : pieces) {
    sum += n;
    EXPECT_EQ(total, payload.size());
  }
  EXPECT_EQ(sum, payload.size());
  // The version in the user agent is that of the running program, not of the update on offer.
  EXPECT_EQ(server.requests().at(0).user_agent, "tamri-app/1.5.0 (linux)");
}

TEST_F(FeedHttpsTest, RefusedUpdatesLeaveTheCopyByteIdentical) {
  const std::string before = test::read_file(target);
  test::MinisignSigner::Options wrong_id;
  wrong_id.override_key_id = true;
  // Signed with the right key but labelled with another key id, which alone must be enough for a
  // refusal.
  wrong_id.key_id_override = {0, 0, 0, 0, 0, 0, 0, 1};
  test::MinisignSigner::Options bad_global;
  // The global signature covers the trusted comment, so the update is refused even though the
  // signature over the file itself is good.
  bad_global.spoil_global = true;

  // The served bytes are longer than the signed ones, so the signature no longer fits them.
  publish(payload + "tampered", signer.sign(payload));
  EXPECT_EQ(check_and_install().error(), "the signature does not match the file");
  publish(payload, signer.sign(payload, wrong_id));
  EXPECT_EQ(check_and_install().error(), "the signature was made with another key than the trusted one");
  publish(payload, signer.sign(payload, bad_global));
  EXPECT_EQ(check_and_install().error(), "the trusted comment's signature does not verify");
  // Here the release document itself is not accepted, so the failure comes from the check, before
  // any download.
  publish(payload, std::nullopt);
  EXPECT_EQ(check_and_install().error(), "Could not fetch a valid release JSON from the remote");
  publish(payload, signer.sign(payload));
  // The feed still offers the update but its file is gone, so the check succeeds and the download
  // fails.
  server.remove("/tamri-app");
  EXPECT_FALSE(check_and_install());
  EXPECT_EQ(test::read_file(target), before);

  auto options = update_client_options();
  UpdaterBuilder plain(test::unpackaged_settings(signer.public_key_setting(), "1.5.0", target), {},
                       https_update_transport(options));
  // A plain http address is refused when the endpoints are set, before an updater is built.
  EXPECT_FALSE(plain.endpoints({"http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json"}));
  EXPECT_EQ(test::read_file(target), before);
}

// The feed's server answering without a release document that reads means that none is
// published; a server error, and no server answering at all, are failures of their own,
// which name the status or the reason.
TEST_F(FeedHttpsTest, NoReleasePublishedIsToldFromAServerThatFailed) {
  const std::string no_release(kNoValidRelease);
  EXPECT_EQ(updater({server.url("/latest.json")}).check().error(), no_release);  // 404
  server.set("/latest.json", test::route(200, "not a release"));
  EXPECT_EQ(updater({server.url("/latest.json")}).check().error(), no_release);
  server.set("/latest.json", test::route(200, std::string(2 * 1024 * 1024, ' ')));  // past the document's bound
  EXPECT_EQ(updater({server.url("/latest.json")}).check().error(), no_release);
  // Unlike the 404 above, these statuses are reported as failures of the server, with the number
  // and its standard phrase.
  for (const auto& [status, text] :
       {std::pair<int, std::string_view>{503, "The update server answered with an error: 503 Service Unavailable"},
        {429, "The update server answered with an error: 429 Too Many Requests"}}) {
    server.set("/latest.json", test::route(status, "try again later"));
    EXPECT_EQ(updater({server.url("/latest.json")}).check().error(), text);
  }

  const std::string unreached = std::string(kServerUnreached) + ": ";
  // A refused connection: a port bound, but taking no connection.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The port was left at zero, so the kernel chose one in bind; it has to be read back to build
  // the address.
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json";
  auto not_connected = updater({refused}).check();
  ASSERT_FALSE(not_connected);
  EXPECT_TRUE(not_connected.error().starts_with(unreached)) << not_connected.error();
  // A server whose certificate is not trusted: the TLS handshake fails.
  UpdaterBuilder untrusting(test::unpackaged_settings(signer.public_key_setting(), "1.5.0", target),
                            {server.url("/latest.json")}, https_update_transport(update_client_options()));
  auto not_trusted = untrusting.build()->check();
  ASSERT_FALSE(not_trusted);
  EXPECT_TRUE(not_trusted.error().starts_with(unreached)) << not_trusted.error();
  // A server answering on one endpoint outweighs another that was not reached.
  server.remove("/latest.json");
  // The refused address comes first, so this also shows that the first failure is not simply the
  // one reported. The server's answer is now a 404, which means that no release is published.
  EXPECT_EQ(updater({refused, server.url("/latest.json")}).check().error(), no_release);
  ::close(socket);
}

TEST_F(FeedHttpsTest, AnOversizedContentLengthIsRefusedBeforeTheBody) {
  publish(payload, signer.sign(payload));
  auto huge = test::route(200, payload, 4096);
  // Two to the power of 40 is the 1099511627776 in the message, far above the bound of 268435456
  // bytes, which is 256 MiB. Only the announced length is changed; the body is still the 50,000
  // byte payload.
  huge.announce_length = std::uint64_t{1} << 40;  // 1 TiB
  server.set("/tamri-app", huge);
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces;
  auto refused = check_and_install(&pieces);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update announces 1099511627776 bytes, more than a program may have (268435456)");
  // No progress call was made, so the refusal came before any piece of the body was handed on.
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(test::read_file(target), "old program bytes");
  // The old program is the one entry in the folder, so no partly written file was left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
  server.release_stalls();
}

}  // namespace
}  // namespace tamri::app_update
