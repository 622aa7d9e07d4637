// The dongle firmware manifest reader over arbitrary bytes: never a crash, and every
// manifest it accepts keeps the rules the update relies on (safe paths, digests, sizes,
// readable versions).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "firmware/dongle_check.h"
#include "firmware/dongle_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamri::firmware;
  auto manifest = parse_dongle_manifest(std::span(data, size));
  if (!manifest) {
    (void)to_string(manifest.error());
    return 0;
  }
  for (const auto& release : manifest->releases) {
    if (!parse_firmware_version(release.version)) std::abort();
    for (const auto& package : release.packages)
      if (!check_package_path(package.path) || package.sha256.size() != 64 || package.size == 0) std::abort();
  }
  // The decision never fails on a manifest that read.
  (void)check_dongle_firmware(1, 4, std::nullopt, ManifestWithSource{*manifest, FirmwareSourceKind::Bucket});
  return 0;
}
