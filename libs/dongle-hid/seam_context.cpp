/*
 * Stands in for the HID bus with a folder of JSON files and Unix sockets, in test-seam builds
 * only. refresh() reads the JSON files and expands each node into one list entry per top-level
 * collection. open() connects to the socket path taken from such an entry and reads the JSON file
 * beside it again for the descriptor. The device it returns owns the connection and maps socket
 * failures to Disconnected. The list is empty until the first refresh().
 */
#include "dongle-hid/seam_context.h"

#if TAMRI_TEST_SEAMS

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/digits.h"
#include "dongle-hid/descriptor.h"

namespace tamri::dongle_hid {

namespace {

namespace fs = std::filesystem;

struct Node {
  HidDeviceInfo info;  // usage fields unset
  std::vector<std::uint8_t> descriptor;
};

// Two digits make one byte, high digit first: "a1" gives 10 * 16 + 1 = 161. An odd length or a
// character that is no hex digit refuses the whole text, while an empty text gives an empty
// descriptor.
std::optional<std::vector<std::uint8_t>> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit_value(hex[i]), low = hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// A node file that does not read as such is not a node.
std::optional<Node> read_node(const fs::path& json_path) {
  std::ifstream in(json_path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off, so malformed text comes back as a discarded value,
  // tested on the next line.
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto vendor = number("vendor_id");
  auto product = number("product_id");
  auto hex = text_of("report_descriptor");
  // These three fields are required; the interface number, serial number and product string may be
  // missing or of the wrong type.
  if (!vendor || !product || !hex) return std::nullopt;
  auto descriptor = from_hex(*hex);
  if (!descriptor) return std::nullopt;
  Node node;
  auto socket_path = json_path;
  // The listed path is the socket, not the JSON file, so open() can connect to it directly and
  // swap the extension back to find the description.
  socket_path.replace_extension(".sock");
  node.info.path = socket_path.string();
  node.info.vendor_id = static_cast<std::uint16_t>(*vendor);
  node.info.product_id = static_cast<std::uint16_t>(*product);
  node.info.interface_number = static_cast<int>(number("interface_number").value_or(-1));
  node.info.serial_number = text_of("serial_number");
  node.info.product_string = text_of("product_string");
  node.descriptor = std::move(*descriptor);
  return node;
}

// Owns the connected socket and closes it on destruction. Output and feature reports travel the
// same way, so the peer cannot tell them apart except by their bytes.
class SeamDevice final : public RawHidDevice {
 public:
  SeamDevice(int fd, std::optional<std::vector<std::uint8_t>> descriptor)
      : fd_(fd), descriptor_(std::move(descriptor)) {}
  ~SeamDevice() override { ::close(fd_); }

  tamri::expected<std::size_t, LinkError> write(std::span<const std::uint8_t> report) override { return send(report); }
  tamri::expected<std::size_t, LinkError> send_feature_report(std::span<const std::uint8_t> report) override {
    return send(report);
  }

  tamri::expected<std::size_t, LinkError> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    // Refused up front, because a receive of zero bytes would return 0 and look like a closed peer
    // below.
    if (buffer.empty()) return tamri::unexpected(LinkError::io(kEmptyDataText));
    pollfd p{fd_, POLLIN, 0};
    int ready;
    // A signal that interrupts the poll is not a lost device, so the wait is repeated.
    do ready = ::poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    if (ready < 0) return tamri::unexpected(LinkError::disconnected());
    if (ready == 0) return std::size_t{0};
    // One receive takes exactly one message, hence one report; bytes of a message beyond the
    // buffer's size are discarded by the socket, not kept for the next read.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // A closed peer is an unplugged device, never "no report".
    if (n <= 0) return tamri::unexpected(LinkError::disconnected());
    return static_cast<std::size_t>(n);
  }

  std::optional<std::vector<std::uint8_t>> report_descriptor() override { return descriptor_; }

 private:
  tamri::expected<std::size_t, LinkError> send(std::span<const std::uint8_t> report) {
    if (report.empty()) return tamri::unexpected(LinkError::io(kEmptyDataText));
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the
    // process; with it the call fails and becomes Disconnected.
    const ssize_t n = ::send(fd_, report.data(), report.size(), MSG_NOSIGNAL);
    if (n < 0) return tamri::unexpected(LinkError::disconnected());
    return static_cast<std::size_t>(n);
  }

  int fd_;
  std::optional<std::vector<std::uint8_t>> descriptor_;
};

class SeamContext final : public RawHidContext {
 public:
  explicit SeamContext(fs::path folder) : folder_(std::move(folder)) {}

  tamri::expected<void, std::string> refresh() override {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overloads keep a missing folder from throwing; the loop is then skipped and
    // the list comes out empty.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".json") files.push_back(it->path());
    // Directory order is unspecified; sorting keeps the list in the same order from one refresh to
    // the next.
    std::sort(files.begin(), files.end());
    std::vector<HidDeviceInfo> list;
    for (const auto& file : files) {
      auto node = read_node(file);
      if (!node) continue;
      // One entry per top-level collection, all on the node's path, as hidapi lists them.
      for (const auto& collection : top_level_collections(node->descriptor)) {
        HidDeviceInfo entry = node->info;
        entry.usage_page = collection.usage_page;
        entry.usage = collection.usage;
        list.push_back(std::move(entry));
      }
    }
    devices_ = std::move(list);
    return {};
  }

  // Refers to the member itself, so references to its entries last only until the next refresh().
  const std::vector<HidDeviceInfo>& devices() const override { return devices_; }

  tamri::expected<std::unique_ptr<RawHidDevice>, std::string> open(const std::string& path) override {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit together with its closing zero byte, which the copy below includes: with
    // the 108-byte field of Linux, 107 characters is the longest accepted.
    if (path.size() >= sizeof address.sun_path) return tamri::unexpected(std::string("path too long"));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return tamri::unexpected(std::string(std::strerror(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // Copied before the close, which may change errno and with it the reason for the failure.
      std::string text = std::strerror(errno);
      ::close(fd);
      return tamri::unexpected(std::move(text));
    }
    fs::path json_path = path;
    json_path.replace_extension(".json");
    std::optional<std::vector<std::uint8_t>> descriptor;
    // An unreadable description does not fail the open; the device then reports no descriptor.
    if (auto node = read_node(json_path)) descriptor = std::move(node->descriptor);
    return std::unique_ptr<RawHidDevice>(std::make_unique<SeamDevice>(fd, std::move(descriptor)));
  }

 private:
  fs::path folder_;
  std::vector<HidDeviceInfo> devices_;
};

}  // namespace

std::unique_ptr<RawHidContext> new_seam_context(std::filesystem::path folder) {
  return std::make_unique<SeamContext>(std::move(folder));
}

}  // namespace tamri::dongle_hid

#endif
