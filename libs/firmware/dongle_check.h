// Whether a dongle's firmware can be updated from a manifest: the decision, the plan it
// keeps for an "update", and the answer the page receives. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "firmware/dongle_manifest.h"
#include "json/json.h"

namespace tamri::firmware {

enum class FirmwareSourceKind : std::uint8_t { Bucket = 0, Bundled = 1 };
std::string_view to_string(FirmwareSourceKind kind);  // "bucket", "bundled"

// What an "update" check keeps for the dongle and the upgrade fetches its image by.
struct DongleUpdatePlan {
  Release release;
  Package package;
  FirmwareSourceKind source = FirmwareSourceKind::Bundled;
};

struct DongleFirmwareState {
  std::optional<DongleFirmwareVersion> version;
  std::uint16_t raw_major = 0;
  std::uint16_t raw_minor = 0;
  TrustAnchor trust_anchor = TrustAnchor::AdkReference;
};

enum class DongleCheckDecision : std::uint8_t { Update, UpToDate, NotUpdatable };
enum class DongleCheckReason : std::uint8_t { NoFirmwareAvailable, TestBuildOnly, UnknownVersion };
std::string_view to_string(DongleCheckDecision decision);  // "update", "up_to_date", "not_updatable"
std::string_view to_string(DongleCheckReason reason);      // "no_firmware_available", ...
// The variant names: "Update", "UpToDate", "NotUpdatable"; "NoFirmwareAvailable", ...
std::string_view debug_name(DongleCheckDecision decision);
std::string_view debug_name(DongleCheckReason reason);

struct DongleCheck {
  std::string current;
  std::optional<std::string> latest;
  FirmwareSourceKind source = FirmwareSourceKind::Bundled;
  DongleCheckDecision decision = DongleCheckDecision::NotUpdatable;
  std::optional<DongleCheckReason> reason;
  std::optional<DongleUpdatePlan> plan;
};

namespace decision {
struct UpToDate {};
struct Update {
  const Release* release;
  const Package* package;
};
struct NotUpdatable {
  DongleCheckReason reason;
};
}  // namespace decision
using DongleDecision = std::variant<decision::UpToDate, decision::Update, decision::NotUpdatable>;

struct ManifestWithSource {
  DongleManifest manifest;
  FirmwareSourceKind source = FirmwareSourceKind::Bundled;
};

DongleCheck check_dongle_firmware(std::uint16_t raw_major, std::uint16_t raw_minor,
                                  const std::optional<DongleFirmwareVersion>& current,
                                  const std::optional<ManifestWithSource>& manifest);
DongleDecision decide_dongle_update(const DongleManifest& manifest, const DongleFirmwareState& state);
const Package* find_dongle_package(const std::vector<Package>& packages, const DongleFirmwareState& state);
// {"current","latest","decision"[,"reason"],"source"}; the plan is never sent.
json::OrderedValue serialize_dongle_check(const DongleCheck& check);

}  // namespace tamri::firmware
