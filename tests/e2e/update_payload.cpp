// A newer build of the program, as the self-update test installs it: an executable for
// this machine that carries the version marker of the version it is built as (as every
// build of the program does). Started, it writes its arguments, separated by spaces, to
// the file that TAMRI_E2E_STARTED names, and ends. The file appears whole (written aside,
// then renamed): a test that finds it may read it at once.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_update/version_marker.h"

namespace {

[[gnu::used]] constexpr char kVersionMarker[] = TAMRI_VERSION_MARKER_PREFIX TAMRI_UPDATE_PAYLOAD_VERSION;

// Bulk, so that the download arrives in many pieces and the page has progress to show.
[[gnu::used]] constexpr auto kBulk = [] {
  std::array<char, 24 * 1024> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}();

}  // namespace

int main(int argc, char** argv) {
  const char* mark = std::getenv("TAMRI_E2E_STARTED");
  if (!mark) return 2;
  const std::string part = std::string(mark) + ".part";
  std::FILE* out = std::fopen(part.c_str(), "w");
  if (!out) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(out, "%s%s", i > 1 ? " " : "", argv[i]);
  std::fprintf(out, "\n");
  if (std::fclose(out) != 0) return 1;
  return std::rename(part.c_str(), mark) == 0 ? 0 : 1;
}
