// Reading the page's interface context and keeping the latest one.
#include "crash/ui_context.h"

#include <gtest/gtest.h>

namespace tamri::crash {
namespace {

// Checks how JSON text becomes a UiContext and how the latest record is kept. Three tests hand
// text to parse_ui_context_text, which gives either a record or an error text, and compare the
// outcome. The last goes through set_ui_context and current_ui_context, whose record outlives the
// call, so it stores its own starting value first.
TEST(UiContext, ReadsMembersWithDefaults) {
  auto full = parse_ui_context_text(
      R"({"screen":"app/eq","recent":["discovery","app/eq"],"locale":"fi","device":"QMX40","firmware":"2.21.0","x":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (UiContext{"app/eq", {"discovery", "app/eq"}, "fi", "QMX40", "2.21.0"}));

  auto minimal = parse_ui_context_text(R"({"screen":"home","device":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (UiContext{"home", {}, "", std::nullopt, std::nullopt}));

  // The array form is positional: screen, recent, locale, device, firmware. The fifth entry is
  // left off here and reads as absent.
  auto array = parse_ui_context_text(R"(["home", ["a"], "de", null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (UiContext{"home", {"a"}, "de", std::nullopt, std::nullopt}));
}

// Null stands for an absent device or firmware, but is refused for screen and locale. A repeated
// key is refused even when its second value is null, and an array of six entries is one too long.
TEST(UiContext, RefusesMissingDuplicateAndMistypedMembers) {
  for (const char* text : {
           R"({"recent":[]})",
           R"({"screen":"a","screen":"b"})",
           R"({"screen":"a","device":"x","device":null})",
           R"({"screen":null})",
           R"({"screen":"a","recent":"b"})",
           R"({"screen":"a","recent":[1]})",
           R"({"screen":"a","locale":null})",
           R"({"screen":"a","firmware":3})",
           R"([])",
           R"(["a",[],"",null,null,null])",
           R"("home")",
           R"({"screen":)",
       })
    EXPECT_FALSE(parse_ui_context_text(text)) << text;
  EXPECT_EQ(parse_ui_context_text(R"({"recent":[]})").error(), "missing field `screen`");
  EXPECT_EQ(parse_ui_context_text(R"({"screen":"a","screen":"b"})").error(), "duplicate field `screen`");
}

TEST(UiContext, EntriesAreReadInKeyOrderAndTheFirstErrorWins) {
  EXPECT_EQ(visit_ui_context_field("screen"), 0u);
  EXPECT_EQ(visit_ui_context_field("firmware"), 4u);
  // Names match by exact case; an unknown one gets 5, one past the index of `firmware`.
  EXPECT_EQ(visit_ui_context_field("Screen"), 5u);
  struct Case {
    const char* text;
    std::string want;  // empty: accepted
  };
  // In the last case `locale` comes first in the text, yet the error names `device`, which sorts
  // before it.
  const std::vector<Case> cases = {
      {R"({"screen":"home"})", ""},
      {R"({"screen":"home","device":null,"firmware":null})", ""},
      {R"({"screen":"home","zzz":{"any":[1]}})", ""},
      {R"({"Screen":"home"})", "missing field `screen`"},
      {R"({"screen":"home","recent":["a",2]})", "invalid type: number, expected a string at `recent`"},
      // "device" sorts before "screen": its error comes first.
      {R"({"device":7})", "invalid type: number, expected a string or null at `device`"},
      {R"({"locale":1,"device":true})", "invalid type: boolean, expected a string or null at `device`"},
  };
  for (const auto& c : cases) {
    auto read = parse_ui_context_text(c.text);
    if (c.want.empty())
      EXPECT_TRUE(read) << c.text;
    else
      EXPECT_EQ(read ? std::string("accepted") : read.error(), c.want) << c.text;
  }
}

TEST(UiContext, StoreReplacesTheWholeRecord) {
  // Fills every field, so that anything left over after the second call would show.
  set_ui_context(UiContext{"a", {"x"}, "en", "QMX40", "1.0"});
  set_ui_context(UiContext{"b", {}, "", std::nullopt, std::nullopt});
  EXPECT_EQ(current_ui_context(), (UiContext{"b", {}, "", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tamri::crash
