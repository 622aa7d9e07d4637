// The Unix-socket stand-in for the RFCOMM connect, in test-seam builds only.
#include "transport/rfcomm_test_seam.h"

#ifdef TAMRI_TEST_SEAMS
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <string>
#endif

namespace tamri::transport {

#ifdef TAMRI_TEST_SEAMS
namespace {

// Stands in for Bluetooth with one Unix stream socket per headset address in a directory.
// find_channel looks for the socket file and connect opens it, both building the same path, so the
// connect logic runs unchanged on top. The directory comes from the environment, and without it no
// platform is made.
class UnixSocketRfcomm final : public RfcommPlatform {
 public:
  explicit UnixSocketRfcomm(std::string dir) : dir_(std::move(dir)) {}

  // Every service lives on the one socket: channel 1 when it exists.
  tamri::expected<std::optional<std::uint8_t>, PlatformError> find_channel(BtAddress address, RfcommService) override {
    struct stat st {};
    // A missing file or one that isn't a socket is an empty result, not an error.
    if (::stat(path_of(address).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::optional<std::uint8_t>{};
    return std::optional<std::uint8_t>{1};
  }

  tamri::expected<platform::UniqueFd, PlatformError> connect(BtAddress address, std::uint8_t) override {
    const std::string path = path_of(address);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Keeps room for the terminating zero that the zeroed addr supplies: with a 108-byte sun_path,
    // 107 characters fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) return tamri::unexpected(PlatformError::from_errno(ENAMETOOLONG));
    std::copy(path.begin(), path.end(), addr.sun_path);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return tamri::unexpected(PlatformError::from_errno(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // A socket nobody listens on is a headset without the service.
      const int code = errno == ENOENT ? ECONNREFUSED : errno;
      // ENOENT arises when the file vanishes between find_channel and here.
      return tamri::unexpected(PlatformError::from_errno(code));
    }
    return fd;
  }

 private:
  std::string path_of(BtAddress address) const { return dir_ + "/" + format_bt_address(address); }
  std::string dir_;
};

}  // namespace

std::shared_ptr<RfcommPlatform> test_seam_rfcomm_platform(const platform::Environment& env) {
  auto dir = env.get("TAMRI_TEST_RFCOMM_DIR");
  if (!dir || dir->empty()) return nullptr;
  return std::make_shared<UnixSocketRfcomm>(*dir);
}
#else
// Same signature, so callers need no conditional code of their own.
std::shared_ptr<RfcommPlatform> test_seam_rfcomm_platform(const platform::Environment&) { return nullptr; }
#endif

}  // namespace tamri::transport
