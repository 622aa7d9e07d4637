// Reading, ordering and serving the game board.
#include "leaderboard/leaderboard.h"

#include <chrono>

#include "report/status_text.h"

namespace tamri::leaderboard {
namespace {

constexpr std::string_view kFetch = "leaderboard_fetch";

}  // namespace

std::string now_millis_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

expected<json::OrderedValue, api::CommandError> fetch_board(const BoardGet& get) {
  auto answer = get("t=" + now_millis_text());
  if (!answer) return unexpected(api::log_command_failure(kFetch, "leaderboard_unavailable", std::move(answer).error()));
  if (answer->status == 404) return json::OrderedValue::array();
  if (answer->status < 200 || answer->status > 299)
    return unexpected(api::log_command_failure(kFetch, "leaderboard_unavailable", report::status_text(answer->status)));
  auto entries = parse_board(answer->body);
  if (!entries) return unexpected(api::log_command_failure(kFetch, "leaderboard_unavailable", std::move(entries).error()));
  return board_json(*entries);
}

void register_commands(api::Dispatcher& dispatcher, BoardGet get) {
  dispatcher.add(std::string(kFetch), api::Runs::Task, [get = std::move(get)] { return fetch_board(get); });
  dispatcher.add(
      "leaderboard_submit", api::Runs::Task,
      [](const std::string&, std::int64_t) -> expected<void, api::CommandError> {
        return unexpected(api::log_command_failure("leaderboard_submit", "leaderboard_unavailable", "no key in this build"));
      },
      api::Arg<std::string>{"name"}, api::Arg<std::int64_t>{"ms"});
  dispatcher.add("leaderboard_can_submit", api::Runs::Sync, [] { return json::OrderedValue(false); });
}

}  // namespace tamri::leaderboard
