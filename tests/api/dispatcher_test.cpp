// The dispatcher: lookup by exact name, argument reading and its failure texts, sync and
// task commands, and exactly one reply per call.
#include <gtest/gtest.h>

#include <deque>

#include "api/dispatcher.h"
#include "runtime/runtime.h"
#include "support/capture_sink.h"
#include "support/time_scale.h"
#include "support/dispatch_call.h"

namespace tamri {

namespace test_commands {
// Lives in a named namespace outside the test's own, so that the reader below can be specialised
// for it before an argument of this type is declared.
enum class AncMode { Anc, Transparency, Off };
}

template <>
struct json::Reader<test_commands::AncMode> {
  // A name, as the program's mode arguments are written.
  static expected<test_commands::AncMode, Error> read(const Value& v) {
    using test_commands::AncMode;
    // A value of the wrong type and an unknown name fail with different texts, so the type is
    // checked before the name is looked at.
    if (!v.is_string()) return unexpected(invalid_type(v, "one of `anc`, `transparency`, `off`"));
    const auto& name = v.get_ref<const std::string&>();
    // Names match exactly, case included: "ANC" passes all three comparisons and ends as an
    // unknown variant.
    if (name == "anc") return AncMode::Anc;
    if (name == "transparency") return AncMode::Transparency;
    if (name == "off") return AncMode::Off;
    return unexpected(unknown_variant(name, {"anc", "transparency", "off"}));
  }
};

namespace api {
namespace {

using test_commands::AncMode;

// Counts the handlers that were entered, so a count of zero proves that a failed argument stopped
// the call before its handler.
struct FakeAppState {
  int calls = 0;
};
// Empty, because a state is looked up by its type; here it only has to be registered.
struct FakeDongles {};
// Never registered with an app, which makes list_dongles fail on its state and not on an argument.
struct NeverManaged {};

using test::NullEmitter;

// Tasks wait in a queue until the test runs them, as a runtime's worker would.
struct ManualExecutor {
  std::deque<std::function<void()>> tasks;
  // The returned function refers to this executor, so the executor must outlive the dispatcher
  // that holds it.
  Spawn spawn() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void run_all() {
    // Each task leaves the queue before it runs, so one that queues another cannot disturb the
    // entry in use, and the loop goes on to run the new one as well.
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
};

// Collects what replies deliver, in order of delivery. The replies it makes point back to it, and
// a reply dropped unsent still delivers, so queued tasks must be run or cleared before the test
// ends.
struct Replies {
  std::vector<std::pair<ReplyStatus, std::string>> received;
  Reply make() {
    return Reply([this](ReplyStatus status, std::string text) { received.emplace_back(status, std::move(text)); });
  }
};

// A compile-time fact: a reply can be sent only from an rvalue, and cannot be copied.
template <class R>
concept SendableFromLvalue = requires(R& r, const json::OrderedValue& v) { r.ok(v); };
// Sending from a named reply does not compile, which makes each sender write std::move and so show
// that the reply is used up.
static_assert(!SendableFromLvalue<Reply>);
static_assert(!std::is_copy_constructible_v<Reply> && !std::is_copy_assignable_v<Reply>);

// Registers a small set of commands, each picked for one way of taking its parts: state, required,
// optional or free-form arguments, or the whole body. No test depends on what the real commands of
// these names do.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : app(std::make_shared<App>(std::make_shared<NullEmitter>())), dispatcher(app, executor.spawn()) {
    app->states().manage(std::make_shared<FakeAppState>());
    app->states().manage(std::make_shared<FakeDongles>());
    // Takes whatever parts a command declares and succeeds without a value, which reaches the page
    // as null.
    auto null_result = [](auto&&...) -> expected<void, CommandError> { return {}; };

