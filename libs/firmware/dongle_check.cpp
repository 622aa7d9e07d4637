/*
 * Decides whether a dongle can move to the newest production firmware of a manifest, and turns the
 * answer into JSON. check_dongle_firmware gathers the dongle's numbers into a state,
 * decide_dongle_update compares that state with the releases, and find_dongle_package looks for an
 * image that applies to the running version. The decision holds pointers into the manifest, so the
 * release and package are copied into the plan before the check is returned. Nothing is kept
 * between calls.
 */
#include "firmware/dongle_check.h"

#include <fmt/format.h>

namespace tamri::firmware {

std::string_view to_string(FirmwareSourceKind kind) { return kind == FirmwareSourceKind::Bucket ? "bucket" : "bundled"; }

std::string_view to_string(DongleCheckDecision d) {
  switch (d) {
    case DongleCheckDecision::Update: return "update";
    case DongleCheckDecision::UpToDate: return "up_to_date";
    case DongleCheckDecision::NotUpdatable: return "not_updatable";
  }
  // Reached only by a value outside the three enumerators; the text is then empty.
  return {};
}
std::string_view to_string(DongleCheckReason r) {
  switch (r) {
    case DongleCheckReason::NoFirmwareAvailable: return "no_firmware_available";
    case DongleCheckReason::TestBuildOnly: return "test_build_only";
    case DongleCheckReason::UnknownVersion: return "unknown_version";
  }
  return {};
}
std::string_view debug_name(DongleCheckDecision d) {
  switch (d) {
    case DongleCheckDecision::Update: return "Update";
    case DongleCheckDecision::UpToDate: return "UpToDate";
    case DongleCheckDecision::NotUpdatable: return "NotUpdatable";
  }
  return {};
}
std::string_view debug_name(DongleCheckReason r) {
  switch (r) {
    case DongleCheckReason::NoFirmwareAvailable: return "NoFirmwareAvailable";
    case DongleCheckReason::TestBuildOnly: return "TestBuildOnly";
    case DongleCheckReason::UnknownVersion: return "UnknownVersion";
  }
  return {};
}

namespace {
// The dongle against version v: the exact version when known, else major and minor only.
std::strong_ordering compare_dongle(const DongleFirmwareState& state, const DongleFirmwareVersion& v) {
  if (state.version) return compare_dongle_versions(*state.version, v);
  // Without an exact version the patch and dev numbers play no part: raw 1.2 compares equal to
  // release 1.2.5 and so counts as up to date.
  if (auto c = std::uint32_t{state.raw_major} <=> v.major; c != 0) return c;
  return std::uint32_t{state.raw_minor} <=> v.minor;
}
}  // namespace

// The result points into `packages` and is valid only while that vector lives unchanged. The first
// match in manifest order wins; null means no package applies.
const Package* find_dongle_package(const std::vector<Package>& packages, const DongleFirmwareState& state) {
  // The raw numbers are used even when the exact version is known. Comparing text is enough
  // because parse_dongle_manifest refuses leading zeros: 1.2 can be listed as "1.2" but not as
  // "1.02".
  const std::string running = fmt::format("{}.{}", state.raw_major, state.raw_minor);
  for (const auto& package : packages) {
    if (package.trust_anchor != state.trust_anchor) continue;
    for (const auto& entry : package.from)
      if (entry == running) return &package;
  }
  return nullptr;
}

// Only a production release can give an Update; test releases merely explain a refusal. An Update
// points into `manifest`, which must outlive it.
DongleDecision decide_dongle_update(const DongleManifest& manifest, const DongleFirmwareState& state) {
  if (const Release* latest = latest_production_release(manifest)) {
    const auto version = parse_firmware_version(latest->version);
    // The dereference holds because latest_production_release skips releases whose version does
    // not parse.
    const auto order = compare_dongle(state, *version);
    if (order == std::strong_ordering::equal) return decision::UpToDate{};
    // An older dongle with no matching package falls through to the test releases, as does a
    // dongle newer than the production release.
    if (order == std::strong_ordering::less)
      if (const Package* package = find_dongle_package(latest->packages, state)) return decision::Update{latest, package};
  }
  for (const auto& release : manifest.releases) {
    if (release.channel != ReleaseChannel::Test) continue;
    const auto version = parse_firmware_version(release.version);
    if (!version) continue;
    // Both conditions are needed: a newer test release without a package for this dongle leaves
    // the reason at UnknownVersion.
    if (compare_dongle(state, *version) == std::strong_ordering::less && find_dongle_package(release.packages, state))
      return decision::NotUpdatable{DongleCheckReason::TestBuildOnly};
  }
  return decision::NotUpdatable{DongleCheckReason::UnknownVersion};
}

DongleCheck check_dongle_firmware(std::uint16_t raw_major, std::uint16_t raw_minor,
                                  const std::optional<DongleFirmwareVersion>& current,
                                  const std::optional<ManifestWithSource>& manifest) {
  DongleCheck check;
  check.current = current ? format_firmware_version(*current) : fmt::format("{}.{}", raw_major, raw_minor);
  if (!manifest) {
    check.source = FirmwareSourceKind::Bundled;
    check.decision = DongleCheckDecision::NotUpdatable;
    check.reason = DongleCheckReason::NoFirmwareAvailable;
    return check;
  }
  check.source = manifest->source;
  // Filled before the decision, so a NotUpdatable answer can still name the newest production
  // release.
  if (const Release* latest = latest_production_release(manifest->manifest))
    check.latest = format_firmware_version(*parse_firmware_version(latest->version));
  // The anchor is fixed here, so packages with another trust anchor are not offered through this
  // function.
  const DongleFirmwareState state{current, raw_major, raw_minor, TrustAnchor::AdkReference};
  const auto decided = decide_dongle_update(manifest->manifest, state);
  if (std::holds_alternative<decision::UpToDate>(decided)) {
    check.decision = DongleCheckDecision::UpToDate;
  } else if (const auto* no = std::get_if<decision::NotUpdatable>(&decided)) {
    check.decision = DongleCheckDecision::NotUpdatable;
    check.reason = no->reason;
  } else {
    const auto& update = std::get<decision::Update>(decided);
    check.decision = DongleCheckDecision::Update;
    check.latest = format_firmware_version(*parse_firmware_version(update.release->version));
    // Copies both records, because the pointers in `update` refer to the caller's manifest and the
    // plan may be kept longer.
    check.plan = DongleUpdatePlan{*update.release, *update.package, manifest->source};
  }
  return check;
}

json::OrderedValue serialize_dongle_check(const DongleCheck& check) {
  json::OrderedValue out = json::OrderedValue::object();
  out["current"] = check.current;
  // A missing production version is sent as null, while a missing reason leaves its key out.
  out["latest"] = check.latest ? json::OrderedValue(*check.latest) : json::OrderedValue(nullptr);
  out["decision"] = std::string(to_string(check.decision));
  if (check.reason) out["reason"] = std::string(to_string(*check.reason));
  out["source"] = std::string(to_string(check.source));
  return out;
}

}  // namespace tamri::firmware
