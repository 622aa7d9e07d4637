// Strict parsing, exact-width numbers, records, enumerations and ordered writing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/read.h"

namespace tamri::json {
namespace {

// Text goes through parse into a Value, and read, read_optional and read_record turn a Value into
// typed data or an exact message. Beside that path, read_members, for_each_member and well_formed
// work straight on the text, and their tests hold them to common refusals and to nlohmann's own
// verdict. must_parse feeds the typed tests: when a parse fails it records the failure and returns
// a null Value, so the test can go on. The last tests go the other way and write values out.
Value must_parse(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : Value{};
}

TEST(JsonParse, RefusesWhatNlohmannWouldAcceptSilently) {
  struct Case {
    std::string text;
    ErrorKind kind;
    // An empty part accepts whatever the message says, because searching for an empty string finds
    // it at position 0.
    std::string message_part;
  };
  // Texts with a NUL inside are built with an explicit length, since a plain literal would end at
  // the NUL and the case would test nothing but the part before it.
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", ErrorKind::Data, "duplicate field `a`"},
      {R"({"x":{"b":1,"c":2,"b":3}})", ErrorKind::Data, "duplicate field `b`"},
      {R"([{"k":1},{"k":2,"k":3}])", ErrorKind::Data, "duplicate field `k`"},
      {"\xEF\xBB\xBF{}", ErrorKind::Syntax, "byte-order mark"},
      {"{} x", ErrorKind::Syntax, ""},
      {std::string("{}\0{\"a\":1}", 10), ErrorKind::Syntax, "NUL byte at line 1 column 3"},
      {std::string("[1,\n\"a\0\"]", 9), ErrorKind::Syntax, "NUL byte at line 2 column 3"},
      {"[1,]", ErrorKind::Syntax, ""},
      {"1e400", ErrorKind::Syntax, "overflow"},
      {"\"\xC3\x28\"", ErrorKind::Syntax, ""},
      {R"("\ud800")", ErrorKind::Syntax, ""},
      {"// c\n1", ErrorKind::Syntax, ""},
      {"", ErrorKind::Syntax, ""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().kind, c.kind) << c.text;
    EXPECT_NE(v.error().message.find(c.message_part), std::string::npos) << c.text << " -> " << v.error().message;
    // Library exception prefixes must not leak into the messages.
    EXPECT_EQ(v.error().message.find("[json.exception"), std::string::npos) << v.error().message;
  }
}

TEST(JsonParse, NestingDeeperThan127IsRefused) {
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse(nested(127, "[", "]")).has_value());
  // The opening piece {"a": has 5 characters, so the first 127 * 5 are the openings alone. A 1
  // then goes in as the innermost value, because an object member cannot lack one.
  EXPECT_TRUE(parse(nested(127, "{\"a\":", "}").substr(0, 127 * 5) + "1" + std::string(127, '}')).has_value());
  auto deep = parse(nested(128, "[", "]"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, ErrorKind::Syntax);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse("{\"k\":\n" + nested(127, "[", "]") + "}").error().message,
            "recursion limit exceeded at line 2 column 127");
  // Far too deep to copy or write without overflowing the stack: refused, not parsed.
  EXPECT_FALSE(parse(nested(1'000'000, "[", "]")).has_value());
  // Brackets inside strings, escaped quotes included, are text.
  auto text = must_parse("[\"\\\"" + std::string(300, '[') + "\"]");
  // The 300 brackets would be past the limit if the depth count did not skip strings, and the
  // escaped quote before them must not end the string early.
  EXPECT_EQ(text[0].get<std::string>(), "\"" + std::string(300, '['));
}

TEST(JsonParse, SameKeyInSeparateObjectsAndTrailingWhitespaceAreFine) {
  // Duplicate keys are judged per object: k occurs four times here, once in each of four objects.
  auto v = must_parse(R"( {"a":{"k":1},"b":{"k":2},"c":[{"k":3},{"k":4}]} )" "\n");
  EXPECT_EQ(v["c"][1]["k"], 4);
}

