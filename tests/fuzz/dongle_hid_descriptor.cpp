// Fuzzes the report descriptor walks with the layout checks, and the serial rule.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dongle-hid/descriptor.h"
#include "dongle-hid/enumerate.h"
#include "fuzz/fuzz_input.h"

using namespace tamri::dongle_hid;

// Cuts a serial of at most 23 bytes off the front of the input, reads a descriptor after it, and
// checks the lookups on the parsed items against each other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tamri::fuzz::Reader in{data, size};
  const auto serial_bytes = in.bytes(in.byte() % 24);
  const std::string serial(serial_bytes.begin(), serial_bytes.end());
  if (auto id = parse_dongle_serial(serial)) tamri::fuzz::check(serial.size() >= 12);
  const auto descriptor = in.bytes(size);
  const auto items = parse_report_descriptor(descriptor);
  for (std::uint32_t id : {3U, 5U, 6U, 0x21U, 0x22U, 0x23U, 0x24U}) {
    for (auto kind : {ReportKind::Input, ReportKind::Output, ReportKind::Feature}) {
      const auto bytes = report_size(items, kind, id);
      // A report has a size exactly when it is present; this must hold for ids the descriptor
      // never mentions too.
      tamri::fuzz::check(bytes.has_value() == report_present(items, kind, id));
    }
  }
  (void)top_level_collections(descriptor);
  return 0;
}
