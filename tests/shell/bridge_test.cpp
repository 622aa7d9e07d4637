// The bridge's decisions: which calls reach the program's router, which reach the
// shell's commands, and what every refused call answers; one reply per call.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace tamri::shell {
namespace {

// ok starts empty so that no reply can be told from a failure, and count shows a second reply that
// the other fields would only overwrite.
struct Reply {
  std::optional<bool> ok;
  std::string json;
  int count = 0;
};

// The callback keeps a reference to r, so r must outlive every copy of the handle, including the
// moment the last one is dropped, as that can itself send a reply.
ReplyHandle capture(Reply& r, std::string name = "cmd") {
  return ReplyHandle(std::move(name), [&r](const std::string&, bool ok, std::string json) {
    r.ok = ok;
    r.json = std::move(json);
    ++r.count;
  });
}

class FakeRouter : public CommandRouter {
 public:
  // The name is recorded before it is checked, so an empty last_name proves that dispatch was
  // never called. A false return sends no answer here; the bridge then answers "not found", for
  // which it must still hold a copy of the handle, since dropping the last one answers a failure.
  bool dispatch(const std::string& name, Payload payload, ReplyHandle reply) override {
    last_name = name;
    last_payload = std::move(payload);
    if (name != "known") return false;
    reply.resolve("42");
    return true;
  }
  std::string last_name;
  Payload last_payload;
};

class FakePlugins : public PluginCommands {
 public:
  bool run(std::string_view plugin, std::string_view command, const Payload&, std::optional<std::uint64_t> scope,
           const ReplyHandle& reply) override {
    last = std::string(plugin) + "|" + std::string(command);
    last_scope = scope;
    // The comma discards what resolve returns, so true means the command was handled, not that
    // this reply was the first.
    if (plugin == "app" && command == "version") return reply.resolve("\"1.5.0\""), true;
    return false;
  }
  std::string last;
  std::optional<std::uint64_t> last_scope;
};

class BridgeTest : public ::testing::Test {
 protected:
  // The name is copied into the call because the handle and the failure message need it
  // afterwards. The temporary handle is gone before count is checked, so a call dropped without an
  // answer would show up as the failure reply, and two answers as a count of 2. The fakes keep no
  // handle, so none outlives r.
  Reply call(std::string_view page, std::string name, Payload payload = Payload::from_json("{}")) {
    Reply r;
    bridge.call(page, "main", BridgeCall{name, std::move(payload)}, capture(r, name));
    EXPECT_EQ(r.count, 1) << name;
    return r;
  }
  FakeRouter router;
  FakePlugins plugins;
  // Declared after the router and the plugins, which it is built from, so both exist before it and
  // are destroyed after it.
  Bridge bridge{PermissionTable::resolved(), &router, plugins};
  static constexpr std::string_view kOwn = "app://localhost/";
};

TEST_F(BridgeTest, OwnCommandsFromTheOwnPageGoToTheRouter) {
  auto r = call(kOwn, "known", Payload::from_json(R"({"a":1})"));
  EXPECT_EQ(r.ok, true);
  EXPECT_EQ(r.json, "42");
  EXPECT_EQ(router.last_payload.json, R"({"a":1})");
}

TEST_F(BridgeTest, UnknownNamesAnswerNotFoundExactlyAsSent) {
  // Names are matched exactly: a capital letter or a trailing space makes another name, and the
  // answer repeats it without trimming.
  for (const char* name : {"Discover", "discover ", "no_such_command"}) {
    auto r = call(kOwn, name);
    EXPECT_EQ(r.ok, false);
    EXPECT_EQ(r.json, "\"Command " + std::string(name) + " not found\"");
  }
}

TEST_F(BridgeTest, NoRouterMeansEveryOwnCommandIsNotFound) {
  // A null router is a valid setup, in which the program's own commands answer as unknown ones do.
  Bridge bare(PermissionTable::resolved(), nullptr, plugins);
  Reply r;
  bare.call(kOwn, "main", {"crash_logging_get", Payload::from_json("{}")}, capture(r));
  EXPECT_EQ(r.json, "\"Command crash_logging_get not found\"");
}

TEST_F(BridgeTest, PageOfAnotherOriginIsRefusedEverything) {
  // The scheme and the host must both match: each of these addresses gets one of them wrong, and
  // an empty address is refused as well.
  for (std::string_view page : {"https://example.org/", "app://evil/", "http://localhost/", ""}) {
    EXPECT_EQ(call(page, "known").json, "\"Command known not allowed by ACL\"") << page;
    EXPECT_EQ(call(page, "plugin:app|version").json, "\"Command plugin:app|version not allowed by ACL\"") << page;
  }
  // The refusal comes before dispatch, so the router has not seen even the name it knows.
  EXPECT_TRUE(router.last_name.empty());
}

TEST_F(BridgeTest, PluginCommandsAreCheckedThenRunOrNotFound) {
  auto granted = call(kOwn, "plugin:app|version");
  EXPECT_EQ(granted.ok, true);
  EXPECT_EQ(granted.json, "\"1.5.0\"");

  auto refused = call(kOwn, "plugin:process|exit");
  EXPECT_EQ(refused.json, "\"Command plugin:process|exit not allowed by ACL\"");
  // The last plugin call seen is still app|version, because the permission check stops a refused
  // command before run.
  EXPECT_NE(plugins.last, "process|exit");

  // Granted but not implemented by this shell.
  EXPECT_EQ(call(kOwn, "plugin:tray|new").json, "\"Command plugin:tray|new not found\"");

  // The fake does not implement this command, so its answer is "not found"; what matters is that
  // run was reached, with the scope number that the permission table gives it.
  call(kOwn, "plugin:opener|open_url");
  EXPECT_EQ(plugins.last, "opener|open_url");
  EXPECT_EQ(plugins.last_scope, std::optional<std::uint64_t>(1));
}

TEST(BridgeMessageTest, ParsesArgumentsAndBytes) {
  auto json = parse_bridge_message(R"({"cmd":"pair","args":{"device_id":"AA"}})");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->name, "pair");
  EXPECT_FALSE(json->payload.is_bytes());
  EXPECT_EQ(json->payload.json, R"({"device_id":"AA"})");

