// The test seam's HID folder (test-seam builds only): `<dir>/<node>.json` describes a
// node as hidapi would list it, `<dir>/<node>.sock` is a Unix SOCK_SEQPACKET socket on
// which each message is one report, report id first. Each open is one connection.
#pragma once

#include <filesystem>
#include <memory>

#include "dongle-hid/raw_hid.h"

namespace tamri::dongle_hid {

std::unique_ptr<RawHidContext> new_seam_context(std::filesystem::path folder);

}  // namespace tamri::dongle_hid