TEST(JsonMembers, KeepOrderRepeatedKeysAndNumbersAsWritten) {
  // Unlike parse, read_members accepts repeated keys, at the top and inside values, and hands them
  // back in the order written.
  auto members = read_members(R"( {"b": [1, -2, 2.50, 1.0E+2, {"k":1,"k":[true,null]}], "a":"\u00e4\n", "b": {} } )");
  ASSERT_TRUE(members) << members.error().message;
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "b");
  // Blanks between tokens are gone, but 2.50 and 1.0E+2 keep their spelling, which a trip through
  // a double would lose.
  EXPECT_EQ((*members)[0].text, R"([1,-2,2.50,1.0E+2,{"k":1,"k":[true,null]}])");
  EXPECT_EQ((*members)[1].key, "a");
  EXPECT_EQ((*members)[1].text, "\"\xC3\xA4\\n\"");
  EXPECT_EQ((*members)[2].text, "{}");
  EXPECT_TRUE(read_members("{}").value().empty());
}

// What both member readers refuse: any text that is not one object, and nesting past
// their depth limit. `read` takes a text and, optionally, the limit.
template <typename Read>
void expect_one_object_within_depth(Read read) {
  for (std::string_view text : {"[]", "1", "\"x\"", "null", "", "{", "{} {}", "{\"a\":1,}", "\xEF\xBB\xBF{}",
                                "{\"a\":\"\xFF\"}", "{\"a\":\"\\ud800\"}", "{\"a\" 1}", "{\"a\":[1}"})
    EXPECT_FALSE(read(text).has_value()) << text;
  EXPECT_FALSE(read(std::string_view("{}\0{\"a\":1}", 10)).has_value());
  // The object itself is one level, so depth - 1 brackets go inside it: nested(3) is {"a":[[]]}.
  auto nested = [](std::size_t depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The default limit here is 128 levels, one more than parse allows.
  EXPECT_TRUE(read(nested(128)).has_value());
  auto deep = read(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Refused while reading: a depth that would overflow the stack if walked recursively.
  EXPECT_FALSE(read(nested(1'000'000)).has_value());
  EXPECT_TRUE(read(nested(3), 3).has_value());
  EXPECT_FALSE(read(nested(4), 3).has_value());
}

TEST(JsonMembers, RefusesWhatIsNotOneObjectAndStopsAtTheDepthLimit) {
  // The forwarding lambda is needed because a function passed by name loses its default arguments,
  // and the helper calls its reader both with and without a limit.
  expect_one_object_within_depth([](auto&&... args) { return read_members(args...); });
}

// The members the walk shows, collected: (key, value as written).
struct Slice {
  // The key is a copy, whereas text below is a view into the input and is valid only as long as
  // that input lives.
  std::string key;
  std::string_view text;
};
expected<std::vector<Slice>, Error> member_slices(std::string_view text, std::size_t max_depth = 128) {
  struct Collect final : MemberVisitor {
    std::vector<Slice> members;
    void member(std::string_view key, std::string_view value) override { members.push_back({std::string(key), value}); }
  } collect;
  // A failed walk returns the error and drops whatever members were collected before it.
  if (auto walked = for_each_member(text, max_depth, collect); !walked) return unexpected(std::move(walked).error());
  return std::move(collect.members);
}

TEST(JsonMemberSlices, ValuesAreSlicesOfTheTextAsWritten) {
  // Kept in a named string because the slices point into it until the end of the test.
  const std::string text = R"( {"b": [1, -2, 2.50, {"k":1,"k":[true,null]}], "\u0061":"\u00e4\n" ,"b" : {} , "c":-0.5e3} )";
  auto members = member_slices(text);
  ASSERT_TRUE(members) << members.error().message;
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "b");
  EXPECT_EQ((*members)[0].text, R"([1, -2, 2.50, {"k":1,"k":[true,null]}])");
  EXPECT_EQ((*members)[1].key, "a");
  EXPECT_EQ((*members)[1].text, R"("\u00e4\n")");
  EXPECT_EQ((*members)[2].key, "b");
  EXPECT_EQ((*members)[2].text, "{}");
  EXPECT_EQ((*members)[3].text, "-0.5e3");
  // Brackets and quotes inside strings are text.
  auto quoted = member_slices(R"({"s":"]}\"[{","t":["}"]})");
  // A bracket count that ignored strings would end the first value too early, at the quoted ] or
  // }.
  ASSERT_TRUE(quoted);
  EXPECT_EQ((*quoted)[0].text, R"("]}\"[{")");
  EXPECT_EQ((*quoted)[1].text, R"(["}"])");
  EXPECT_TRUE(member_slices("{}").value().empty());
}