    // Declares no argument, so its payload is never examined: raw bytes and a list are both
    // accepted.
    dispatcher.add("discover", Runs::Task, null_result, AppContext{}, State<FakeAppState>{"state"});
    // Echoes its argument, so a test can tell which of several calls a reply belongs to.
    dispatcher.add(
        "pair", Runs::Task,
        [](FakeAppState& state, std::string device_id) -> expected<json::OrderedValue, CommandError> {
          ++state.calls;
          return json::OrderedValue(device_id);
        },
        State<FakeAppState>{"state"}, Arg<std::string>{"device_id"});
    // Two required arguments, read in the order given here; the failure names the first one that
    // is missing.
    dispatcher.add("confirm", Runs::Task, null_result, State<FakeAppState>{"state"}, Arg<std::string>{"kind"},
                   Arg<bool>{"proceed"});
    dispatcher.add("dongle_set_local_mic_mute", Runs::Task, null_result, State<FakeDongles>{"service"},
                   Arg<std::string>{"device_id"}, Arg<bool>{"enabled"});
    // The fixed text shows that the optional argument came through empty, which is so both for a
    // missing key and for null.
    dispatcher.add(
        "dongle_set_mode", Runs::Task,
        [](std::string, std::string, std::optional<std::string> transport) -> json::OrderedValue {
          return transport ? json::OrderedValue(*transport) : json::OrderedValue("given none");
        },
        Arg<std::string>{"device_id"}, Arg<std::string>{"mode"}, Arg<std::optional<std::string>>{"transport"});
    dispatcher.add("anc_set_mode", Runs::Task, null_result, Arg<AncMode>{"mode"});
    // Returns a plain value where others return an expected one; the dispatcher takes both kinds
    // of handler.
    dispatcher.add(
        "soundscape_seek", Runs::Sync, [](std::uint64_t ms) -> json::OrderedValue { return ms; },
        Arg<std::uint64_t>{"position_ms"});
    dispatcher.add("leaderboard_submit", Runs::Task, null_result, Arg<std::string>{"name"},
                   Arg<std::int64_t>{"ms"});
    dispatcher.add(
        "crash_logging_set", Runs::Sync, [](bool enabled) -> json::OrderedValue { return enabled; },
        Arg<bool>{"enabled"});
    // Receives the payload as it came, so the handler itself checks for raw bytes. The failure is
    // therefore a command error, with a code and a log record, and not an argument failure.
    dispatcher.add(
        "stage_firmware_file", Runs::Task,
        [](const Payload& payload) -> expected<json::OrderedValue, CommandError> {
          const auto* bytes = std::get_if<RawBody>(&payload);
          if (!bytes) return unexpected(command_error_with_text("stage_firmware_file", "firmware_file_invalid",
                                                                "not a raw body"));
          return json::OrderedValue(bytes->size());
        },
        Body{});
    dispatcher.add("list_dongles", Runs::Sync, null_result, State<NeverManaged>{"service"});
    // Takes JSON values of whatever type, null included, but both keys still have to be present.
    dispatcher.add("eq_set_band_gain", Runs::Task, null_result, Arg<json::Value>{"band"}, Arg<json::Value>{"gain_db"});
    // Replies with the argument dumped to text, so a test can see exactly which value was read.
    // That text is itself sent as a JSON string, hence the escaped quotes in the expected replies.
    dispatcher.add(
        "send_feedback", Runs::Task, [](json::Value req) -> json::OrderedValue { return json::dump(req); },
        Arg<json::Value>{"req"});
  }

  // The same, with the payload as the page wrote it.
  std::pair<ReplyStatus, std::string> call_text(std::string name, std::string text) {
    // Drops replies from an earlier call in the same test, so the count below covers this call
    // alone.
    replies.received.clear();
    EXPECT_TRUE(dispatcher.dispatch(json_call(std::move(name), std::move(text), replies.make())));
    executor.run_all();
    EXPECT_EQ(replies.received.size(), 1u);
    // A missing reply has already failed the check above; the stand-by value only avoids reading
    // the front of an empty list.
    return replies.received.empty() ? std::pair{ReplyStatus::Err, std::string()} : replies.received.front();
  }

