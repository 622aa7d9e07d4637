// Reading, ordering and serving the game board.
#include "leaderboard/leaderboard.h"

#include <chrono>
#include <system_error>

#include "core/expected.h"
#include "core/wall_clock.h"
#include "platform/build_settings.h"
#include "runtime/blocking.h"

namespace tamri::leaderboard {
namespace {

// Downloads the board, ranks it and answers it to the page as JSON. register_commands runs
// fetch_board on the network pool with the BoardGet it was given; fetch_board judges the status,
// then sends the body through parse_board and board_json. A fetch that fails at any of these steps
// is logged and answered as leaderboard_unavailable.
constexpr std::string_view kFetch = "leaderboard_fetch";

}  // namespace

expected<json::OrderedValue, api::CommandError> fetch_board(const BoardGet& get) {
  // Milliseconds since 1970 for the query "t"; 0 for a clock before 1970.
  auto answer = get("t=" + std::to_string(unix_millis_now()));
  if (!answer) return unexpected(api::log_command_failure(kFetch, "leaderboard_unavailable", std::move(answer).error()));
  // A missing file is an empty board, not a failure; the range check below would refuse 404, so
  // this stays first.
  if (answer->status == 404) return json::OrderedValue::array();
  if (answer->status < 200 || answer->status > 299)
    return unexpected(api::log_command_failure(kFetch, "leaderboard_unavailable", platform::status_text(static_cast<int>(answer->status))));
  auto entries = parse_board(answer->body);
  if (!entries) return unexpected(api::log_command_failure(kFetch, "leaderboard_unavailable", std::move(entries).error()));
  return board_json(*entries);
}

platform::HttpsClientOptions board_client_options() {
  platform::HttpsClientOptions options;
  options.user_agent = std::string(platform::kServicesUserAgent);
  options.connect_timeout = std::chrono::seconds(10);
  // Includes connecting: 9 s spent there leaves about 6 s for the rest.
  options.total_timeout = std::chrono::seconds(15);
  return options;
}

BoardGet https_board_get(std::string url, platform::HttpsClientOptions options) {
  // The closure owns its url and options, so it can be called repeatedly after this function
  // returns.
  return [url = std::move(url), options = std::move(options)](std::string query) -> expected<BoardAnswer, std::string> {
    auto client = TAMRI_TRY(platform::HttpsClient::create(options));
    platform::HttpsRequest request;
    request.url = url + "?" + query;
    constexpr std::size_t kMaxBoard = 4 * 1024 * 1024;
    auto response = client.fetch_blocking(std::move(request), kMaxBoard);
    if (!response) return unexpected(std::move(response).error().message);
    // The status is not judged here; a 404 or 500 goes back as an answer for fetch_board.
    return BoardAnswer{response->status, std::move(response->body)};
  };
}

void register_commands(api::Dispatcher& dispatcher, BoardGet get) {
  // The fetch waits on the storage server: it runs on the network pool.
  dispatcher.add_async(std::string(kFetch), [get = std::move(get)] {
    // Copies `get`, so the handler keeps its own for the next call.
    return runtime::run_network([get] { return fetch_board(get); },
                                [](std::error_code why) -> expected<json::OrderedValue, api::CommandError> {
                                  return unexpected(api::log_command_failure(
                                      kFetch, "leaderboard_unavailable", "no thread for the request: " + why.message()));
                                });
  });
  dispatcher.add_async(
      "leaderboard_submit",
      [](std::string, std::int64_t) -> boost::asio::awaitable<expected<void, api::CommandError>> {
        // Refuses without reading the name or the time.
        co_return unexpected(
            api::log_command_failure("leaderboard_submit", "leaderboard_unavailable", "no key in this build"));
      },
      api::Arg<std::string>{"name"}, api::Arg<std::int64_t>{"ms"});
  // Must agree with leaderboard_submit, which refuses every call.
  dispatcher.add("leaderboard_can_submit", api::Runs::Sync, [] { return json::OrderedValue(false); });
}

}  // namespace tamri::leaderboard