TEST(JsonMemberSlices, RefusesWhatReadMembersRefuses) {
  expect_one_object_within_depth([](auto&&... args) { return member_slices(args...); });
}

// The one-pass check says what the full reader says of every text: each case is put to
// nlohmann's own acceptance and to the check, alone and as a member value. The check is
// stricter in two things: a byte-order mark is refused (as every reader here does), and so
// is a NUL byte, where nlohmann stops reading and lets whatever follows it pass.
TEST(JsonWellFormed, AgreesWithTheReaderOnEveryKindOfText) {
  const std::vector<std::string> texts = {
      // values and blanks
      "0", "-0", " \t\r\n1 \n", "[]", "{}", "[ ]", "{ }", "null", "true", "false", "\"\"",
      R"({"a":[1,{"b":null}],"c":"d"})", "", " ", "nul", "True", "[1,]", "[,1]", "{\"a\":1,}", "{,}",
      "{\"a\"}", "{\"a\":}", "{1:2}", "[1 2]", "1 2", "{} {}", "[", "]", "{\"a\":1", "[1]]",
      std::string("1\0", 2), std::string("[\0]", 3), std::string("{}\0{\"cmd\":1}", 12), "\xEF\xBB\xBF" "1", "\xEF\xBB" "1", "/*c*/1",
      // numbers
      "01", "-", "-01", "1.", ".5", "1.5e", "1e+", "1E-2", "1e400", "-1e400", "1e-400", "+1",
      "18446744073709551616", "-9223372036854775809", "1.7976931348623157e308", "1.7976931348623159e308",
      std::string(308, '9'), std::string(309, '9'), "1" + std::string(308, '0') + ".5", "0x10", "1_0", "NaN",
      "Infinity", "-Infinity",
      // strings: escapes, surrogates, control characters, UTF-8
      R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\uD83D\uDE00")", R"("\ud800")", R"("\udc00")",
      R"("\ud800\u0041")", R"("\ud800\udbff")", R"("\uDBFF\uDFFF")", R"("\u12")", R"("\u12G4")", R"("\x")",
      R"("\')", "\"a\tb\"", "\"\x1f\"", "\"\x7f\"", "\"a", "\"\\", "\"\\u",
      "\"\xC2\x80\"", "\"\xC1\xBF\"", "\"\xDF\xBF\"", "\"\xE0\xA0\x80\"", "\"\xE0\x9F\xBF\"", "\"\xED\x9F\xBF\"",
      "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x90\x80\x80\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xC2\"", "\"\xE1\x80\"", "\"\xFF\"", "\xC3\xA4",
  };
  auto reader = [](std::string_view text) {
    // Adds the two stricter rules to nlohmann's verdict, so one equality can be asserted for the
    // whole table.
    return !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos && Value::accept(text);
  };
  for (const auto& text : texts) {
    EXPECT_EQ(well_formed(text), reader(text)) << '[' << text << ']';
    // As a member value the text is followed by a closing brace, which catches a check that relies
    // on the end of the input, such as for an unfinished number or string.
    const std::string member = "{\"k\":" + text + "}";
    EXPECT_EQ(well_formed(member), reader(member)) << '[' << member << ']';
    // The member walk must give the same verdict as the check on the wrapped text.
    EXPECT_EQ(member_slices(member).has_value(), reader(member)) << '[' << member << ']';
  }
}

TEST(JsonWellFormed, NestingPastTheLimitIsRefusedWithoutWalkingIt) {
  // Without a limit argument a depth of 1000 passes, well past the 128 of the member readers.
  EXPECT_TRUE(well_formed(std::string(1000, '[') + std::string(1000, ']')));
  // Two levels fit a limit of 2. The next line has three.
  EXPECT_TRUE(well_formed("[[1]]", 2));
  EXPECT_FALSE(well_formed("[[[1]]]", 2));
  EXPECT_FALSE(well_formed(std::string(1'000'000, '['), 128));
}

