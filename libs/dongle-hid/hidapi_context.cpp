/*
 * Implements the raw HID interfaces with hidapi, plus direct hidraw ioctls for the report
 * descriptor. new_hidapi_context initialises the library and returns a context whose list stays
 * empty until refresh fills it; open then wraps a hidapi handle in a device object that owns it.
 * Initialising, enumerating and opening share one process-wide lock, because they touch hidapi's
 * global error text. Reads and writes on an open device do not take that lock, so a long read does
 * not hold up the others.
 */
#include "dongle-hid/hidapi_context.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <hidapi/hidapi.h>

#include <cwchar>
#include <mutex>

namespace tamri::dongle_hid {

namespace {

// Only the maker's dongles are listed; the enumeration passes over everything else.
constexpr unsigned short kVendorId = 0x0A12;
// Same values as kDongleVendorId and kDongleProductId in enumerate.h. is_dongle filters this list
// by those, so the two pairs must change together or no dongle will be found.
constexpr unsigned short kProductId = 0x4007;

// hidapi keeps its last global error in one unguarded static: every call that sets or
// reads it runs under this lock.
std::mutex& hidapi_global_lock() {
  // A local static is constructed on first use, and C++ makes that construction thread-safe.
  static std::mutex lock;
  return lock;
}

// A wide hidapi text as UTF-8; none when absent or not made of valid code points.
std::optional<std::string> wide_text(const wchar_t* text) {
  if (!text) return std::nullopt;
  std::string out;
  for (; *text; ++text) {
    const auto c = static_cast<std::uint32_t>(*text);
    // One bad code point discards the whole text. For a serial number this means the entry counts
    // as having none. Surrogates are refused because wchar_t is 32 bits wide on Linux and holds
    // whole code points.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the top bits, 3, go into the lead byte and the low six, 0x29, into
      // the next. The longer branches add one six-bit byte each, so U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The global error text; the caller holds the global lock.
std::string global_error() { return wide_text(hid_error(nullptr)).value_or("unknown HID error"); }

// Owns the hidapi handle and closes it on destruction. The path is kept because the descriptor is
// read through a separate open of the same node.
class HidapiDevice final : public RawHidDevice {
 public:
  HidapiDevice(hid_device* device, std::string path) : device_(device), path_(std::move(path)) {}
  ~HidapiDevice() override { hid_close(device_); }

  tamri::expected<std::size_t, LinkError> write(std::span<const std::uint8_t> report) override {
    // Refused here with its own text, since any negative result from hidapi below is reported as a
    // disconnect.
    if (report.empty()) return tamri::unexpected(LinkError::io(kEmptyDataText));
    const int n = hid_write(device_, report.data(), report.size());
    if (n < 0) return tamri::unexpected(LinkError::disconnected());
    return static_cast<std::size_t>(n);
  }

  tamri::expected<std::size_t, LinkError> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    if (buffer.empty()) return tamri::unexpected(LinkError::io(kEmptyDataText));
    const int n = hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
    if (n < 0) return tamri::unexpected(LinkError::disconnected());
    // Zero is a success and means that no report arrived within the timeout; callers must tell it
    // apart from data.
    return static_cast<std::size_t>(n);
  }

  tamri::expected<std::size_t, LinkError> send_feature_report(std::span<const std::uint8_t> report) override {
    if (report.empty()) return tamri::unexpected(LinkError::io(kEmptyDataText));
    const int n = hid_send_feature_report(device_, report.data(), report.size());
    if (n < 0) return tamri::unexpected(LinkError::disconnected());
    return static_cast<std::size_t>(n);
  }

  // Every failure gives none, and the second file descriptor is closed on each path once it was
  // opened. The hidapi handle stays open and untouched throughout.
  std::optional<std::vector<std::uint8_t>> report_descriptor() override {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int size = 0;
    hidraw_report_descriptor descriptor{};
    std::optional<std::vector<std::uint8_t>> out;
    // The size is bounded before use because the struct's value array holds
    // HID_MAX_DESCRIPTOR_SIZE bytes. HIDIOCGRDESC reads the wanted length from descriptor.size, so
    // that field must be set before the second ioctl.
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size >= 0 && size <= HID_MAX_DESCRIPTOR_SIZE) {
      descriptor.size = static_cast<std::uint32_t>(size);
      if (::ioctl(fd, HIDIOCGRDESC, &descriptor) == 0)
        out.emplace(descriptor.value, descriptor.value + descriptor.size);
    }
    ::close(fd);
    return out;
  }

 private:
  hid_device* device_;
  std::string path_;
};

class HidapiContext final : public RawHidContext {
 public:
  // The new list is built aside and moved in only on success, so a failed refresh leaves the
  // previous one in place. A successful one replaces the vector's contents, so references to its
  // elements must not be kept across this call.
  tamri::expected<void, std::string> refresh() override {
    std::vector<HidDeviceInfo> list;
    {
      std::lock_guard lock(hidapi_global_lock());
      hid_device_info* head = hid_enumerate(kVendorId, kProductId);
      if (!head) {
        // hidapi answers NULL both for failure and for nothing found.
        std::string text = global_error();
        // Only the error text separates the two cases: an empty text, "Success" or a text
        // beginning with "No HID devices" counts as an empty list, anything else as a failure.
        if (!text.empty() && text != "Success" && text.rfind("No HID devices", 0) != 0)
          return tamri::unexpected(std::move(text));
      }
      for (auto* d = head; d; d = d->next) {
        // Strings are copied or converted here, since the hidapi nodes are freed right after the
        // loop.
        list.push_back({d->path ? d->path : "", d->vendor_id, d->product_id, wide_text(d->serial_number),
                        wide_text(d->product_string), d->usage_page, d->usage, d->interface_number});
      }
      hid_free_enumeration(head);
    }
    devices_ = std::move(list);
    return {};
  }

  const std::vector<HidDeviceInfo>& devices() const override { return devices_; }

  tamri::expected<std::unique_ptr<RawHidDevice>, std::string> open(const std::string& path) override {
    // Held over both the open and the reading of the error, so the text returned belongs to this
    // failure and not to another thread's call.
    std::lock_guard lock(hidapi_global_lock());
    hid_device* device = hid_open_path(path.c_str());
    if (!device) return tamri::unexpected(global_error());
    return std::unique_ptr<RawHidDevice>(std::make_unique<HidapiDevice>(device, path));
  }

 private:
  std::vector<HidDeviceInfo> devices_;
};

}  // namespace

// hid_init and the reading of its error share one hold of the lock. No devices are listed yet;
// DongleHid::create does the first refresh.
tamri::expected<std::unique_ptr<RawHidContext>, std::string> new_hidapi_context() {
  {
    std::lock_guard lock(hidapi_global_lock());
    if (hid_init() != 0) return tamri::unexpected(global_error());
  }
  return std::unique_ptr<RawHidContext>(std::make_unique<HidapiContext>());
}

}  // namespace tamri::dongle_hid
