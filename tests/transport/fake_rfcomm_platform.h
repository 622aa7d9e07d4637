// A scripted RFCOMM platform: per service an SDP answer and a connect answer; it records
// every call so that tests see which services were tried.
#pragma once

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/bluetooth.h"

namespace tamri::transport::test {

class FakeRfcommPlatform final : public RfcommPlatform {
 public:
  struct Service {
    tamri::expected<std::optional<std::uint8_t>, PlatformError> sdp = std::optional<std::uint8_t>{};
    // An error, or nothing for a connect that succeeds (one end of a socketpair).
    std::optional<PlatformError> connect_error;
  };

  std::map<RfcommService, Service> services;
  std::vector<std::string> calls;  // "sdp SPP", "connect 3", ...
  std::vector<platform::UniqueFd> peers;  // the far ends of successful connects

  tamri::expected<std::optional<std::uint8_t>, PlatformError> find_channel(BtAddress address,
                                                                           RfcommService service) override {
    std::lock_guard lock(mutex_);
    addresses.push_back(address);
    calls.push_back(std::string("sdp ") + (service == RfcommService::SerialPort ? "SPP" : "GAIA"));
    return services[service].sdp;
  }

  tamri::expected<platform::UniqueFd, PlatformError> connect(BtAddress address, std::uint8_t channel) override {
    std::lock_guard lock(mutex_);
    addresses.push_back(address);
    calls.push_back("connect " + std::to_string(channel));
    for (auto& [service, script] : services) {
      if (script.sdp && *script.sdp == channel) {
        if (script.connect_error) return tamri::unexpected(*script.connect_error);
        break;
      }
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return tamri::unexpected(PlatformError::from_errno(errno));
    peers.emplace_back(fds[1]);
    return platform::UniqueFd(fds[0]);
  }

  std::vector<BtAddress> addresses;

 private:
  std::mutex mutex_;
};

}  // namespace tamri::transport::test
