// The self-updater: release documents, the check against the program's version, and
// installs that replace the executable only when the download verifies.
#include "app_update/updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

#include "fake_feed.h"
#include "fake_packages.h"
#include "json/json.h"
#include "support/minisign_signer.h"
#include "support/program_bytes.h"
#include "support/scratch.h"
#include "support/unprivileged.h"

namespace tamri::app_update {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr std::string_view kFeed = "https://storage.example/tamri-desktop-app-linux/latest.json";
constexpr std::string_view kPayloadUrl = "https://storage.example/tamri-app-1.6.0";

std::string release_json(std::string_view version, std::string_view url, std::optional<std::string> signature,
                         std::optional<std::string> notes = std::nullopt) {
  json::OrderedValue doc = json::OrderedValue::object();
  doc["version"] = std::string(version);
  if (notes) doc["notes"] = *notes;
  doc["url"] = std::string(url);
  if (signature) doc["signature"] = *signature;
  return json::dump(doc);
}

TEST(ReleaseDocument, Reading) {
  auto good = parse_release(release_json("1.6.0", kPayloadUrl, "sig", "Fixes"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->version, "1.6.0");
  EXPECT_EQ(good->notes, "Fixes");
  EXPECT_FALSE(parse_release(release_json("1.6", kPayloadUrl, "sig")));
  EXPECT_FALSE(parse_release(release_json("1.6.0", "http://storage.example/tamri-app", "sig")));
  EXPECT_FALSE(parse_release(release_json("1.6.0", kPayloadUrl, std::nullopt)));
  EXPECT_FALSE(parse_release("[\"1.6.0\", \"https://a/b\", \"s\"]"));
  EXPECT_FALSE(parse_release(R"({"version":"1.6.0","version":"1.7.0","url":"https://a/b","signature":"s"})"));
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    // A copy of an executable, as an installed program would be.
    write_file(target, "#!/bin/sh\necho old program\n");
    ::chmod(target.c_str(), 0755);
  }

  UpdaterSettings settings(std::string pubkey) const {
    UpdaterSettings out{std::move(pubkey), "1.5.0", target};
    out.unnamed_download = unnamed_download;
    out.packages = packages;
    return out;
  }
  UpdaterBuilder builder(std::string pubkey) {
    return UpdaterBuilder(settings(std::move(pubkey)), {std::string(kFeed)}, feed);
  }
  Updater updater() { return builder(signer.public_key_setting()).build().value(); }

  void publish(std::string_view version, const std::string& payload, const std::string& signature) {
    feed->serve(std::string(kFeed), release_json(version, kPayloadUrl, signature));
    feed->serve(std::string(kPayloadUrl), payload);
  }

  // The check's release, installed; the error text otherwise.
  expected<void, std::string> check_and_install() {
    auto u = updater();
    auto found = u.check();
    if (!found) return unexpected(found.error());
    if (!*found) return unexpected(std::string("no update"));
    return u.download_and_install(**found, nullptr, nullptr);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch.path()))
      if (e.path() != target) out.push_back(e.path().filename().string());
    return out;
  }

  test::ScratchDir scratch;
  fs::path target = scratch / "tamri-app";
  std::shared_ptr<test::FakeFeed> feed = std::make_shared<test::FakeFeed>();
  // The system's record of installed files: none of the scratch folder's, unless a test
  // says otherwise.
  std::shared_ptr<test::FakePackageFiles> packages = std::make_shared<test::FakePackageFiles>();
  test::MinisignSigner signer;
  const std::string payload = test::program_bytes("1.6.0", 5000);
  bool unnamed_download = true;
};

TEST_F(UpdaterTest, CheckComparesVersions) {
  publish("1.6.0", payload, signer.sign(payload));
  auto found = updater().check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "1.6.0");
  for (std::string_view same_or_older : {"1.5.0", "1.4.9", "1.5.0-rc.1", "1.5.0+build"}) {
    publish(same_or_older, payload, signer.sign(payload));
    auto none = updater().check();
    ASSERT_TRUE(none) << same_or_older;
    EXPECT_FALSE(*none) << same_or_older;
  }
}