  // Dispatches, runs any task, and returns the one reply.
  std::pair<ReplyStatus, std::string> call(std::string name, Payload payload) {
    replies.received.clear();
    EXPECT_TRUE(dispatcher.dispatch(Call{std::move(name), std::move(payload), replies.make()}));
    // Does nothing for a sync command, which has already replied, so one helper serves both kinds.
    executor.run_all();
    EXPECT_EQ(replies.received.size(), 1u);
    return replies.received.empty() ? std::pair{ReplyStatus::Err, std::string()} : replies.received.front();
  }

  // Builds a payload from parsed JSON without the page's own text, so tests about repeated keys go
  // through call_text instead.
  static Payload j(std::string_view text) { return json::parse(text).value(); }

  test::ScopedCapture capture;
  // The executor and the app must stay above the dispatcher: members are built in this order, and
  // the dispatcher's initialiser uses both.
  ManualExecutor executor;
  Replies replies;
  std::shared_ptr<App> app;
  Dispatcher dispatcher;
};

// Argument failures are sent as one JSON string; this removes the quoting so they compare as plain
// text. Command errors are objects and are compared as sent.
std::string text_of(const std::string& json_text) { return json::parse(json_text).value().get<std::string>(); }

// The page may show or match these texts, so they are compared in full and not by a fragment.
TEST_F(DispatcherTest, ArgumentReadingFailureTexts) {
  struct Case {
    std::string command;
    Payload payload;
    std::string text;
  };
  // A list or null is treated like an object without the key, while raw bytes have a text of their
  // own. For numbers, -1 is an invalid value for u64 but 1.5 an invalid type, and
  // 9223372036854775808 is one above the largest i64.
  const std::vector<Case> cases = {
      {"pair", j("{}"), "invalid args `device_id` for command `pair`: command pair missing required key device_id"},
      {"pair", RawBody{1, 2, 3},
       "invalid args `device_id` for command `pair`: command pair expected a value for key device_id but the IPC call "
       "used a bytes payload"},
      {"pair", j(R"({"device_id":7})"),
       "invalid args `device_id` for command `pair`: invalid type: integer `7`, expected a string"},
      {"confirm", j("[]"), "invalid args `kind` for command `confirm`: command confirm missing required key kind"},
      {"confirm", j("null"), "invalid args `kind` for command `confirm`: command confirm missing required key kind"},
      {"confirm", j(R"({"kind":"commit"})"),
       "invalid args `proceed` for command `confirm`: command confirm missing required key proceed"},
      {"dongle_set_local_mic_mute", j("{}"),
       "invalid args `device_id` for command `dongle_set_local_mic_mute`: command dongle_set_local_mic_mute missing "
       "required key device_id"},
      {"dongle_set_mode", RawBody{},
       "invalid args `device_id` for command `dongle_set_mode`: command dongle_set_mode expected a value for key "
       "device_id but the IPC call used a bytes payload"},
      {"dongle_set_mode", j(R"({"device_id":"a","mode":"hq","transport":5})"),
       "invalid args `transport` for command `dongle_set_mode`: invalid type: integer `5`, expected a string"},
      {"anc_set_mode", j(R"({"mode":"ANC"})"),
       "invalid args `mode` for command `anc_set_mode`: unknown variant `ANC`, expected one of `anc`, `transparency`, "
       "`off`"},
      {"soundscape_seek", j(R"({"position_ms":-1})"),
       "invalid args `position_ms` for command `soundscape_seek`: invalid value: integer `-1`, expected u64"},
      {"soundscape_seek", j(R"({"position_ms":1.5})"),
       "invalid args `position_ms` for command `soundscape_seek`: invalid type: floating point `1.5`, expected u64"},
      {"leaderboard_submit", j(R"({"name":"a","ms":9223372036854775808})"),
       "invalid args `ms` for command `leaderboard_submit`: invalid value: integer `9223372036854775808`, expected "
       "i64"},
      {"crash_logging_set", j(R"({"enabled":"true"})"),
       "invalid args `enabled` for command `crash_logging_set`: invalid type: string \"true\", expected a boolean"},
      {"crash_logging_set", j(R"({"enabled":null})"),
       "invalid args `enabled` for command `crash_logging_set`: invalid type: null, expected a boolean"},
      {"list_dongles", j("{}"),
       "state not managed for field `service` on command `list_dongles`. You must call `.manage()` before using this "
       "command"},
      {"eq_set_band_gain", j(R"({"band":"x"})"),
       "invalid args `gain_db` for command `eq_set_band_gain`: command eq_set_band_gain missing required key gain_db"},
  };
  for (const auto& c : cases) {
    auto [status, reply] = call(c.command, c.payload);
    EXPECT_EQ(status, ReplyStatus::Err) << c.command;
    EXPECT_EQ(text_of(reply), c.text);
  }
  // A byte payload fails an optional argument too (auracast_join's `code`), not only a
  // required one.
  const Payload bytes = RawBody{1};
  // Read directly through the argument type, because the fixture registers no auracast_join
  // command.
  auto code = Arg<std::optional<std::string>>{"code"}.take(CallView{"auracast_join", bytes, *app});
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(),
            "invalid args `code` for command `auracast_join`: command auracast_join expected a value for key code but "
            "the IPC call used a bytes payload");

