/*
 * Gives the dongle service its HID access through two separate contexts made by one factory: the
 * first goes into the shared DongleHid, the second stays with the backend for listings. Refreshing
 * and enumerating happen together under the listing lock, so concurrent callers take turns.
 */
#include "dongle/backend/backend.h"

#include "core/expected.h"
#include "dongle-hid/hidapi_context.h"
#include "dongle-hid/seam_context.h"
#include "logging/log.h"

namespace tamri::dongle {

namespace {
constexpr std::string_view kLogTarget = "tamri_app_lib::dongle::backend";
}

tamri::expected<std::shared_ptr<HidBackend>, std::string> HidBackend::create(const HidContextFactory& factory) {
  auto shared = TAMRI_TRY(factory());
  auto hid = TAMRI_TRY(DongleHid::create(std::move(shared)));
  auto listing = TAMRI_TRY(factory());
  return std::make_shared<HidBackend>(std::move(listing), std::move(hid));
}

std::vector<AttachedDongle> HidBackend::refresh_hid_backend() {
  std::lock_guard lock(listing_lock_);
  if (auto refreshed = listing_->refresh(); !refreshed) {
    TLOG_WARN("HID device refresh failed", logging::display("error", refreshed.error()));
    // The caller sees the same empty list as with no dongle attached; only the log tells them
    // apart.
    return {};
  }
  std::vector<AttachedDongle> out;
  for (auto& dongle : dongle_hid::enumerate_dongle_collections(*listing_))
    out.push_back({std::move(dongle.product), dongle.id, dongle.control_path.has_value(), dongle.tunnel_path.has_value()});
  return out;
}

HidContextFactory program_hid_contexts([[maybe_unused]] const platform::Environment& environment) {
#if TAMRI_TEST_SEAMS
  // An empty variable counts as unset. The folder is copied into the factory, which outlives this
  // call.
  if (auto folder = environment.get("TAMRI_TEST_HIDRAW_DIR"); folder && !folder->empty()) {
    return [folder = *folder]() -> tamri::expected<std::unique_ptr<dongle_hid::RawHidContext>, std::string> {
      return dongle_hid::new_seam_context(folder);
    };
  }
#endif
  return [] { return dongle_hid::new_hidapi_context(); };
}

}  // namespace tamri::dongle