TEST(JsonRead, IntegerWidthsAreExact) {
  struct Case {
    std::string text;
    std::optional<long long> u8, i8, u64, i64;  // none: refused
  };
  // A number written with a fraction or an exponent counts as floating point, so 3.0 and 1e2 are
  // refused by the integer reads although their values are whole.
  const std::vector<Case> cases = {
      {"0", 0, 0, 0, 0},
      {"255", 255, std::nullopt, 255, 255},
      {"256", std::nullopt, std::nullopt, 256, 256},
      {"-1", std::nullopt, -1, std::nullopt, -1},
      {"-128", std::nullopt, -128, std::nullopt, -128},
      {"-129", std::nullopt, std::nullopt, std::nullopt, -129},
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt /*checked below*/, std::nullopt},
      {"3.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"\"3\"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Value v = must_parse(c.text);
    auto u8 = read<std::uint8_t>(v);
    auto i8 = read<std::int8_t>(v);
    auto i64 = read<std::int64_t>(v);
    EXPECT_EQ(u8.has_value(), c.u8.has_value()) << c.text;
    // Tests both sides first, so a disagreement is reported by the line above and an empty
    // optional is not read.
    if (u8 && c.u8) { EXPECT_EQ(*u8, *c.u8); }
    EXPECT_EQ(i8.has_value(), c.i8.has_value()) << c.text;
    if (i8 && c.i8) { EXPECT_EQ(*i8, *c.i8); }
    EXPECT_EQ(i64.has_value(), c.i64.has_value()) << c.text;
    if (i64 && c.i64) { EXPECT_EQ(*i64, *c.i64); }
    // An empty u64 column is skipped, not taken as a refusal. 9223372036854775808 is 2^63, too big
    // for the long long in the table, so it is checked after the loop.
    if (c.u64) {
      EXPECT_EQ(read<std::uint64_t>(v).value(), static_cast<std::uint64_t>(*c.u64)) << c.text;
    }
  }
  EXPECT_EQ(read<std::uint64_t>(must_parse("9223372036854775808")).value(), 9223372036854775808ull);
  EXPECT_EQ(read<std::uint64_t>(must_parse("18446744073709551615")).value(), 18446744073709551615ull);
}

