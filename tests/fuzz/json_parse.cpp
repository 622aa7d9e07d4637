// Strict JSON parsing and typed reading of arbitrary bytes must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "json/read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = tamri::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  (void)tamri::json::read<std::uint8_t>(*parsed);
  (void)tamri::json::read<float>(*parsed);
  (void)tamri::json::read<std::vector<std::string>>(*parsed);
  (void)tamri::json::dump(*parsed);
  return 0;
}