// Any endpoint with a release document that reads decides, whatever the ones before it
// answered.
TEST_F(UpdaterTest, CheckFallsThroughToTheNextEndpoint) {
  const std::string second = "https://mirror.example/latest.json";
  auto b = builder(signer.public_key_setting());
  ASSERT_TRUE(b.endpoints({std::string(kFeed), second}));
  feed->serve(second, release_json("2.0.0", kPayloadUrl, "sig"));
  for (const auto& [body, status] : {std::pair<std::string, long>{"not json", 200}, {"Service Unavailable", 503},
                                     {"Not Found", 404}}) {
    feed->serve(std::string(kFeed), body, status);
    auto found = b.build()->check();
    ASSERT_TRUE(found && *found) << status;
    EXPECT_EQ((*found)->version, "2.0.0") << status;
  }
}

// Without a release document that reads: a feed that answers without one has none
// published; a server error (or a request to ask less often) on any endpoint, or no
// server reached at all, tells nothing about releases and fails with a text of its own,
// naming the first server error's status or the first endpoint's reason. (The fake feed
// reaches no server at an address it serves nothing at.)
TEST_F(UpdaterTest, CheckTellsNoReleasePublishedFromAServerThatFailed) {
  const std::string mirror = "https://mirror.example/latest.json";
  const std::string unreached = fmt::format("Could not reach the update server: Could not connect to {}", kFeed);
  const std::string no_release(kNoValidRelease);
  const auto server_error = [](std::string_view status) {
    return fmt::format("The update server answered with an error: {}", status);
  };
  constexpr long kUnreached = 0;  // the feed or mirror not reached
  constexpr long kUnasked = -1;   // the mirror not configured
  const struct {
    long feed_status;
    long mirror_status;
    std::string error;
  } cases[] = {
      {404, kUnasked, no_release},
      {403, kUnasked, no_release},
      {200, kUnasked, no_release},  // a document that does not read
      {503, kUnasked, server_error("503 Service Unavailable")},
      {500, kUnasked, server_error("500 Internal Server Error")},
      {502, kUnasked, server_error("502 Bad Gateway")},
      {429, kUnasked, server_error("429 Too Many Requests")},
      {kUnreached, kUnasked, unreached},
      {kUnreached, 404, no_release},
      {404, kUnreached, no_release},
      {kUnreached, kUnreached, unreached},
      {404, 503, server_error("503 Service Unavailable")},
      {503, 404, server_error("503 Service Unavailable")},
      {502, 503, server_error("502 Bad Gateway")},
      {kUnreached, 503, server_error("503 Service Unavailable")},
      {503, kUnreached, server_error("503 Service Unavailable")},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("feed {}, mirror {}", c.feed_status, c.mirror_status);
    feed->resources.clear();
    if (c.feed_status != kUnreached) feed->serve(std::string(kFeed), "not a release", c.feed_status);
    if (c.mirror_status > 0) feed->serve(mirror, "not a release", c.mirror_status);
    auto b = builder(signer.public_key_setting());
    if (c.mirror_status != kUnasked) ASSERT_TRUE(b.endpoints({std::string(kFeed), mirror}));
    auto checked = b.build()->check();
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error(), c.error) << name;
  }
}

TEST_F(UpdaterTest, BuilderRefusesInsecureOrNoEndpoints) {
  auto b = builder(signer.public_key_setting());
  EXPECT_FALSE(b.endpoints({"https://a.example/x.json", "http://b.example/y.json"}));
  EXPECT_TRUE(b.build());  // the refused list was not taken
  ASSERT_TRUE(b.endpoints({}));
  EXPECT_FALSE(b.build());
}