  // The pair handler was never entered, although three of the rows above called it.
  EXPECT_EQ(app->states().get<FakeAppState>()->calls, 0);
  // Argument reading failures are not command errors: nothing is logged.
  EXPECT_TRUE(capture.records().empty());
}

// Extra keys are ignored, and an optional argument may be missing or null. 18446744073709551615,
// the largest u64, has to come back digit for digit, which a conversion to floating point would
// not allow.
TEST_F(DispatcherTest, CommandsRunWithTheirArguments) {
  struct Case {
    std::string command;
    Payload payload;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"pair", j(R"({"device_id":"AA:BB:CC:DD:EE:FF","extra":[1]})"), R"("AA:BB:CC:DD:EE:FF")"},
      {"discover", RawBody{9}, "null"},
      {"discover", j("[1,2]"), "null"},
      {"dongle_set_mode", j(R"({"device_id":"a","mode":"hq"})"), R"("given none")"},
      {"dongle_set_mode", j(R"({"device_id":"a","mode":"hq","transport":null})"), R"("given none")"},
      {"dongle_set_mode", j(R"({"device_id":"a","mode":"hq","transport":"le"})"), R"("le")"},
      {"anc_set_mode", j(R"({"mode":"transparency"})"), "null"},
      {"soundscape_seek", j(R"({"position_ms":18446744073709551615})"), "18446744073709551615"},
      {"crash_logging_set", j(R"({"enabled":true,"other":"x"})"), "true"},
      {"stage_firmware_file", RawBody{1, 2, 3}, "3"},
      {"eq_set_band_gain", j(R"({"band":"x","gain_db":null})"), "null"},
  };
  for (const auto& c : cases) {
    auto [status, reply] = call(c.command, c.payload);
    EXPECT_EQ(status, ReplyStatus::Ok) << c.command << " " << reply;
    EXPECT_EQ(reply, c.reply) << c.command;
  }
}

