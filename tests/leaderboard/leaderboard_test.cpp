// The game board: reading and ordering the board file, and the three commands.
#include "leaderboard/leaderboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture_sink.h"
#include "support/dispatch_call.h"
#include "support/https_server.h"
#include "support/scratch.h"

namespace tamri::leaderboard {
namespace {

// Checks the leaderboard in three layers: the parser on literal JSON, the commands on a canned
// getter, and the HTTPS getter against a local test server. The command tests set the fixture's
// `answer`, call through the dispatcher, then compare the JSON that comes back and the queries the
// getter recorded. The parser tests flatten a board to its comma-joined names, so one string
// comparison covers both which entries were kept and their order.
std::string names(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ",") + e.name;
  return out;
}

// Entries with a blank name or a time of zero or less are dropped without failing the board, so
// the third row keeps only "a". A kept name is not trimmed: " x " comes back with its spaces.
TEST(ParseBoard, Table) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"{}", ""},
      {R"({"entries":[]})", ""},
      {R"({"entries":[{"name":"a","ms":5},{"name":"  ","ms":1},{"name":"b","ms":0},{"name":"c","ms":-3}]})", "a"},
      {R"({"entries":[{"name":"slow","ms":9},{"name":"fast","ms":2,"at":"x"}],"other":true})", "fast,slow"},
      // Equal times by "at" (a prefix first, bytes unsigned), then file order.
      {R"({"entries":[{"name":"3","ms":7,"at":"b"},{"name":"1","ms":7,"at":"a"},{"name":"2","ms":7,"at":"ab"},)"
       R"({"name":"5","ms":7,"at":"\u00e9"},{"name":"4","ms":7,"at":"b"}]})",
       "1,2,3,4,5"},
      {R"({"entries":[{"name":" x ","ms":1}]})", " x "},
  };
  for (const auto& [text, expected] : cases) {
    auto board = parse_board(text);
    // Has to stop the test here, since the next line dereferences the board.
    ASSERT_TRUE(board) << text;
    EXPECT_EQ(names(*board), expected) << text;
  }
  auto entry = parse_board(R"({"entries":[{"name":"a","ms":5}]})");
  EXPECT_EQ(entry->at(0).at, "");
}

// One malformed entry refuses the whole board, unlike a blank name or a zero time, which costs
// only that entry. 9223372036854775808 is one more than a signed 64-bit integer holds.
TEST(ParseBoard, UnreadableFiles) {
  for (std::string_view text :
       {"", "[", R"({"entries":[{"name":"a","ms":1.5}]})", R"({"entries":[{"name":"a","ms":"5"}]})",
        R"({"entries":[{"name":"a","ms":9223372036854775808}]})", R"({"entries":[{"name":"a"}]})",
        R"({"entries":[{"name":"a","ms":1,"ms":2}]})", R"({"entries":{}})", R"({"entries":[{"name":1,"ms":1}]})"})
    EXPECT_FALSE(parse_board(text)) << text;
}

TEST(ParseBoard, KeepsTheHundredFastest) {
  std::string text = R"({"entries":[)";
  // Written slowest first, so the cut has to come after the sort: the first hundred in file order
  // would be 150 down to 51, not 1 to 100. Doubled braces are fmt's escape for literal ones.
  for (int i = 150; i >= 1; --i) text += (i == 150 ? "" : ",") + fmt::format(R"({{"name":"p{}","ms":{}}})", i, i);
  text += "]}";
  auto board = parse_board(text);
  ASSERT_TRUE(board);
  ASSERT_EQ(board->size(), 100u);
  EXPECT_EQ(board->front().ms, 1);
  EXPECT_EQ(board->back().ms, 100);
}

class LeaderboardCommands : public ::testing::Test {
 protected:
  LeaderboardCommands() {
    // Reads `answer` through `this` at each call, so a test can change it between calls without
    // registering again.
    register_commands(calls.dispatcher, [this](std::string query) -> expected<BoardAnswer, std::string> {
      queries.push_back(query);
      return answer;
    });
  }
  test::ScopedCapture capture;
  test::InlineDispatcher calls;
  expected<BoardAnswer, std::string> answer = BoardAnswer{200, "{}"};
  std::vector<std::string> queries;
};