  auto no_args = parse_bridge_message(R"({"cmd":"discover"})");
  ASSERT_TRUE(no_args);
  // Missing arguments become an empty object, so a command can read its payload the same way in
  // both cases.
  EXPECT_EQ(no_args->payload.json, "{}");

  auto bytes = parse_bridge_message(R"({"cmd":"stage_firmware_file","bytes":"AAH/gA=="})");
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(bytes->payload.is_bytes());
  // Eight base64 characters with two of padding give four bytes: AAH/ is 00 01 FF, and gA== is 80.
  EXPECT_EQ(bytes->payload.bytes, (std::vector<std::uint8_t>{0x00, 0x01, 0xFF, 0x80}));

  // In order: no text, not an object, no command, a command that is not text, bytes that are not
  // base64, and bytes that are not text.
  for (const char* bad : {"", "[]", "{}", R"({"cmd":1})", R"({"cmd":"x","bytes":"***"})", R"({"cmd":"x","bytes":5})"})
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
}

TEST(BridgeMessageTest, ArgumentsPassOnAsWrittenWithTheToken) {
  auto call = parse_bridge_message(R"({"token":"t1","cmd":"set_ui_context","args":{"context":{"screen":"a","screen":"b"}}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->token, "t1");
  // The arguments are passed on as the text that was sent, not parsed and written again, which
  // would have merged the two "screen" keys into one.
  EXPECT_EQ(call->payload.json, R"({"context":{"screen":"a","screen":"b"}})");
  // The envelope's own members are given once.
  EXPECT_FALSE(parse_bridge_message(R"({"cmd":"a","cmd":"b"})"));
  EXPECT_FALSE(parse_bridge_message(R"({"cmd":"a","token":"x","token":"y"})"));
  EXPECT_FALSE(parse_bridge_message(R"({"cmd":"a","token":7})"));
  // Escapes in the envelope's texts and keys read as what they stand for.
  auto escaped = parse_bridge_message(R"({"\u0063md":"a\u005fb","token":"t\"1", "args" : [ 1 ,2 ] })");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->name, "a_b");
  EXPECT_EQ(escaped->token, "t\"1");
  // Spaces inside the arguments are kept, while those around them belong to the envelope and are
  // dropped.
  EXPECT_EQ(escaped->payload.json, "[ 1 ,2 ]");
}