// Uses the page's text, because a parsed object can no longer show that a key was written twice.
// Text that is not JSON acts like a payload without the key and does not go unanswered.
TEST_F(DispatcherTest, AKeyGivenTwiceInsideAnArgumentRefusesIt) {
  struct Case {
    std::string command;
    std::string text;
    ReplyStatus status;
    std::string reply;  // the value, or the failure's text
  };
  // The start shared by the failures of this one argument, so the rows show only what differs.
  const std::string feedback = "invalid args `req` for command `send_feedback`: ";
  const std::vector<Case> cases = {
      {"send_feedback", R"({"req":{"name":"a","name":"b"}})", ReplyStatus::Err, feedback + "duplicate field `name`"},
      {"send_feedback", R"({"req":{"attachment":{"name":"x","data_base64":"","name":"y"}}})", ReplyStatus::Err,
       feedback + "duplicate field `name`"},
      {"send_feedback", R"({"req":{"list":[{"a":1},{"b":2,"b":3}]}})", ReplyStatus::Err,
       feedback + "duplicate field `b`"},
      // At the top a key given twice keeps its last value, whatever the first held.
      {"send_feedback", R"({"req":{"n":1},"req":{"n":2}})", ReplyStatus::Ok, R"("{\"n\":2}")"},
      {"send_feedback", R"({"req":{"n":1,"n":1},"req":{"n":2}})", ReplyStatus::Ok, R"("{\"n\":2}")"},
      {"send_feedback", R"({"req":{"n":2},"req":{"n":1,"n":1}})", ReplyStatus::Err, feedback + "duplicate field `n`"},
      // Only the argument that holds the repetition is refused; an optional one too.
      {"send_feedback", R"({"req":{"n":1},"other":{"x":1,"x":2}})", ReplyStatus::Ok, R"("{\"n\":1}")"},
      {"dongle_set_mode", R"({"device_id":"a","mode":"hq","transport":{"t":1,"t":2}})", ReplyStatus::Err,
       "invalid args `transport` for command `dongle_set_mode`: duplicate field `t`"},
      {"pair", "not json", ReplyStatus::Err,
       "invalid args `device_id` for command `pair`: command pair missing required key device_id"},
  };
  for (const auto& c : cases) {
    auto [status, reply] = call_text(c.command, c.text);
    EXPECT_EQ(status, c.status) << c.text;
    // Only failure texts are unquoted; values are compared as the JSON that was sent, escapes
    // included.
    EXPECT_EQ(status == ReplyStatus::Err ? text_of(reply) : reply, c.reply) << c.text;
  }
}

// A JSON payload makes the handler itself fail. Unlike an argument failure, this is sent as an
// object and leaves one record that names the command.
TEST_F(DispatcherTest, CommandErrorsAreSentAsTheirObject) {
  auto [status, reply] = call("stage_firmware_file", j("{}"));
  EXPECT_EQ(status, ReplyStatus::Err);
  EXPECT_EQ(reply, R"({"code":"firmware_file_invalid","detail":"not a raw body"})");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].field("command"), "stage_firmware_file");
}

// Names are matched exactly, so a different case, a trailing space or an empty name counts as
// unknown. The dispatcher then returns false and sends nothing.
TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  for (std::string name : {"Discover", "discover ", "", "plugin:event|listen"}) {
    Call c{name, j("{}"), replies.make()};
    // The move only offers the call; a false result means that nothing was taken from it, which
    // the checks below rely on.
    EXPECT_FALSE(dispatcher.dispatch(std::move(c)));
    // Not taken: the caller still holds the call and its reply.
    EXPECT_TRUE(c.reply.pending());
    EXPECT_EQ(c.command, name);
    // Answered by hand, since a reply destroyed while still pending would deliver an error of its
    // own and upset the count.
    std::move(c.reply).fail_text("Command " + c.command + " not found");  // as the shell answers
  }
  ASSERT_EQ(replies.received.size(), 4u);
  EXPECT_EQ(text_of(replies.received[0].second), "Command Discover not found");
  // Two spaces: one ends the name that was asked for, the other belongs to the message.
  EXPECT_EQ(text_of(replies.received[1].second), "Command discover  not found");

  replies.received.clear();
  Call pair{"Pair", j("{}"), replies.make()};
  // The pattern a caller follows: offer the call, and on false answer it from the same object.
  if (!dispatcher.dispatch(std::move(pair))) std::move(pair.reply).fail_text("Command " + pair.command + " not found");
  ASSERT_EQ(replies.received.size(), 1u);
  EXPECT_EQ(text_of(replies.received[0].second), "Command Pair not found");
}