TEST(JsonRead, MismatchMessages) {
  struct Case {
    std::string text;
    // A plain function pointer, so the lambdas below must not capture anything. They ask for the
    // error at once, so a row's text has to be one that the read refuses.
    std::string (*read_message)(const Value&);
    std::string message;
  };
  auto u8 = [](const Value& v) { return read<std::uint8_t>(v).error().message; };
  auto i64 = [](const Value& v) { return read<std::int64_t>(v).error().message; };
  auto u64 = [](const Value& v) { return read<std::uint64_t>(v).error().message; };
  auto boolean = [](const Value& v) { return read<bool>(v).error().message; };
  auto text = [](const Value& v) { return read<std::string>(v).error().message; };
  auto f32 = [](const Value& v) { return read<float>(v).error().message; };
  auto list = [](const Value& v) { return read<std::vector<std::string>>(v).error().message; };
  const std::vector<Case> cases = {
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"1.5", u64, "invalid type: floating point `1.5`, expected u64"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"\"true\"", boolean, "invalid type: string \"true\", expected a boolean"},
      {"null", boolean, "invalid type: null, expected a boolean"},
      {"1", text, "invalid type: integer `1`, expected a string"},
      {"[]", text, "invalid type: sequence, expected a string"},
      {"{}", boolean, "invalid type: map, expected a boolean"},
      {"false", u8, "invalid type: boolean `false`, expected u8"},
      {"1e39", f32, "invalid value: floating point `1e+39`, expected f32"},
      {"\"x\"", f32, "invalid type: string \"x\", expected f32"},
      {"[\"a\",2]", list, "invalid type: integer `2`, expected a string"},
      {"\"a\"", list, "invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read_message(must_parse(c.text)), c.message) << c.text;
}

TEST(JsonRead, FloatsRoundToNearestAndRefuseOverflow) {
  EXPECT_FLOAT_EQ(read<float>(must_parse("3.4e38")).value(), 3.4e38f);
  EXPECT_EQ(read<float>(must_parse("7")).value(), 7.0f);
  // Too small for a float, and so rounded to zero instead of refused. The comparison treats both
  // signs of zero as equal.
  EXPECT_EQ(read<float>(must_parse("-1e-50")).value(), -0.0f);
  EXPECT_EQ(read<double>(must_parse("18446744073709551615")).value(), 18446744073709551615.0);
  // Just below the midpoint between the largest float and 2^128, so it rounds down to the largest
  // float.
  EXPECT_EQ(narrow_to_f32(0x1.fffffefffffffp127), 0x1.fffffep127f);
  // Exactly the midpoint, where rounding to even would go up to infinity, so there is no result.
  EXPECT_EQ(narrow_to_f32(0x1.ffffffp127), std::nullopt);
}

TEST(JsonRead, OptionalMembers) {
  const Value v = must_parse(R"({"a":"x","n":null,"b":true})");
  EXPECT_EQ(read_optional<std::string>(v, "a").value(), "x");
  // A missing member and a null one both give an empty optional.
  EXPECT_EQ(read_optional<std::string>(v, "z").value(), std::nullopt);
  EXPECT_EQ(read_optional<std::string>(v, "n").value(), std::nullopt);
  // A member of the wrong type is an error and is not treated as absent.
  EXPECT_EQ(read_optional<std::string>(v, "b").error().message, "invalid type: boolean `true`, expected a string");
}

struct Context {
  std::string screen;
  std::vector<std::string> recent;
  std::string locale;
  std::optional<std::string> device;
};

// The fields are bound to the members of c, and read_record fills them in place. Their order is
// also the order of the values in the array form, so moving one changes which element goes where.
// A member listed with field must be present, and one listed with field_or_default keeps its
// initial value when absent.
expected<Context, Error> read_context(const Value& v) {
  Context c;
  auto r = read_record(v, "struct Context",
                       {field("screen", c.screen), field_or_default("recent", c.recent),
                        field_or_default("locale", c.locale), field_or_default("device", c.device)});
  if (!r) return unexpected(r.error());
  return c;
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // An unknown member such as "other" is passed over, and a null device reads as empty.
  auto c = read_context(must_parse(R"({"screen":"eq","other":[1,{}],"device":null})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->screen, "eq");
  EXPECT_TRUE(c->recent.empty());
  EXPECT_EQ(c->device, std::nullopt);

  // Two of four elements are enough, because the two left out have defaults.
  auto a = read_context(must_parse(R"(["home",["a","b"]])"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->recent, (std::vector<std::string>{"a", "b"}));

  struct Case {
    std::string text;
    std::string message;
  };
  // Names are case-sensitive, so Screen does not fill screen. The empty array fails because its
  // first element has no default, and a fifth element is refused instead of ignored.
  const std::vector<Case> cases = {
      {R"({"Screen":"x"})", "missing field `screen`"},
      // members are visited in ascending key order: "device" before "screen"
      {R"({"device":5})", "invalid type: integer `5`, expected a string"},
      {R"({"recent":["a",1],"screen":"x"})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid length 0, expected struct Context with 4 elements"},
      {R"(["a",[],"",null,1])", "invalid length 5, expected fewer elements in array"},
      {"\"eq\"", "invalid type: string \"eq\", expected struct Context"},
  };
  for (const auto& k : cases) EXPECT_EQ(read_context(must_parse(k.text)).error().message, k.message) << k.text;
}

TEST(JsonUnknownVariant, NamesTheChoices) {
  EXPECT_EQ(unknown_variant("ANC", {"anc", "transparency", "off"}).message,
            "unknown variant `ANC`, expected one of `anc`, `transparency`, `off`");
  // Two choices are joined with "or", while three are listed after "one of".
  EXPECT_EQ(unknown_variant("x", {"a", "b"}).message, "unknown variant `x`, expected `a` or `b`");
}

TEST(JsonWrite, KeepsRecordOrderAndNeverThrows) {
  OrderedValue record;
  record["code"] = "x";
  record["detail"] = nullptr;
  // Added last and expected last in the output, although it would come first in alphabetical
  // order.
  record["a"] = 1;
  EXPECT_EQ(dump(record), R"({"code":"x","detail":null,"a":1})");

  OrderedValue settings;
  settings["crashLogging"] = true;
  EXPECT_EQ(dump_pretty(settings), "{\n  \"crashLogging\": true\n}");

  // FF cannot occur in UTF-8. The writer puts U+FFFD in its place, where nlohmann's default would
  // throw.
  Value bad = std::string("a\xFFz");
  EXPECT_EQ(dump(bad), "\"a\xEF\xBF\xBDz\"");
}

}  // namespace
}  // namespace tamri::json