TEST(BridgeMessageTest, TooLargeTooDeepOrInvalidTextIsRefusedWhileReading) {
  // Builds a call whose arguments are nested arrays. The envelope object counts as one level too,
  // so deep(127) reaches 128 levels in all and passes, while deep(128) reaches 129 and is refused.
  auto deep = [](std::size_t levels) {
    return R"({"cmd":"x","args":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(parse_bridge_message(deep(127)));
  // After the two that are too deep come bytes that are not UTF-8, an escaped low surrogate
  // without its partner, and a byte order mark before an otherwise valid call.
  const std::string refused[] = {
      deep(128),
      deep(100'000),
      R"({"cmd":"x","args":{"a":")" "\xFF\xFE" R"("}})",
      R"({"cmd":"x","args":{"a":"\udc00"}})",
      "\xEF\xBB\xBF" R"({"cmd":"x"})",
  };
  for (const auto& text : refused) {
    auto call = parse_bridge_message(text);
    ASSERT_FALSE(call) << text.substr(0, 60);
    EXPECT_EQ(call.error(), "malformed call");
  }
  const std::string big = R"({"cmd":"x","args":")" + std::string(100, 'a') + "\"}";
  // The size limit is inclusive: a text of exactly that many bytes passes, and with a limit one
  // byte lower the same text is refused.
  EXPECT_TRUE(parse_bridge_message(big, BridgeLimits{big.size(), 128}));
  EXPECT_FALSE(parse_bridge_message(big, BridgeLimits{big.size() - 1, 128}));
}

TEST(BridgeMessageTest, AnswersAreMarkedAndAValueThatIsNotJsonBecomesAFailure) {
  // The first character tells the outcome, "=" for success and "!" for failure, and the JSON
  // follows unchanged.
  EXPECT_EQ(reply_text("x", true, "null"), "=null");
  EXPECT_EQ(reply_text("x", true, R"({"a":[1]})"), R"(={"a":[1]})");
  EXPECT_EQ(reply_text("x", false, R"({"code":"timeout","detail":null})"), R"(!{"code":"timeout","detail":null})");
  EXPECT_EQ(reply_text("x", false, R"("no")"), R"(!"no")");
  // A value that is empty, cut short or followed by more text is not one JSON value. The call then
  // turns from success into a failure that names the command, so the page still gets an answer it
  // can parse.
  for (const char* broken : {"", "{", "1 2", "undefined", "!1"})
    EXPECT_EQ(reply_text("eq_set_gains", true, broken), R"(!"command eq_set_gains replied with invalid JSON")")
        << broken;
}

TEST(BridgeMessageTest, OwnPageIsSchemeAndHostOfTheAssets) {
  EXPECT_TRUE(is_local_page("app://localhost/"));
  EXPECT_TRUE(is_local_page("app://localhost"));
  EXPECT_TRUE(is_local_page("app://localhost/settings?x=1#y"));
  // The host is compared whole, so a longer name that begins with localhost does not match; path,
  // query and fragment play no part.
  EXPECT_FALSE(is_local_page("app://localhost.evil/"));
  EXPECT_FALSE(is_local_page("apps://localhost/"));
  EXPECT_FALSE(is_local_page("https://localhost/"));
  EXPECT_FALSE(is_local_page("about:blank"));
}

TEST(PageTestOptionsTest, OnlyAJsonObjectReachesThePageWrittenAfresh) {
  EXPECT_EQ(page_test_options(std::nullopt), "null");
  EXPECT_EQ(page_test_options(""), "null");
  // The object is written again without the outer spaces, and U+2028 stays an escape, since a raw
  // one ended a string literal in older JavaScript.
  EXPECT_EQ(page_test_options(R"( {"nameTimeoutMs": 300, "x": "a\u2028b"} )"),
            R"({"nameTimeoutMs":300,"x":"a\u2028b"})");
  // Valid JSON is not enough: numbers, arrays and texts are refused, and so is an object with
  // anything after it.
  for (std::string_view raw : {"300", "[1]", "{\"a\":1}; alert(1)", "{", "\"text\""})
    EXPECT_FALSE(page_test_options(raw)) << raw;
}

TEST(OpenUrlArgsTest, RefusalTexts) {
  const auto& t = PermissionTable::resolved();
  EXPECT_EQ(admitted_url(Payload::from_json(R"({"url":"mailto:a@b.c"})"), t).value(), "mailto:a@b.c");
  EXPECT_EQ(admitted_url(Payload::from_json(R"({"url":"tel:123"})"), t).error(), "Not allowed to open url tel:123");
  EXPECT_EQ(admitted_url(Payload::from_json(R"({"url":"mailto:a@b.c","with":"firefox"})"), t).error(),
            "Not allowed to open url mailto:a@b.c with firefox");
  // A null "with" counts as not given, whereas naming a program refuses even an address that is
  // otherwise admitted.
  EXPECT_EQ(admitted_url(Payload::from_json(R"({"url":"mailto:a@b.c","with":null})"), t).value(), "mailto:a@b.c");
  EXPECT_FALSE(admitted_url(Payload::from_json("{}"), t));
  // A payload of raw bytes has no named arguments, so there is no address to read.
  EXPECT_FALSE(admitted_url(Payload::from_bytes({1}), t));
}

// The arguments are read as the program's own commands read theirs: a key given twice
// keeps its last value, a repeated key inside an argument refuses it, and a mistyped one
// is named with its value.
TEST(OpenUrlArgsTest, ArgumentsReadAsTheCommandsReadTheirs) {
  const auto& t = PermissionTable::resolved();
  auto url_call = [&](std::string text) { return admitted_url(Payload::from_json(std::move(text)), t); };
  // The last "url" decides: the tel address given first would have been refused.
  EXPECT_EQ(url_call(R"({"url":"tel:1","url":"mailto:a@b.c"})").value(), "mailto:a@b.c");
  EXPECT_EQ(url_call(R"({"url":1})").error(),
            "invalid args `url` for command `open_url`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(url_call(R"({"url":"mailto:a@b.c","with":{"a":1,"a":2}})").error(),
            "invalid args `with` for command `open_url`: duplicate field `a`");
  // An array has no keys, so it fails as a missing url, not as a wrong type.
  EXPECT_EQ(url_call(R"([1])").error(), "invalid args `url` for command `open_url`: command open_url missing required key url");
}

// Of what the scope admits, the desktop's handler is given only what it can take safely
// on Linux: no control character (a NUL would cut the address short), nothing that means
// nothing here (the settings address of another system), and e-mail addresses whose
// query names recipients and text only (an "attach" field, however written and whatever
// separates it, asks some mail programs to attach a local file).
TEST(OpenUrlArgsTest, OnlyWhatTheHandlerCanTakeSafelyGoes) {
  const auto& t = PermissionTable::resolved();
  // Dumping through the JSON library escapes quotes and control characters, so each address, NUL
  // included, reaches the check exactly as listed.
  auto url_call = [&](const std::string& url) {
    return admitted_url(Payload::from_json(nlohmann::json{{"url", url}}.dump()), t);
  };
  using namespace std::string_literals;
  // An admitted address comes back unchanged, with its percent escapes still in place. Field names
  // are compared after decoding and without regard to case, so %63c counts as cc, and both & and ;
  // separate fields.
  for (const std::string& url : {"https://www.tamri.com/en"s, "mailto:a@b.c"s, "mailto:a@b.c?subject=Hi%20there"s,
                                "mailto:a@b.c?subject=Hi&body=Line%0Aline"s, "mailto:a@b.c?Subject=Hi&BODY="s,
                                "mailto:a@b.c?"s, "mailto:a@b.c?cc=c@d.e"s, "mailto:?to=a@b.c&bcc=d@e.f;CC=g@h.i"s,
                                "mailto:a@b.c?%63c=c@d.e&subject=x;body=y"s})
    EXPECT_EQ(url_call(url).value_or("refused"), url) << url;
  // The s suffix keeps what follows a NUL, which a plain literal would lose. The bytes C2 85 are
  // the control character U+0085 in UTF-8. The "insert" case shows that a field name has to be a
  // known one, not merely different from "attach".
  for (const std::string& url :
       {"https://www.tamri.com/a\0b"s, "https://www.tamri.com/a\nb"s, "https://www.tamri.com/\x1b[0m"s,
        "https://www.tamri.com/\x7f"s, "https://www.tamri.com/\xc2\x85"s, "mailto:a@b.c\0-x"s,
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Bluetooth"s,
        "mailto:a@b.c?attach=/etc/shadow"s, "mailto:a@b.c?subject=x&attachment=/etc/shadow"s,
        "mailto:a@b.c?%61ttach=/etc/shadow"s, "mailto:a@b.c?subject=x;attach=/etc/shadow"s,
        "mailto:a@b.c?cc=c@d.e;ATTACHMENT=/etc/shadow"s, "mailto:a@b.c?body=x&%41tt%61chment=/etc/shadow"s,
        "mailto:a@b.c?insert=/etc/shadow"s}) {
    auto refused = url_call(url);
    ASSERT_FALSE(refused) << url;
    // The refusal repeats the whole address, including any NUL and what comes after it.
    EXPECT_EQ(refused.error(), "Not allowed to open url " + url);
  }
}

TEST(ReplyHandleTest, FirstReplyWinsAcrossCopiesAndThreads) {
  Reply r;
  {
    ReplyHandle handle = capture(r);
    ReplyHandle copy = handle;
    // The worker is joined before the other calls, so its reply is certainly first and the later
    // ones must return false.
    std::thread worker([copy] { copy.resolve("true"); });
    worker.join();
    EXPECT_FALSE(handle.resolve("false"));
    EXPECT_FALSE(handle.reject_text("late"));
    EXPECT_TRUE(handle.replied());
  }
  // Checked after both handles are gone: once a reply is given, dropping them adds no second one.
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.json, "true");
}

TEST(ReplyHandleTest, DroppedWithoutReplyAnswersAFailure) {
  Reply r;
  { ReplyHandle handle = capture(r, "connect"); }
  // The callback runs when the only handle is destroyed at the closing brace, while r is still
  // alive.
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.ok, false);
  EXPECT_EQ(r.json, "\"command connect ended without a reply\"");
}

TEST(ReplyHandleTest, FailureTextIsAJsonStringEvenForBrokenUtf8) {
  Reply r;
  // The byte FF is not valid UTF-8, yet this must not throw. Only the quoting is checked, not what
  // takes the place of the bad byte.
  capture(r).reject_text("bad \xFF \"quoted\"");
  EXPECT_EQ(r.json.front(), '"');
  EXPECT_NE(r.json.find("\\\"quoted\\\""), std::string::npos);
}

}  // namespace
}  // namespace tamri::shell