// Separates the two kinds by when the reply appears: during dispatch for a sync command, and not
// before the queue is run for a task.
TEST_F(DispatcherTest, SyncRepliesBeforeReturningTasksFromTheirTask) {
  EXPECT_TRUE(dispatcher.dispatch(Call{"crash_logging_set", j(R"({"enabled":false})"), replies.make()}));
  // Present without running the queue, which is also checked to be empty.
  EXPECT_EQ(replies.received.size(), 1u);
  EXPECT_TRUE(executor.tasks.empty());

  replies.received.clear();
  // Two calls of the same task command in flight: each gets its own reply, in the order
  // the tasks finish.
  EXPECT_TRUE(dispatcher.dispatch(Call{"pair", j(R"({"device_id":"first"})"), replies.make()}));
  EXPECT_TRUE(dispatcher.dispatch(Call{"pair", j(R"({"device_id":"second"})"), replies.make()}));
  EXPECT_TRUE(replies.received.empty());
  ASSERT_EQ(executor.tasks.size(), 2u);
  // Taking the first task out and running it last reverses the finishing order, so replies tied to
  // the order of the calls would show up as a swap.
  auto first = std::move(executor.tasks.front());
  executor.tasks.pop_front();
  executor.run_all();
  first();
  ASSERT_EQ(replies.received.size(), 2u);
  EXPECT_EQ(replies.received[0].second, R"("second")");
  EXPECT_EQ(replies.received[1].second, R"("first")");
}

TEST_F(DispatcherTest, EveryCallGetsExactlyOneReply) {
  // A task that the runtime drops without running still answers its call, once.
  EXPECT_TRUE(dispatcher.dispatch(Call{"pair", j(R"({"device_id":"x"})"), replies.make()}));
  // Destroying the queued task destroys the reply it owns, and a reply still pending at that point
  // answers with an error.
  executor.tasks.clear();
  ASSERT_EQ(replies.received.size(), 1u);
  EXPECT_EQ(replies.received[0].first, ReplyStatus::Err);

  // Sending consumes the reply: a moved-from reply delivers nothing more, on a second
  // send or when destroyed.
  replies.received.clear();
  {
    // The inner block ends before the count is checked, so the destructors of both objects have
    // also had their chance to send again.
    Reply reply = replies.make();
    Reply moved = std::move(reply);
    std::move(moved).ok(json::OrderedValue(1));
    EXPECT_FALSE(moved.pending());
    std::move(moved).ok(json::OrderedValue(2));  // NOLINT(bugprone-use-after-move): the point of the test
  }
  ASSERT_EQ(replies.received.size(), 1u);
  EXPECT_EQ(replies.received[0].second, "1");
}

// Adding a taken name returns false and changes nothing: pair is still a task although the second
// attempt asked for sync. An unknown name has no kind.
TEST_F(DispatcherTest, RegistrationKeepsTheFirstEntry) {
  EXPECT_FALSE(dispatcher.add("pair", Runs::Sync, [] { return json::OrderedValue(0); }));
  EXPECT_EQ(dispatcher.runs("pair"), Runs::Task);
  EXPECT_EQ(dispatcher.runs("nope"), std::nullopt);
  EXPECT_TRUE(dispatcher.has("anc_set_mode"));
}

