// The test build's stand-in for SDP and the RFCOMM socket: with TAMRI_TEST_RFCOMM_DIR
// set, connecting to headset AA:BB:CC:DD:EE:FF connects the Unix stream socket
// <dir>/AA:BB:CC:DD:EE:FF, whatever form the device id had. A missing or refusing socket
// is a missing service. Builds without TAMRI_TEST_SEAMS read no such variable.
#pragma once

#include <memory>

#include "platform/environment.h"
#include "transport/bluetooth.h"

namespace tamri::transport {

// The seam's platform when the build has the test seams and the variable is set (and
// not empty); null otherwise.
std::shared_ptr<RfcommPlatform> test_seam_rfcomm_platform(const platform::Environment& env);

}  // namespace tamri::transport
