// The RFCOMM platform on the kernel's Bluetooth sockets: SDP through libbluetooth, then
// an RFCOMM stream socket.
#include <sys/socket.h>
#include <unistd.h>

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <cerrno>

#include "transport/bluetooth.h"

namespace tamri::transport {

namespace {

// bdaddr_t keeps the address's bytes least significant first.
bdaddr_t to_bdaddr(BtAddress address) {
  bdaddr_t out{};
  // For 0xAABBCCDDEEFF, i = 0 stores 0xFF in b[0] and i = 5 stores 0xAA in b[5].
  for (int i = 0; i < 6; ++i) out.b[i] = static_cast<std::uint8_t>(address >> (8 * i));
  return out;
}

uuid_t service_uuid(RfcommService service) {
  uuid_t uuid{};
  if (service == RfcommService::SerialPort) {
    sdp_uuid16_create(&uuid, SERIAL_PORT_SVCLASS_ID);
  } else {
    static const std::uint8_t gaia[16] = {0x00, 0x00, 0x11, 0x07, 0xD1, 0x02, 0x11, 0xE1,
                                          0x9B, 0x23, 0x00, 0x02, 0x5B, 0x00, 0xA5, 0xA5};
    sdp_uuid128_create(&uuid, gaia);
  }
  return uuid;
}

// Both calls block, and neither keeps state between calls: the SDP session is closed before
// find_channel returns, and connect opens a separate socket.
class KernelRfcommPlatform final : public RfcommPlatform {
 public:
  tamri::expected<std::optional<std::uint8_t>, PlatformError> find_channel(BtAddress address,
                                                                           RfcommService service) override {
    bdaddr_t local{};
    bdaddr_t remote = to_bdaddr(address);
    // Cleared so that a failure that sets no errno is reported as EIO and not as a stale code from
    // an earlier call.
    errno = 0;
    sdp_session_t* session = sdp_connect(&local, &remote, SDP_RETRY_IF_BUSY);
    if (!session) return tamri::unexpected(PlatformError::from_errno(errno ? errno : EIO));
    uuid_t uuid = service_uuid(service);
    // The list stores a pointer to the local uuid, as the next one does to range. Both must
    // outlive the request, and the lists are freed without freeing their data.
    sdp_list_t* search = sdp_list_append(nullptr, &uuid);
    // The high 16 bits are the first attribute id and the low 16 the last, so this asks for 0x0000
    // to 0xFFFF, the whole range.
    std::uint32_t range = 0x0000FFFF;
    sdp_list_t* attributes = sdp_list_append(nullptr, &range);
    sdp_list_t* records = nullptr;
    errno = 0;
    const int status = sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attributes, &records);
    // Saved now because the frees and sdp_close below may change errno. It is used only when
    // status is negative.
    const int search_errno = errno ? errno : EIO;
    sdp_list_free(search, nullptr);
    sdp_list_free(attributes, nullptr);
    std::optional<std::uint8_t> channel;
    for (sdp_list_t* r = records; r; r = r->next) {
      auto* record = static_cast<sdp_record_t*>(r->data);
      sdp_list_t* protocols = nullptr;
      // The first record with a usable port wins. Later records are still visited, because each
      // must be freed.
      if (!channel && sdp_get_access_protos(record, &protocols) == 0) {
        const int port = sdp_get_proto_port(protocols, RFCOMM_UUID);
        // RFCOMM channels run from 1 to 30; a port of 0 means that the record names none.
        if (port > 0 && port <= 30) channel = static_cast<std::uint8_t>(port);
        // Only the list nodes are freed here. The protocol data they point to belongs to the
        // record, so the port is read before sdp_record_free.
        for (sdp_list_t* p = protocols; p; p = p->next) sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
        sdp_list_free(protocols, nullptr);
      }
      sdp_record_free(record);
    }
    sdp_list_free(records, nullptr);
    sdp_close(session);
    if (status < 0) return tamri::unexpected(PlatformError::from_errno(search_errno));
    // Empty when the search worked but gave no usable channel, which callers can tell from an
    // error.
    return channel;
  }

  tamri::expected<platform::UniqueFd, PlatformError> connect(BtAddress address, std::uint8_t channel) override {
    platform::UniqueFd fd(::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM));
    if (!fd) return tamri::unexpected(PlatformError::from_errno(errno));
    // Encrypted; an unauthenticated link key is allowed (never the lowest level).
    bt_security security{};
    security.level = BT_SECURITY_MEDIUM;
    // Set before connecting, so that the level applies to the connection being made.
    if (::setsockopt(fd.get(), SOL_BLUETOOTH, BT_SECURITY, &security, sizeof security) != 0)
      return tamri::unexpected(PlatformError::from_errno(errno));
    sockaddr_rc target{};
    target.rc_family = AF_BLUETOOTH;
    target.rc_bdaddr = to_bdaddr(address);
    target.rc_channel = channel;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
      return tamri::unexpected(PlatformError::from_errno(errno));
    return fd;
  }
};

}  // namespace

std::shared_ptr<RfcommPlatform> kernel_rfcomm_platform() { return std::make_shared<KernelRfcommPlatform>(); }

std::shared_ptr<RfcommPlatform> default_rfcomm_platform() { return kernel_rfcomm_platform(); }

tamri::expected<platform::UniqueFd, TransportError> rfcomm_connect(std::string_view device_id) {
  // The temporary shared_ptr lives until the full expression ends, so the reference stays valid
  // for the whole blocking call.
  return rfcomm_connect(device_id, *default_rfcomm_platform());
}

}  // namespace tamri::transport