TEST_F(UpdaterTest, ValidUpdateReplacesTheExecutable) {
  publish("1.6.0", payload, signer.sign(payload));
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces;
  bool finished = false;
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found && *found);
  auto installed = u.download_and_install(
      **found, [&](std::uint64_t n, std::optional<std::uint64_t> total) { pieces.emplace_back(n, total); },
      [&] { finished = true; });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target), payload);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(finished);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front().second, payload.size());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterTest, FailuresLeaveTheExecutableByteIdentical) {
  const std::string before = read_file(target);
  test::MinisignSigner::Options wrong_id;
  wrong_id.override_key_id = true;
  wrong_id.key_id_override = {9, 9, 9, 9, 9, 9, 9, 9};
  test::MinisignSigner::Options bad_global;
  bad_global.spoil_global = true;

  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"tampered payload", [&] { publish("1.6.0", payload + "!", signer.sign(payload)); }},
      {"wrong key id", [&] { publish("1.6.0", payload, signer.sign(payload, wrong_id)); }},
      {"bad global signature", [&] { publish("1.6.0", payload, signer.sign(payload, bad_global)); }},
      {"http payload address",
       [&] {
         feed->serve(std::string(kFeed), release_json("1.6.0", "http://storage.example/p", signer.sign(payload)));
       }},
      {"no signature",
       [&] { feed->serve(std::string(kFeed), release_json("1.6.0", kPayloadUrl, std::nullopt)); }},
      {"payload missing", [&] { feed->serve(std::string(kFeed), release_json("1.6.0", "https://gone/x", signer.sign(payload))); }},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_FALSE(check_and_install()) << c.name;
    EXPECT_EQ(read_file(target), before) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(UpdaterTest, BuildWithoutKeyRefusesInstalls) {
  publish("1.6.0", payload, signer.sign(payload));
  auto u = builder("").build().value();
  auto found = u.check();
  ASSERT_TRUE(found && *found);
  auto refused = u.download_and_install(**found, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "this build holds no update key; updates are refused");
  EXPECT_EQ(feed->requests.size(), 1u);  // nothing downloaded
}

TEST_F(UpdaterTest, UnwritableFolderLeavesTheProgram) {
  publish("1.6.0", payload, signer.sign(payload));
  // A target whose folder does not exist stands in for one that cannot be written
  // (the tests may run as root, who can write anywhere).
  auto gone = settings(signer.public_key_setting());
  gone.target = scratch / "gone" / "tamri-app";
  auto u = UpdaterBuilder(gone, {std::string(kFeed)}, feed)
               .build()
               .value();
  auto found = u.check();
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE(u.download_and_install(**found, nullptr, nullptr));
}

TEST_F(UpdaterTest, AProgramThisUserCannotReplaceIsRefusedBeforeAnyDownload) {
  publish("1.6.0", payload, signer.sign(payload));
  const auto release = updater().check().value().value();
  const std::size_t asked = feed->requests.size();
  // The program as a system install has it: in a folder, or as a file, that the user
  // may not write; or reached through a link from a folder the user may write.
  test::open_to_all(scratch.path());
  const fs::path system = scratch / "system", mine = scratch / "mine";
  fs::create_directories(system);
  fs::create_directories(mine);
  test::open_to_all(mine);
  write_file(system / "tamri-app", "old program");
  write_file(mine / "tamri-app", "old program");
  fs::create_symlink(system / "tamri-app", mine / "linked");
  struct Case {
    fs::path target;
    fs::perms folder, file;
    std::string refusal;
  };
  const std::string why = "): a program installed for the whole system is updated by its package manager";
  const Case cases[] = {
      {system / "tamri-app", fs::perms(0555), fs::perms(0755),
       (system / "tamri-app").string() + " cannot be replaced by this user (its folder " + system.string() +
           " is not writable: Permission denied" + why},
      {mine / "tamri-app", fs::perms(0777), fs::perms(0555),
       (mine / "tamri-app").string() +
           " cannot be replaced by this user (the file is not writable: Permission denied" + why},
      {mine / "linked", fs::perms(0555), fs::perms(0777),
       (system / "tamri-app").string() + " cannot be replaced by this user (its folder " + system.string() +
           " is not writable: Permission denied" + why},
  };
  const auto count = [](const fs::path& folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  };
  for (const auto& c : cases) {
    for (const fs::path& p : {system, mine, system / "tamri-app", mine / "tamri-app"}) fs::permissions(p, fs::perms::all);
    const fs::path real = fs::canonical(c.target);
    fs::permissions(real.parent_path(), c.folder);
    fs::permissions(real, c.file);
    auto refused = test::as_unprivileged([&] {
      auto s = settings(signer.public_key_setting());
      s.target = c.target;
      return UpdaterBuilder(s, {std::string(kFeed)}, feed).installer().download_and_install(release, nullptr, nullptr);
    });
    ASSERT_FALSE(refused) << c.target;
    EXPECT_EQ(refused.error(), c.refusal);
    EXPECT_EQ(feed->requests.size(), asked) << "nothing is downloaded for " << c.target;
    EXPECT_EQ(read_file(c.target), "old program");
    EXPECT_EQ(count(system), 1) << c.target;
    EXPECT_EQ(count(mine), 2) << c.target;
  }
  fs::permissions(system, fs::perms::all);
  // The user's own program, in the user's own folder, may be replaced.
  fs::permissions(mine / "tamri-app", fs::perms::all);
  EXPECT_TRUE(test::as_unprivileged([&] { return replaceable_by_user(mine / "tamri-app", *packages); }));
}

