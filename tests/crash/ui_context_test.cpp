// Reading the page's interface context and keeping the latest one.
#include "crash/ui_context.h"

#include <gtest/gtest.h>

namespace tamri::crash {
namespace {

TEST(UiContext, ReadsMembersWithDefaults) {
  auto full = parse_ui_context_text(
      R"({"screen":"app/eq","recent":["discovery","app/eq"],"locale":"fi","device":"QMX40","firmware":"2.21.0","x":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (UiContext{"app/eq", {"discovery", "app/eq"}, "fi", "QMX40", "2.21.0"}));

  auto minimal = parse_ui_context_text(R"({"screen":"home","device":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (UiContext{"home", {}, "", std::nullopt, std::nullopt}));

  auto array = parse_ui_context_text(R"(["home", ["a"], "de", null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (UiContext{"home", {"a"}, "de", std::nullopt, std::nullopt}));
}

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

TEST(UiContext, StoreReplacesTheWholeRecord) {
  set_ui_context(UiContext{"a", {"x"}, "en", "QMX40", "1.0"});
  set_ui_context(UiContext{"b", {}, "", std::nullopt, std::nullopt});
  EXPECT_EQ(current_ui_context(), (UiContext{"b", {}, "", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tamri::crash