TEST_F(LeaderboardCommands, FetchAnswers) {
  answer = BoardAnswer{200, R"({"entries":[{"name":"b","ms":9,"at":"x"},{"name":"a","ms":3}]})"};
  auto got = calls.call("leaderboard_fetch");
  EXPECT_EQ(got.json, R"([{"name":"a","ms":3,"at":""},{"name":"b","ms":9,"at":"x"}])");
  ASSERT_EQ(queries.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(queries[0].rfind("t=", 0), 0u);
  EXPECT_GT(std::stoll(queries[0].substr(2)), 1'600'000'000'000LL);

  // A 404 counts as an empty board, and its body, which is no JSON, does not turn it into an
  // error.
  answer = BoardAnswer{404, "<html>"};
  EXPECT_EQ(calls.call("leaderboard_fetch").json, "[]");
  answer = BoardAnswer{500, ""};
  EXPECT_EQ(calls.call("leaderboard_fetch").json,
            R"({"code":"leaderboard_unavailable","detail":"500 Internal Server Error"})");
  // A 200 whose body does not parse reports the same code as a failed request; the detail is left
  // unchecked.
  answer = BoardAnswer{200, R"({"entries":[{"name":"a","ms":1.5}]})"};
  auto unreadable = calls.call("leaderboard_fetch");
  EXPECT_NE(unreadable.json.find(R"("code":"leaderboard_unavailable")"), std::string::npos);
  // With no HTTP status at all, the getter's own error text becomes the detail.
  answer = unexpected(std::string("Could not resolve host"));
  EXPECT_EQ(calls.call("leaderboard_fetch").json,
            R"({"code":"leaderboard_unavailable","detail":"Could not resolve host"})");
}

TEST_F(LeaderboardCommands, SubmitAlwaysRefusesAndCanSubmitIsFalse) {
  EXPECT_EQ(calls.call("leaderboard_submit", R"({"name":"me","ms":1234})").json,
            R"({"code":"leaderboard_unavailable","detail":"no key in this build"})");
  // An empty name and a negative time get the same refusal as a valid entry, so the values do not
  // affect the answer.
  EXPECT_EQ(calls.call("leaderboard_submit", R"({"name":"","ms":-1})").json,
            R"({"code":"leaderboard_unavailable","detail":"no key in this build"})");
  // A fraction fails earlier, while the arguments are read, and yields a bare JSON string instead
  // of an object with a code.
  auto fraction = calls.call("leaderboard_submit", R"({"name":"me","ms":1.5})");
  EXPECT_EQ(fraction.json.front(), '"');  // the shell's argument error
  EXPECT_EQ(calls.call("leaderboard_can_submit").json, "false");
  // Neither command reaches the getter.
  EXPECT_TRUE(queries.empty());
}

TEST(LeaderboardHttps, StatusesAndTheQuery) {
  test::ScopedCapture capture;
  test::ScratchDir certs;
  test::TestHttpsServer server{certs.path()};
  auto options = board_client_options();
  auto env = std::make_shared<platform::MapEnvironment>();
  // Names the test server's CA file for the client, and must be in the options before the getter
  // is built from them.
  env->set("TAMRI_TEST_CA_FILE", server.ca_file().string());
  options.environment = env;
  const auto get = https_board_get(server.url(std::string(kBoardPath)), options);

  // No route is set yet, and the fetch still succeeds with an empty list.
  auto missing = fetch_board(get);
  ASSERT_TRUE(missing);
  EXPECT_EQ(json::dump(*missing), "[]");

  server.set(std::string(kBoardPath), test::route(200, R"({"entries":[{"name":"a","ms":4}]})"));
  EXPECT_EQ(json::dump(*fetch_board(get)), R"([{"name":"a","ms":4,"at":""}])");

  server.set(std::string(kBoardPath), test::route(500, "oops"));
  auto failed = fetch_board(get);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "leaderboard_unavailable");
  EXPECT_EQ(failed.error().detail(), "500 Internal Server Error");

  auto requests = server.requests();
  // Three fetches make exactly three requests, so the 500 was not retried.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].user_agent, "tamri-app/1.5.0 (linux)");
  EXPECT_EQ(requests[0].target.rfind(std::string(kBoardPath) + "?t=", 0), 0u) << requests[0].target;
  // The 3 skips "?t=" after the path, leaving only the number.
  EXPECT_GT(std::stoll(requests[0].target.substr(kBoardPath.size() + 3)), 1'600'000'000'000LL);
}

}  // namespace
}  // namespace tamri::leaderboard