TEST_F(UpdaterTest, AProgramAPackageInstalledIsNeverReplacedWhoeverRunsIt) {
  publish("1.6.0", payload, signer.sign(payload));
  const auto release = updater().check().value().value();
  const std::size_t asked = feed->requests.size();
  // The folder and the program are anyone's to replace, root's and this user's alike;
  // the package's record alone refuses. Reached through a link, the real file is asked.
  test::open_to_all(scratch.path());
  fs::permissions(target, fs::perms::all);
  const fs::path real = fs::canonical(target), linked = scratch / "linked";
  fs::create_symlink(target, linked);
  packages->own(real, "tamri-app");
  const std::string refusal = real.string() +
                              " cannot be replaced by this user (the package tamri-app installed it): a program "
                              "installed for the whole system is updated by its package manager";
  for (const fs::path& via : {target, linked}) {
    for (const bool unprivileged : {false, true}) {
      const auto install = [&] {
        auto s = settings(signer.public_key_setting());
        s.target = via;
        return UpdaterBuilder(s, {std::string(kFeed)}, feed)
            .installer()
            .download_and_install(release, nullptr, nullptr);
      };
      const auto refused = unprivileged ? test::as_unprivileged(install) : install();
      ASSERT_FALSE(refused) << via << (unprivileged ? " as another user" : "");
      EXPECT_EQ(refused.error(), refusal);
    }
  }
  EXPECT_EQ(packages->asked(), std::vector<fs::path>(4, real));
  EXPECT_EQ(feed->requests.size(), asked) << "nothing is downloaded";
  EXPECT_EQ(read_file(target), "#!/bin/sh\necho old program\n");
  // The same file that no package installed is replaced.
  packages->forget();
  ASSERT_TRUE(check_and_install());
  EXPECT_EQ(read_file(target), payload);
}

TEST(SystemFolder, TheSystemsProgramFoldersAndNoOthers) {
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"/usr/bin/tamri-app", "/usr"},
      {"/usr/local/bin/tamri-app", "/usr"},
      {"/usr/lib/tamri-app/tamri-app", "/usr"},
      {"/opt/tamri/bin/tamri-app", "/opt"},
      {"/bin/tamri-app", "/bin"},
      {"/sbin/tamri-app", "/sbin"},
      {"/home/ann/.local/bin/tamri-app", std::nullopt},
      {"/usrlocal/bin/tamri-app", std::nullopt},
      {"/optional/tamri-app", std::nullopt},
      {"/tmp/usr/bin/tamri-app", std::nullopt},
      {"/tamri-app", std::nullopt},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(system_folder(path), folder) << path;
}

