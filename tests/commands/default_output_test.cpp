/*
 * Checks the path from the system's id for the default output to the JSON answered to the page.
 * One test feeds ids straight to the classifier, one fixes the exact text of each route, and the
 * last sends the registered command through a real dispatcher and runtime. There the query lambda
 * reads a mode that the test sets before each call, and each call waits for its reply, so the
 * three outcomes run strictly one after another.
 */
#include "commands/default_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "api/dispatcher.h"
#include "runtime/runtime.h"
#include "support/capture_sink.h"
#include "support/time_scale.h"

namespace tamri::commands {
namespace {

using namespace output_route;

TEST(DefaultOutputRoute, Classification) {
  struct Row {
    const char* name;
    std::string id;
    OutputRoute want;
  };
  // An address is a piece of exactly twelve hex digits outside braces. In
  // "7&2A&0&AABBCCDDEEFF_C00000000" the separators & and _ leave AABBCCDDEEFF, answered in lower
  // case; an all-zero piece is passed over and the search goes on. The dongle's vendor and product
  // ids win even where such an address follows.
  const Row rows[] = {
      {"dongle", "USB\\VID_0A12&PID_4007\\5&1234", Dongle{}},
      {"dongle before Bluetooth", "bthenum\\vid_0a12&pid_4007 aabbccddeeff", Dongle{}},
      {"other USB", "usb\\vid_046d&pid_0a44", Other{}},
      {"address after &", "BTHENUM\\{0000110b-0000-1000-8000-00805f9b34fb}_LOCALMFG&0002\\7&2A&0&AABBCCDDEEFF_C00000000",
       Bluetooth{"aabbccddeeff"}},
      {"hands-free", "bthhfenum\\x_001a7dda7113", Bluetooth{"001a7dda7113"}},
      {"low energy", "bthle\\dev_a1b2c3d4e5f6", Bluetooth{"a1b2c3d4e5f6"}},
      {"only inside braces", "bthenum\\{0000110b0000}\\x{aabbccddeeff}", Other{}},
      {"zeros skipped", "bthenum\\000000000000&aabbccddeeff", Bluetooth{"aabbccddeeff"}},
      {"13 characters are no address", "bthenum\\aabbccddeeff0", Other{}},
      {"non-hex 12", "bthenum\\aabbccddeefg", Other{}},
      {"unclosed brace", "bthenum\\{aabbccddeeff", Other{}},
      {"stray closing brace", "bthenum}aabbccddeeff", Bluetooth{"aabbccddeeff"}},
      {"blank", " \t\u00a0 ", Unknown{}},
      {"empty", "", Unknown{}},
      {"plain", "output\\other", Other{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(default_output_route(row.id, kDongleVendorId, kDongleProductId), row.want);
  }
}

TEST(DefaultOutputRoute, Json) {
  // The comparison is on text, so the order of keys counts too: "route" comes before "address",
  // and only the Bluetooth route carries an address.
  EXPECT_EQ(json::dump(serialize_output_route(Bluetooth{"aabbccddeeff"})), R"({"route":"bluetooth","address":"aabbccddeeff"})");
  EXPECT_EQ(json::dump(serialize_output_route(Dongle{})), R"({"route":"dongle"})");
  EXPECT_EQ(json::dump(serialize_output_route(Other{})), R"({"route":"other"})");
  EXPECT_EQ(json::dump(serialize_output_route(Unknown{})), R"({"route":"unknown"})");
}

class NoEvents final : public api::EventEmitter {
 public:
  expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// The query runs on the blocking pool, never on the runtime's thread; a failing or
// throwing query answers "unknown".
TEST(DefaultOutputCommand, QueriesOffTheRuntimeThreadAndAnswersTheRoute) {
  // Declared before the runtime and so destroyed after it.
  tamri::test::ScopedCapture logs;
  runtime::Runtime rt;
  auto runtime_thread = rt.block_on([]() -> boost::asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  // Must stop the test on failure, because the query below dereferences this value.
  ASSERT_TRUE(runtime_thread);
  api::Dispatcher dispatcher(std::make_shared<api::App>(std::make_shared<NoEvents>()), nullptr, rt.executor());
  std::atomic<int> mode = 0;  // 0 answers, 1 fails, 2 throws
  // Set but not reset, so the single check after the last call covers all three queries.
  std::atomic<bool> on_runtime_thread = false;
  register_default_output_command(dispatcher, [&]() -> expected<std::string, std::string> {
    if (std::this_thread::get_id() == *runtime_thread) on_runtime_thread = true;
    if (mode == 1) return unexpected(std::string("Connection refused"));
    if (mode == 2) throw std::runtime_error("lost");
    return std::string("usb\\vid_0a12&pid_4007");
  });
  EXPECT_EQ(dispatcher.runs("default_output"), api::Runs::Task);
  // Turns the callback reply into a plain return value; the promise is captured by reference, so
  // the lambda stays until the answer has arrived.
  auto call = [&] {
    std::promise<std::pair<api::ReplyStatus, std::string>> answered;
    auto answer = answered.get_future();
    dispatcher.dispatch(api::Call{"default_output", json::Value::object(),
                                  api::Reply([&](api::ReplyStatus status, std::string text) {
                                    answered.set_value({status, std::move(text)});
                                  })});
    EXPECT_EQ(answer.wait_for(tamri::test::scaled(std::chrono::seconds(10))), std::future_status::ready);
    return answer.get();
  };
  EXPECT_EQ(call(), std::make_pair(api::ReplyStatus::Ok, std::string(R"({"route":"dongle"})")));
  mode = 1;
  // A failed query still replies with status Ok: the page sees an unknown route, not an error.
  EXPECT_EQ(call(), std::make_pair(api::ReplyStatus::Ok, std::string(R"({"route":"unknown"})")));
  mode = 2;
  EXPECT_EQ(call(), std::make_pair(api::ReplyStatus::Ok, std::string(R"({"route":"unknown"})")));
  EXPECT_FALSE(on_runtime_thread);
  const auto lines = logs.lines();
  // One log line per call, in call order; a wrong count ends the test before the lines are
  // indexed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "default output route=dongle");
  EXPECT_EQ(lines[1], "default output route=unknown");
  EXPECT_EQ(lines[2], "default output route=unknown");
}

}  // namespace
}  // namespace tamri::commands
