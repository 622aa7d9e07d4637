// The HID backend through which the dongle service reaches dongles: the listing (over a
// context of its own, behind the listing lock), the opener of update collections, and
// the opening of control and tunnel collections.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "dongle-hid/enumerate.h"
#include "dongle-hid/link.h"
#include "dongle-hid/raw_hid.h"
#include "dongle-protocol/dongle_id.h"
#include "platform/environment.h"

namespace tamri::dongle {

using dongle_hid::DfuDevice;
using dongle_hid::DfuOpener;
using dongle_hid::DongleHid;
using dongle_hid::HidLink;
using dongle_hid::LinkError;
using dongle_hid::LinkKind;

// One dongle as the listing reports it.
struct AttachedDongle {
  std::optional<std::string> product;
  dongle_protocol::DongleId id;
  bool control = false;  // a control collection with the right layout
  bool tunnel = false;   // a tunnel collection with the right layout

  friend bool operator==(const AttachedDongle&, const AttachedDongle&) = default;
};

// Makes a fresh HID context (the library initialised), or the library's error text.
using HidContextFactory = std::function<tamri::expected<std::unique_ptr<dongle_hid::RawHidContext>, std::string>()>;

class HidBackend {
 public:
  // Builds the shared HID context (with its first device list) and the listing context;
  // the library's error text when HID is unavailable.
  static tamri::expected<std::shared_ptr<HidBackend>, std::string> create(const HidContextFactory& factory);

  HidBackend(std::unique_ptr<dongle_hid::RawHidContext> listing, std::shared_ptr<DongleHid> hid)
      : listing_(std::move(listing)), hid_(std::move(hid)) {}

  // Refreshes the listing context and lists the dongles on it in enumeration order. A
  // failed refresh is logged (WARN "HID device refresh failed") and lists nothing.
  std::vector<AttachedDongle> refresh_hid_backend();

  // The shared HID context as the opener of update collections.
  std::shared_ptr<DfuOpener> dfu_opener() const { return hid_; }

  tamri::expected<HidLink, LinkError> open_hid_path(const dongle_protocol::DongleId& id, LinkKind kind) {
    return hid_->open_hid_path(id, kind);
  }

 private:
  std::mutex listing_lock_;
  std::unique_ptr<dongle_hid::RawHidContext> listing_;
  std::shared_ptr<DongleHid> hid_;
};

// The program's HID contexts: hidapi; in test-seam builds the folder named by
// TAMRI_TEST_HIDRAW_DIR instead, when that is set.
HidContextFactory program_hid_contexts(const platform::Environment& environment);

}  // namespace tamri::dongle