TEST(SystemFolder, AProgramThereIsNotReplacedEvenByRoot) {
  // A program the system has under /usr, whatever installed it; nothing is written to it:
  // only the refusal is asked for.
  const fs::path program = "/usr/bin/env";
  if (!fs::is_regular_file(program) || fs::canonical(program) != program) GTEST_SKIP() << "no " << program;
  const test::FakePackageFiles none;
  const std::string why = "): a program installed for the whole system is updated by its package manager";
  const std::string refusal = program.string() + " cannot be replaced by this user (";
  const std::string unwritable = refusal + "its folder /usr/bin is not writable: Permission denied" + why;
  const auto refused = replaceable_by_user(program, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ::geteuid() == 0 ? refusal + "it lies in the system folder /usr" + why : unwritable);
  const auto other = test::as_unprivileged([&] { return replaceable_by_user(program, none); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), unwritable);
}

TEST(DpkgPackageFiles, NamesThePackageThatInstalledAFile) {
  if (!fs::exists("/var/lib/dpkg/status") || !fs::is_regular_file("/usr/bin/dpkg-query")) GTEST_SKIP() << "no dpkg";
  const auto dpkg = dpkg_package_files();
  EXPECT_EQ(dpkg->owner("/usr/bin/dpkg"), "dpkg");
  // A merged /usr: dpkg holds /bin/ls, where the file's real path is /usr/bin/ls.
  if (fs::is_symlink("/bin") && fs::canonical("/bin/ls") == "/usr/bin/ls") {
    EXPECT_EQ(dpkg->owner("/usr/bin/ls"), "coreutils");
  }
  // A path is no pattern: these would match /usr/bin/dpkg as patterns.
  for (const char* name : {"/usr/bin/dpk?", "/usr/bin/dpkg*", "/usr/bin/dpk[g]"})
    EXPECT_EQ(dpkg->owner(name), std::nullopt) << name;
  test::ScratchDir scratch;
  write_file(scratch / "tamri-app", "program");
  EXPECT_EQ(dpkg->owner(fs::canonical(scratch / "tamri-app")), std::nullopt);
}

TEST_F(UpdaterTest, DownloadKeptUntilInstalledAndRemovedWhenDropped) {
  publish("1.6.0", payload, signer.sign(payload));
  auto u = updater();
  auto release = u.check().value().value();
  {
    // A verified download waits as a file without a name.
    auto dropped = u.download(release, nullptr, nullptr);
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(leftovers().empty());
  }
  EXPECT_TRUE(leftovers().empty());
  auto kept = u.download(release, nullptr, nullptr);
  ASSERT_TRUE(kept);
  EXPECT_NE(read_file(target), payload);
  ASSERT_TRUE(std::move(*kept).install());
  EXPECT_EQ(read_file(target), payload);
}

// A release offered as `version`, whose file is `bytes` signed with the right key.
Release signed_release(test::MinisignSigner& signer, std::string_view version, const std::string& bytes) {
  return Release{std::string(version), std::nullopt, std::string(kPayloadUrl), signer.sign(bytes)};
}

