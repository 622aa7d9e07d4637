// The RFCOMM connect: each service's channel from its SDP record, then the socket.
#include <cerrno>

#include "core/expected.h"
#include "transport/bluetooth.h"

namespace tamri::transport {

namespace {

// Tries the serial port service first and GAIA second, asking the platform for the channel and
// then for a socket, and returns the first socket that connects. Each failure overwrites the text
// of the one before, so the caller sees the last one. The errno codes decide the error kind:
// EHOSTDOWN from both services gives DeviceUnreachable, while EHOSTDOWN and then EACCES gives
// ConnectFailed with the text for EACCES.
const char* service_label(RfcommService service) { return service == RfcommService::SerialPort ? "SPP" : "GAIA-legacy"; }

// A headset that is off or out of range answers none of these.
bool means_missing(const PlatformError& error) {
  switch (error.code) {
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ECONNREFUSED: return true;
    default: return false;
  }
}

}  // namespace

tamri::expected<platform::UniqueFd, TransportError> rfcomm_connect(std::string_view device_id, RfcommPlatform& platform) {
  auto address = TAMRI_TRY(parse_device_address(device_id));
  std::string last = "no RFCOMM service accepted a connection";
  bool all_missing = true;
  for (RfcommService service : {RfcommService::SerialPort, RfcommService::Gaia}) {
    auto channel = platform.find_channel(address, service);
    if (!channel) {
      last = std::move(channel.error().text);
      // The text was moved out just above; means_missing reads only the code, which the move
      // leaves intact.
      all_missing = all_missing && means_missing(channel.error());
      continue;
    }
    if (!*channel) {
      last = std::string("the device has no SDP record of the ") + service_label(service) + " service";
      continue;
    }
    auto socket = platform.connect(address, **channel);
    if (socket) return std::move(*socket);
    all_missing = all_missing && means_missing(socket.error());
    last = std::move(socket.error().text);
  }
  std::string text = "RFCOMM connect failed (SPP + GAIA-legacy): " + last;
  if (all_missing) return tamri::unexpected(TransportError::device_unreachable(std::move(text)));
  return tamri::unexpected(TransportError::connect_failed(std::move(text)));
}

}  // namespace tamri::transport
