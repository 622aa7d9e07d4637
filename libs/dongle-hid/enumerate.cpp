/*
 * Turns the HID device list into dongles identified by the address in their serial, and opens
 * their collections on request. Enumeration starts from the update collection entries, checks each
 * one's descriptor and serial, then searches the list again for the control and tunnel collections
 * with the same serial. The two open methods of DongleHid hold its mutex while they refresh the
 * list, enumerate and open, so a path always comes from a list built within the same call.
 * Enumeration asks only that the update reports exist; their exact sizes are checked when the
 * collection is opened.
 */
#include "dongle-hid/enumerate.h"

#include "core/digits.h"
#include "core/expected.h"
#include "dongle-hid/descriptor.h"
#include "logging/log.h"

#include <fmt/format.h>

#include <set>

namespace tamri::dongle_hid {

namespace {

constexpr std::string_view kLogTarget = "dongle_hid::enumerate";

bool is_dongle(const HidDeviceInfo& d, std::uint16_t usage) {
  return d.vendor_id == kDongleVendorId && d.product_id == kDongleProductId && d.usage_page == kDongleUsagePage &&
         d.usage == usage;
}

// None means the descriptor could not be read; an empty list means it declares no reports. A
// descriptor cut at the buffer limit may end inside an item, which the parser tolerates by keeping
// the items before it.
std::optional<std::vector<ReportItem>> read_items(RawHidDevice& device) {
  auto descriptor = device.report_descriptor();
  if (!descriptor) return std::nullopt;
  if (descriptor->size() > kDescriptorBuffer) descriptor->resize(kDescriptorBuffer);
  return parse_report_descriptor(*descriptor);
}

// What tells one sibling collection from another: its usage, and the ids of the output and input
// reports it must declare.
struct SiblingLayout {
  std::uint16_t usage;
  std::uint32_t output_id;
  std::uint32_t input_id;
};

// The first entry of the whole list that is this dongle's sibling collection and whose
// descriptor declares both reports at 62 bytes.
std::optional<std::string> find_sibling(RawHidContext& context, const std::string& serial, SiblingLayout layout) {
  for (const auto& entry : context.devices()) {
    // An entry without a serial compares unequal to any string, so it is passed over here.
    if (!is_dongle(entry, layout.usage) || entry.serial_number != serial) continue;
    auto device = context.open(entry.path);
    // A candidate that cannot be opened or read does not end the search; a later entry may still
    // match.
    if (!device) continue;
    auto items = read_items(**device);
    if (!items) continue;
    // The size excludes the report id byte: 62 fields of 8 bits are 496 bits, so 62 bytes. An
    // undeclared report gives none, which is unequal to 62.
    if (report_size(*items, ReportKind::Output, layout.output_id) == 62u &&
        report_size(*items, ReportKind::Input, layout.input_id) == 62u)
      return entry.path;
  }
  return std::nullopt;
}

// Checks run from opening to serial, and the first failure is the reason returned. Missing
// siblings are no failure: the dongle is still listed with that path unset, and open_hid_path then
// answers not_found for it.
tamri::expected<EnumeratedDongle, SkipReason> check_update_collection(RawHidContext& context,
                                                                       const HidDeviceInfo& entry) {
  {
    // The inner scope limits the handle's life, so the update collection is closed before
    // find_sibling opens other ones.
    auto device = context.open(entry.path);
    if (!device) return tamri::unexpected(SkipReason::CannotOpen);
    auto items = read_items(**device);
    if (!items) return tamri::unexpected(SkipReason::NoDescriptor);
    if (!report_present(*items, ReportKind::Feature, 3) || !report_present(*items, ReportKind::Output, 5) ||
        !report_present(*items, ReportKind::Input, 6))
      return tamri::unexpected(SkipReason::WrongReportLayout);
  }  // the handle closes here
  if (!entry.serial_number) return tamri::unexpected(SkipReason::NoSerial);
  auto id = parse_dongle_serial(*entry.serial_number);
  if (!id) return tamri::unexpected(SkipReason::SerialWithoutAddress);
  EnumeratedDongle dongle{*entry.serial_number, entry.product_string, entry.path, {}, {}, *id};
  dongle.control_path = find_sibling(context, dongle.serial, {kControlUsage, 0x21, 0x22});
  dongle.tunnel_path = find_sibling(context, dongle.serial, {kTunnelUsage, 0x23, 0x24});
  return dongle;
}

}  // namespace

std::optional<DongleId> parse_dongle_serial(std::string_view serial) {
  if (serial.size() < 12) return std::nullopt;
  // The whole serial must be ASCII, not just the twelve characters that are parsed.
  for (char c : serial)
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  const std::string_view tail = serial.substr(serial.size() - 12);
  DongleId id;
  for (std::size_t i = 0; i < 6; ++i) {
    // Pairs are taken from the end, with the later character as the high digit. For 0123456789AB,
    // i = 0 joins B and A into 0xBA, and i = 5 joins 1 and 0 into 0x10.
    const int high = hex_digit_value(tail[11 - 2 * i]);
    const int low = hex_digit_value(tail[10 - 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

std::string_view to_string(SkipReason reason) {
  switch (reason) {
    case SkipReason::CannotOpen: return "CannotOpen";
    case SkipReason::NoDescriptor: return "NoDescriptor";
    case SkipReason::WrongReportLayout: return "WrongReportLayout";
    case SkipReason::NoSerial: return "NoSerial";
    case SkipReason::SerialWithoutAddress: return "SerialWithoutAddress";
  }
  // Reached only for a value outside the enum.
  return "CannotOpen";
}

std::vector<EnumeratedDongle> enumerate_dongle_collections(RawHidContext& context) {
  std::vector<EnumeratedDongle> out;
  // A copy: opening entries must not disturb the walk.
  const std::vector<HidDeviceInfo> entries = context.devices();
  // hidapi's hidraw backend (0.13) can list one collection more than once: each update
  // collection is walked once, at its first entry.
  std::set<std::string> walked;
  for (const auto& entry : entries) {
    if (!is_dongle(entry, kUpdateUsage)) continue;
    // The path is recorded before the check, so a collection that was skipped once is not tried
    // again at a repeated entry.
    if (!walked.insert(entry.path).second) continue;
    auto dongle = check_update_collection(context, entry);
    if (dongle) {
      out.push_back(std::move(*dongle));
      continue;
    }
    TLOG_DEBUG("dongle DFU collection skipped", logging::display("reason", to_string(dongle.error())),
               logging::field("serial", entry.serial_number.value_or("")), logging::display("path", entry.path));
  }
  return out;
}

tamri::expected<std::shared_ptr<DongleHid>, std::string> DongleHid::create(std::unique_ptr<RawHidContext> context) {
  TAMRI_TRY(context->refresh());
  return std::make_shared<DongleHid>(std::move(context));
}

// Takes no lock itself: both callers already hold lock_, and std::mutex must not be locked twice
// by one thread. Each call runs a full enumeration, which opens the update collections of other
// dongles as well. If two share an id, the first in list order wins.
tamri::expected<EnumeratedDongle, LinkError> DongleHid::find(const DongleId& id) {
  if (auto refreshed = context_->refresh(); !refreshed) return tamri::unexpected(LinkError::io(refreshed.error()));
  for (auto& dongle : enumerate_dongle_collections(*context_))
    if (dongle.id == id) return std::move(dongle);
  return tamri::unexpected(LinkError::not_found());
}

tamri::expected<HidLink, LinkError> DongleHid::open_hid_path(const DongleId& id, LinkKind kind) {
  std::lock_guard lock(lock_);
  const auto dongle = TAMRI_TRY(find(id));
  // Any kind other than Control selects the tunnel path. The reference points into the local
  // dongle, which outlives its use below.
  const auto& path = kind == LinkKind::Control ? dongle.control_path : dongle.tunnel_path;
  if (!path) return tamri::unexpected(LinkError::not_found());
  auto device = context_->open(*path);
  if (!device) return tamri::unexpected(LinkError::io(device.error()));
  return HidLink(std::move(*device), kind == LinkKind::Control ? kControlInputId : kTunnelInputId);
}

tamri::expected<DfuDevice, LinkError> DongleHid::open_dongle_collection(const DongleId& id) {
  std::lock_guard lock(lock_);
  const auto dongle = TAMRI_TRY(find(id));
  auto device = context_->open(dongle.update_path);
  if (!device) return tamri::unexpected(LinkError::io(device.error()));
  // The descriptor is read again through the handle that will be handed out, so the sizes are
  // checked on the very device returned. On a mismatch the handle is released with the local
  // variable.
  auto items = read_items(**device);
  if (!items) return tamri::unexpected(LinkError::io("cannot read report descriptor"));
  if (report_size(*items, ReportKind::Feature, 3) != 62u || report_size(*items, ReportKind::Output, 5) != 254u ||
      report_size(*items, ReportKind::Input, 6) != 12u)
    return tamri::unexpected(LinkError::io("unexpected report layout"));
  return DfuDevice(std::move(*device));
}

}  // namespace tamri::dongle_hid