TEST_F(UpdaterTest, OnlyANewerProgramForThisMachineMarkedAsOfferedIsInstalled) {
  // The ELF header with one field changed.
  auto with_header_byte = [](std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  const std::string good = test::program_bytes("1.6.0");
  const char other_machine = good[18] == 0x3E ? 0x28 : 0x3E;  // x86-64 or ARM
  struct Case {
    std::string name;
    std::string offered;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a signed older build offered as a newer version", "9.9.9", test::program_bytes("1.2.0"),
       "the update's version marker 1.2.0 differs from the offered version 9.9.9"},
      {"a marker that differs from the offered version", "1.6.0", test::program_bytes("1.6.1"),
       "the update's version marker 1.6.1 differs from the offered version 1.6.0"},
      {"an older build offered as itself", "1.4.0", test::program_bytes("1.4.0"),
       "the update's version 1.4.0 is not newer than the running version 1.5.0"},
      {"the running version", "1.5.0", test::program_bytes("1.5.0"),
       "the update's version 1.5.0 is not newer than the running version 1.5.0"},
      {"no marker", "1.6.0", test::program_bytes(""), "the update carries no version marker"},
      {"markers of two versions", "1.6.0", test::program_bytes("1.6.0") + test::version_marker("1.7.0"),
       "the update carries markers of more than one version"},
      {"a marker without its end", "1.6.0", good.substr(0, good.find("1.6.0") + 5) , "the update carries no version marker"},
      {"a script", "1.6.0", "#!/bin/sh\necho new program\n" + test::version_marker("1.6.0"),
       "the update is not a program for this machine"},
      {"a program for another machine", "1.6.0", with_header_byte(good, 18, other_machine),
       "the update is not a program for this machine"},
      {"a program of the other word size", "1.6.0", with_header_byte(good, 4, good[4] == 2 ? 1 : 2),
       "the update is not a program for this machine"},
      {"a relocatable object", "1.6.0", with_header_byte(good, 16, 1), "the update is not a program for this machine"},
      {"too short for a header", "1.6.0", good.substr(0, 20), "the update is not a program for this machine"},
  };
  const std::string before = read_file(target);
  for (const auto& c : cases) {
    feed->serve(std::string(kPayloadUrl), c.bytes);
    auto refused = updater().download_and_install(signed_release(signer, c.offered, c.bytes), nullptr, nullptr);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    EXPECT_EQ(read_file(target), before) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(UpdaterTest, AMarkerHeldTwiceIsOneVersion) {
  // A build with debug information holds its marker in its data and in its debug entries.
  const std::string twice = payload + test::version_marker("1.6.0");
  feed->serve(std::string(kPayloadUrl), twice);
  auto installed = updater().download_and_install(signed_release(signer, "1.6.0", twice), nullptr, nullptr);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target), twice);
}

TEST_F(UpdaterTest, TheMarkerIsFoundWhereverTheReadsSplitIt) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{13}, std::size_t{4096}}) {
    write_file(target, "old");
    feed->piece = piece;
    feed->serve(std::string(kPayloadUrl), payload);
    auto installed = updater().download_and_install(signed_release(signer, "1.6.0", payload), nullptr, nullptr);
    ASSERT_TRUE(installed) << piece << ": " << installed.error();
    EXPECT_EQ(read_file(target), payload);
  }
}

