// Pairing a headset through bluetoothd without asking the user anything.
#pragma once

#include <string_view>

#include "core/expected.h"
#include "transport/bluez_options.h"
#include "transport/transport_error.h"

namespace tamri::transport {

// Blocking. Success at once when the device is already paired; otherwise up to four
// Device1.Pair() attempts with an agent of our own that answers only for this device
// (confirmations accepted; the "pairingPin" setting given when a PIN is asked for).
// ConnectFailed for a bad address, a device bluetoothd does not know, or all attempts
// failing ("pairing failed after all strategies (last status N)"); Transport for any
// other D-Bus failure, which ends the pairing at once.
tamri::expected<void, TransportError> pair_device(std::string_view device_id, const BluezOptions& options = {});

}  // namespace tamri::transport