// A coroutine handler runs as a task on the runtime; the state and arguments it was
// handed stay alive while it waits.
TEST(CoroutineCommands, RunOnTheRuntimeWithTheirPartsAlive) {
  runtime::Runtime rt;
  auto app = std::make_shared<App>(std::make_shared<NullEmitter>());
  app->states().manage(std::make_shared<FakeAppState>());
  // No spawn function is given, since these commands need only the executor that runs their
  // coroutines.
  Dispatcher dispatcher(app, nullptr, rt.executor());
  dispatcher.add_async(
      "soundscape_artwork",
      [](FakeAppState& state, std::string id) -> boost::asio::awaitable<expected<json::OrderedValue, CommandError>> {
        // Forces a real suspension, so the state and the id below are used after dispatch may long
        // have returned; parts that were not kept alive would be gone by then.
        co_await runtime::sleep_for(std::chrono::milliseconds(5));
        // Counted before the id is checked, so the empty id counts and the call without an id,
        // which never gets this far, does not.
        ++state.calls;
        if (id.empty()) co_return unexpected(log_command_failure("soundscape_artwork", "invalid_argument", "id: "));
        co_return json::OrderedValue(id + "!");
      },
      State<FakeAppState>{"state"}, Arg<std::string>{"id"});
  EXPECT_EQ(dispatcher.runs("soundscape_artwork"), Runs::Task);

  // Replies can arrive from the runtime's threads, so the list is touched only under this mutex,
  // and the condition wakes the waiting test.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<ReplyStatus, std::string>> received;
  auto call = [&](const char* args) {
    Reply reply([&](ReplyStatus status, std::string text) {
      std::lock_guard lock(mutex);
      received.emplace_back(status, std::move(text));
      cv.notify_all();
    });
    EXPECT_TRUE(dispatcher.dispatch(Call{"soundscape_artwork", json::parse(args).value(), std::move(reply)}));
  };
  call(R"({"id": "abc"})");
  call(R"({"id": ""})");
  call(R"({})");
  // Locked only after the three calls, because the callback takes the same mutex and a reply
  // delivered on this thread during dispatch would otherwise block for good.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, tamri::test::scaled(std::chrono::seconds(10)), [&] { return received.size() == 3; }));
  // The calls may finish in whatever order, so sorting fixes it: the success comes first, then the
  // two errors by text, where a leading quote sorts before a brace.
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received[0], std::make_pair(ReplyStatus::Ok, std::string(R"("abc!")")));
  EXPECT_EQ(received[1].second,
            R"("invalid args `id` for command `soundscape_artwork`: command soundscape_artwork missing required key id")");
  EXPECT_EQ(received[2].second, R"({"code":"invalid_argument","detail":"id: "})");
  // Two of the three calls reached the handler: "abc" and the empty id.
  EXPECT_EQ(app->states().get<FakeAppState>()->calls, 2);

  // A coroutine command takes its parts as a synchronous one does: an argument read as
  // the page wrote it keeps a key given twice.
  dispatcher.add_async(
      "co_text", [](std::string text) -> boost::asio::awaitable<json::OrderedValue> { co_return json::OrderedValue(text); },
      ArgText{"context"});
  // The key k is there twice. The parsed value can hold it only once, so the call carries this
  // text as well, and the argument is read from the text.
  const std::string page_text = R"({"context":{"k":1,"k":2}})";
  // The lock is still held here, so the callback has to wait until wait_for releases it; that
  // works because this reply is not delivered on the calling thread.
  EXPECT_TRUE(dispatcher.dispatch(Call{"co_text", json::Value::parse(page_text),
                                       Reply([&](ReplyStatus status, std::string text) {
                                         std::lock_guard lock(mutex);
                                         received.emplace_back(status, std::move(text));
                                         cv.notify_all();
                                       }),
                                       page_text}));
  ASSERT_TRUE(cv.wait_for(lock, tamri::test::scaled(std::chrono::seconds(10)), [&] { return received.size() == 4; }));
  // Added after the sort, so the new reply is the last entry.
  EXPECT_EQ(received[3], std::make_pair(ReplyStatus::Ok, std::string(R"("{\"k\":1,\"k\":2}")")));
  lock.unlock();

  // Without a runtime to run it, the call is still answered.
  Dispatcher no_runtime(app, nullptr);
  no_runtime.add_async("co", []() -> boost::asio::awaitable<json::OrderedValue> { co_return json::OrderedValue(1); });
  std::string text;
  // Starts as Ok so that the error expected below can only have come from the callback.
  ReplyStatus status = ReplyStatus::Ok;
  EXPECT_TRUE(no_runtime.dispatch(Call{"co", json::Value::object(), Reply([&](ReplyStatus s, std::string t) {
                                         status = s;
                                         text = std::move(t);
                                       })}));
  // Checked without waiting: with no runtime, the error is delivered before dispatch returns.
  EXPECT_EQ(status, ReplyStatus::Err);
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace api
}  // namespace tamri
