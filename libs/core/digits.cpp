// The digit tables, built when the program is compiled.
#include "core/digits.h"

#include <array>
#include <cstdint>

namespace tamri {
namespace {

using Table = std::array<std::int8_t, 256>;

// Each slot starts at -1, so a byte that is no digit can't pass for the digit 0.
constexpr Table hex_table() {
  Table table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return table;
}

constexpr Table base64_table() {
  Table table{};
  table.fill(-1);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A character's place in the alphabet is its value: 'A' 0, 'a' 26, '0' 52, '/' 63.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr Table kHex = hex_table();
constexpr Table kBase64 = base64_table();

}  // namespace

// The cast matters where char is signed: byte 0xE9 would index at -23 instead of 233.
int hex_digit_value(char c) noexcept { return kHex[static_cast<unsigned char>(c)]; }

int base64_value(char c) noexcept { return kBase64[static_cast<unsigned char>(c)]; }

}  // namespace tamri
