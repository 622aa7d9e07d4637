// Time bounds of the program's calls to bluetoothd.
#pragma once

#include <chrono>

namespace tamri::transport {

struct BluezOptions {
  // Each D-Bus call: the adapter check, the object listing, discovery and agent calls.
  std::chrono::milliseconds call_timeout{5000};
  // One Device1.Pair() attempt; bluetoothd gives up on a silent headset before that.
  std::chrono::milliseconds pair_timeout{60000};
  // How long an inquiry listens (8 x 1.28 s).
  std::chrono::milliseconds inquiry_window{10240};
};

}  // namespace tamri::transport
