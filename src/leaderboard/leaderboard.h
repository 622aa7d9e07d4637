// The game's top-100 board, read from object storage. This build holds no submission
// key, so submitting always refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/command_error.h"
#include "api/dispatcher.h"
#include "core/expected.h"
#include "json/json.h"
#include "leaderboard/board.h"
#include "platform/https_client.h"

namespace tamri::leaderboard {

inline constexpr std::string_view kBoardPath = "/tamri-app-game-rankings/sweeper/top100.json";

// What the storage answered.
struct BoardAnswer {
  long status = 0;
  std::string body;
};

// GETs the board with the query "t=<ms>" appended; the error is the client's text.
using BoardGet = std::function<expected<BoardAnswer, std::string>(std::string query)>;

// GETs `url` + "?" + query over a new HTTPS client per request.
BoardGet https_board_get(std::string url, platform::HttpsClientOptions options);
// The standard settings: 10 s to connect, 15 s for the whole exchange.
platform::HttpsClientOptions board_client_options();

expected<json::OrderedValue, api::CommandError> fetch_board(const BoardGet& get);

// "leaderboard_fetch", "leaderboard_submit", "leaderboard_can_submit".
void register_commands(api::Dispatcher& dispatcher, BoardGet get);

}  // namespace tamri::leaderboard
