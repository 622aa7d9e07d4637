// The dongle firmware check decision and its answer to the page.
#include <gtest/gtest.h>

#include "firmware/dongle_check.h"

namespace tamri::firmware {
namespace {

// The defaults describe a package that can be installed, so a table row spells out only what it
// varies: the versions it upgrades from, the anchor or the path.
Package pkg(std::vector<std::string> from, TrustAnchor anchor = TrustAnchor::AdkReference, std::string path = "zorpel-dongle/a") {
  return {std::move(from), anchor, std::move(path), std::string(64, 'a'), 1};
}
Release rel(std::string version, ReleaseChannel channel, std::vector<Package> packages) {
  return {std::move(version), "b", channel, std::move(packages)};
}
constexpr auto P = ReleaseChannel::Production;
constexpr auto T = ReleaseChannel::Test;

// Runs the whole path from version text and manifest to the JSON sent to the page. Comparing the
// dumped string pins key order and omitted keys along with the values.
std::string answer(std::uint16_t major, std::uint16_t minor, std::optional<std::string> current,
                   std::optional<DongleManifest> manifest, FirmwareSourceKind source = FirmwareSourceKind::Bucket) {
  std::optional<ManifestWithSource> m;
  // The source travels with the manifest. Without one the argument is dropped, and the answer says
  // "bundled" despite the Bucket default.
  if (manifest) m = ManifestWithSource{*manifest, source};
  // When no version text is given this stays empty, and the check has only major and minor to work
  // with.
  std::optional<DongleFirmwareVersion> v;
  if (current) v = parse_firmware_version(*current);
  return json::dump(serialize_dongle_check(check_dongle_firmware(major, minor, v, m)));
}

DongleManifest manifest(std::vector<Release> releases) { return {1, "zorpel-dongle", std::move(releases)}; }

// Latest is taken from production releases alone and is null when there are none. An update needs
// a newer production release with a fitting package under the AdkReference anchor. Otherwise the
// reason is test_build_only if a test release has a fitting package, and unknown_version if not. A
// device on 1.6 is never offered 1.5, even by a package that lists 1.6.
TEST(DongleCheck, DecisionTable) {
  struct Case {
    const char* name;
    std::uint16_t major, minor;
    // With only major and minor known, 1.4 counts as equal to 1.4.2. A full version is compared
    // more finely: 1.5.0-dev.3 is older than 1.5.0, yet it still matches a package that upgrades
    // from "1.5".
    std::optional<std::string> current;
    std::optional<DongleManifest> manifest;
    // Versions are shortened for display: 1.5.0 becomes 1.5, 1.4.2 stays whole, and 1.5.0-dev.3
    // becomes 1.5-3.
    std::string json;
  } cases[] = {
      {"no manifest", 1, 4, std::nullopt, std::nullopt,
       R"({"current":"1.4","latest":null,"decision":"not_updatable","reason":"no_firmware_available","source":"bundled"})"},
      {"exact equal", 1, 5, "1.5.0", manifest({rel("1.5.0", P, {pkg({"1.5"})})}),
       R"({"current":"1.5","latest":"1.5","decision":"up_to_date","source":"bucket"})"},
      {"read back only, patch ignored", 1, 4, std::nullopt, manifest({rel("1.4.2", P, {pkg({"1.3"})})}),
       R"({"current":"1.4","latest":"1.4.2","decision":"up_to_date","source":"bucket"})"},
      {"dev build older than release", 1, 5, "1.5.0-dev.3", manifest({rel("1.5.0", P, {pkg({"1.5"})})}),
       R"({"current":"1.5-3","latest":"1.5","decision":"update","source":"bucket"})"},
      {"dev build, no fitting from", 1, 5, "1.5.0-dev.3", manifest({rel("1.5.0", P, {pkg({"1.4"})})}),
       R"({"current":"1.5-3","latest":"1.5","decision":"not_updatable","reason":"unknown_version","source":"bucket"})"},
      {"only tamri_production, test fits", 1, 4, "1.4.0",
       manifest({rel("1.5.0", P, {pkg({"1.4"}, TrustAnchor::TamriProduction)}), rel("1.6.0-dev.1", T, {pkg({"1.4"})})}),
       R"({"current":"1.4","latest":"1.5","decision":"not_updatable","reason":"test_build_only","source":"bucket"})"},
      {"only tamri_production, no test", 1, 4, "1.4.0", manifest({rel("1.5.0", P, {pkg({"1.4"}, TrustAnchor::TamriProduction)})}),
       R"({"current":"1.4","latest":"1.5","decision":"not_updatable","reason":"unknown_version","source":"bucket"})"},
      {"newer than every release", 1, 6, "1.6.0", manifest({rel("1.5.0", P, {pkg({"1.6"})})}),
       R"({"current":"1.6","latest":"1.5","decision":"not_updatable","reason":"unknown_version","source":"bucket"})"},
      {"test releases only", 1, 4, std::nullopt, manifest({rel("1.5.0", T, {pkg({"1.4"})})}),
       R"({"current":"1.4","latest":null,"decision":"not_updatable","reason":"test_build_only","source":"bucket"})"},
      {"other channel never counts", 1, 4, std::nullopt, manifest({rel("1.5.0", ReleaseChannel::Other, {pkg({"1.4"})})}),
       R"({"current":"1.4","latest":null,"decision":"not_updatable","reason":"unknown_version","source":"bucket"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.major, c.minor, c.current, c.manifest), c.json) << c.name;
}

TEST(DongleCheck, PlanTakesTheFirstFittingPackage) {
  // The first package upgrades from 1.3 and is passed over for a device on 1.4. The next two both
  // fit, so list order decides. The empty 1.4.0 release shows that a release without packages does
  // no harm.
  const auto m = manifest({rel("1.4.0", P, {}), rel("1.5.0", P, {pkg({"1.3"}, TrustAnchor::AdkReference, "zorpel-dongle/x"),
                                                                  pkg({"1.4"}, TrustAnchor::AdkReference, "zorpel-dongle/first"),
                                                                  pkg({"1.4"}, TrustAnchor::AdkReference, "zorpel-dongle/second")})});
  auto check = check_dongle_firmware(1, 4, std::nullopt, ManifestWithSource{m, FirmwareSourceKind::Bundled});
  ASSERT_TRUE(check.plan);
  EXPECT_EQ(check.plan->package.path, "zorpel-dongle/first");
  EXPECT_EQ(check.plan->release.version, "1.5.0");
  EXPECT_EQ(check.plan->source, FirmwareSourceKind::Bundled);
  // An update carries no reason, and the JSON then leaves the key out instead of writing null.
  EXPECT_FALSE(check.reason);
  EXPECT_EQ(json::dump(serialize_dongle_check(check)),
            R"({"current":"1.4","latest":"1.5","decision":"update","source":"bundled"})");
  // No plan unless "update".
  EXPECT_FALSE(check_dongle_firmware(1, 5, std::nullopt, ManifestWithSource{m, FirmwareSourceKind::Bundled}).plan);
}

}  // namespace
}  // namespace tamri::firmware
