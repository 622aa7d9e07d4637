// The game board file: its entries read, filtered and ordered. Pure: text in, entries out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "json/json.h"

namespace tamri::leaderboard {

inline constexpr std::size_t kBoardSize = 100;

struct Entry {
  std::string name;
  std::int64_t ms = 0;
  std::string at;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The board file's entries without unusable ones (blank name, ms below 1), fastest
// first (ties by "at", byte order; stable), at most 100; or the JSON reader's text.
expected<std::vector<Entry>, std::string> parse_board(std::string_view text);

// [{"name", "ms", "at"}, ...]
json::OrderedValue board_json(const std::vector<Entry>& entries);

}  // namespace tamri::leaderboard
