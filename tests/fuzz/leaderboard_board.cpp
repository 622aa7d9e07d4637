// Fuzzes the game board reader with arbitrary board files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "leaderboard/board.h"

// Traps unless an accepted board holds at most kBoardSize entries with times of at least 1 in
// non-descending order; equal neighbours pass. Only accepted boards go on to the JSON writer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto board = tamri::leaderboard::parse_board(std::string_view(reinterpret_cast<const char*>(data), size));
  if (board) {
    if (board->size() > tamri::leaderboard::kBoardSize) __builtin_trap();
    for (std::size_t i = 0; i < board->size(); ++i) {
      if ((*board)[i].ms < 1) __builtin_trap();
      if (i > 0 && (*board)[i - 1].ms > (*board)[i].ms) __builtin_trap();
    }
    (void)tamri::json::dump(tamri::leaderboard::board_json(*board));
  }
  return 0;
}
