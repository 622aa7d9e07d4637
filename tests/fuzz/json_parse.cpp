// Strict parsing, typed reading and the one-pass check of arbitrary bytes must never
// crash, and the check must say of every text what the full reader says.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "json/read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // nlohmann stops at a NUL byte and skips a byte-order mark; the check refuses both.
  const bool readable =
      !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos && tamri::json::Value::accept(text);
  if (tamri::json::well_formed(text) != readable) __builtin_trap();
  struct Ignore final : tamri::json::MemberVisitor {
    void member(std::string_view, std::string_view) override {}
  } ignore;
  const auto walked = tamri::json::for_each_member(text, SIZE_MAX, ignore);
  if (walked.has_value() != (readable && text.find_first_not_of(" \t\r\n") != std::string_view::npos &&
                             text[text.find_first_not_of(" \t\r\n")] == '{'))
    __builtin_trap();

  auto parsed = tamri::json::parse(text);
  if (!parsed) return 0;
  (void)tamri::json::read<std::uint8_t>(*parsed);
  (void)tamri::json::read<float>(*parsed);
  (void)tamri::json::read<std::vector<std::string>>(*parsed);
  (void)tamri::json::dump(*parsed);
  return 0;
}