TEST_F(UpdaterTest, AnOversizedDownloadIsRefusedBeforeItsBody) {
  const Release release = signed_release(signer, "1.6.0", payload);
  // Announced as 1 TiB: refused on the announcement, before a byte of the body.
  feed->serve(std::string(kPayloadUrl), payload);
  feed->resources[std::string(kPayloadUrl)].announced = std::uint64_t{1} << 40;
  std::uint64_t seen = 0;
  auto refused = updater().download_and_install(release, [&](std::uint64_t n, auto) { seen += n; }, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update announces 1099511627776 bytes, more than a program may have (268435456)");
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(feed->delivered, 0u);

  // Announced within the cap, or not at all, but growing past it: stopped there.
  auto small = settings(signer.public_key_setting());
  small.max_download = 2048;
  for (bool announce : {true, false}) {
    feed->serve(std::string(kPayloadUrl), payload);
    feed->resources[std::string(kPayloadUrl)].announce_length = announce;
    if (announce) feed->resources[std::string(kPayloadUrl)].announced = 1000;
    feed->delivered = 0;
    auto u = UpdaterBuilder(small, {std::string(kFeed)}, feed).installer();
    auto stopped = u.download_and_install(release, nullptr, nullptr);
    ASSERT_FALSE(stopped) << announce;
    EXPECT_EQ(stopped.error(), "the update grew past 2048 bytes, more than a program may have") << announce;
    EXPECT_LE(feed->delivered, 2048u) << announce;
    EXPECT_NE(read_file(target), payload);
    EXPECT_TRUE(leftovers().empty());
  }
}

// A download killed in the middle (the program ends, the machine loses power) leaves no
// file behind; one left by a build that wrote a named temporary file is removed by the
// next download. Both with an unnamed temporary file and with a named one (file systems
// without unnamed files).
TEST_F(UpdaterTest, NoTemporaryFileOutlivesAKilledDownload) {
  for (bool unnamed : {true, false}) {
    unnamed_download = unnamed;
    write_file(target, "old");
    feed->serve(std::string(kPayloadUrl), payload);
    const Release release = signed_release(signer, "1.6.0", payload);
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      feed->before_piece = [&](std::size_t at) {
        if (at == 0) return;
        (void)::write(started[1], "s", 1);  // one piece is on disk
        for (;;) ::pause();
      };
      (void)updater().download(release, nullptr, nullptr);
      ::_exit(1);
    }
    ::close(started[1]);
    char byte;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (unnamed) {
      EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    } else {
      ASSERT_EQ(leftovers().size(), 1u);
      EXPECT_EQ(leftovers()[0].rfind("tamri-app.update-", 0), 0u);
    }
    // The next update cleans up this program's leftovers, and only them: the user's own
    // files. The program's folder is not the program's alone: what another user keeps
    // there under such a name, and the user's link, stay.
    write_file(scratch / "tamri-app.update-aB3xY9", "left by an older build");
    write_file(scratch / "other-app.update-aB3xY9", "another program's");
    fs::create_symlink(target, scratch / "tamri-app.update-lInK00");
    std::vector<std::string> kept = {"other-app.update-aB3xY9", "tamri-app.update-lInK00"};
    if (::geteuid() == 0) {
      write_file(scratch / "tamri-app.update-tHeIr5", "another user's");
      ASSERT_EQ(::chown((scratch / "tamri-app.update-tHeIr5").c_str(), 4242, 4242), 0);
      kept.push_back("tamri-app.update-tHeIr5");
    }
    auto installed = updater().download_and_install(release, nullptr, nullptr);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(target), payload);
    auto left = leftovers();
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept) << unnamed;
    for (const auto& name : kept) fs::remove(scratch / name);
  }
}

#ifdef MINISIGN_EXECUTABLE
// The standard signing tool's own key and signature files verify too.
TEST_F(UpdaterTest, SignatureMadeByTheMinisignTool) {
  const fs::path keys = scratch / "keys";
  fs::create_directories(keys);
  const fs::path file = keys / "payload";
  write_file(file, payload);
  const std::string generate = fmt::format("{} -G -W -f -p {} -s {} >/dev/null", MINISIGN_EXECUTABLE,
                                           (keys / "k.pub").string(), (keys / "k.key").string());
  const std::string sign = fmt::format("{} -S -s {} -m {} -x {} -t tamri </dev/null >/dev/null", MINISIGN_EXECUTABLE,
                                       (keys / "k.key").string(), file.string(), (keys / "p.sig").string());
  ASSERT_EQ(std::system(generate.c_str()), 0);
  ASSERT_EQ(std::system(sign.c_str()), 0);
  publish("1.6.0", payload, read_file(keys / "p.sig"));
  const std::string pubkey = test::base64_encode(read_file(keys / "k.pub"));
  fs::remove_all(keys);
  auto u = builder(pubkey).build().value();
  auto release = u.check().value().value();
  ASSERT_TRUE(u.download_and_install(release, nullptr, nullptr));
  EXPECT_EQ(read_file(target), payload);

  // The same file signed by our own test key does not pass under the tool's key.
  publish("1.6.0", payload, signer.sign(payload));
  write_file(target, "old");
  auto refused = builder(pubkey).build().value();
  EXPECT_FALSE(refused.download_and_install(refused.check().value().value(), nullptr, nullptr));
  EXPECT_EQ(read_file(target), "old");
}
#endif

}  // namespace
}  // namespace tamri::app_update
