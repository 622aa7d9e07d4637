// Filter directives: the default filter, overrides and refused texts.
#include "logging/filter.h"

#include <gtest/gtest.h>

namespace tamri::logging {
namespace {

TEST(Filter, DefaultPassesWarnEverywhereAndInfoForOurTargets) {
  auto f = Filter::defaults();
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  // Sharing the tamri_ start is not enough: tamri_runtime is refused at Info just as hyper::client
  // is, while tamri_device_x passes.
  const Case cases[] = {
      {Level::Info, "tamri_app_lib::crash", true},
      {Level::Info, "tamri_app_lib", true},
      {Level::Info, "tamri_protocol::gaia", true},
      {Level::Info, "tamri_firmware", true},
      {Level::Info, "tamri_device_x", true},
      {Level::Info, "tamri_runtime", false},
      {Level::Info, "hyper::client", false},
      {Level::Debug, "tamri_app_lib::session", false},
      {Level::Warn, "hyper::client", true},
      {Level::Error, "anything", true},
      {Level::Trace, "tamri_app_lib", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.passes) << c.target;
}

TEST(Filter, LongestMatchingTargetWinsOverBareLevel) {
  // Spaces around a directive are ignored, and the bare error covers targets that no named
  // directive matches.
  auto f = *Filter::parse(" error , tamri_app=info,tamri_app_lib::session=trace,tamri_app_lib::session::writer=off");
  // Both tamri_app and tamri_app_lib::session match this target; the longer one sets the level, so
  // Trace passes.
  EXPECT_TRUE(f.enabled(Level::Trace, "tamri_app_lib::session::actor"));
  // The off directive is longer still and silences even Error, which the bare level alone would
  // let through.
  EXPECT_FALSE(f.enabled(Level::Error, "tamri_app_lib::session::writer"));
  EXPECT_FALSE(f.enabled(Level::Debug, "tamri_app_lib::api"));
  // Only tamri_app=info can admit this: a directive matches as a plain text prefix, with no ::
  // needed after it.
  EXPECT_TRUE(f.enabled(Level::Info, "tamri_app_lib::api"));
  EXPECT_FALSE(f.enabled(Level::Warn, "other"));
  EXPECT_TRUE(f.enabled(Level::Error, "other"));
}

TEST(Filter, BareLevelAndCaseAndLaterDirectiveWins) {
  auto debug = *Filter::parse("DEBUG");
  EXPECT_TRUE(debug.enabled(Level::Debug, "anything::at::all"));
  EXPECT_FALSE(debug.enabled(Level::Trace, "anything"));
  auto later = *Filter::parse("a=error,a=trace");
  EXPECT_TRUE(later.enabled(Level::Trace, "a"));
  // Without a bare level, targets that no directive names get nothing.
  auto only = *Filter::parse("a=info,");
  EXPECT_FALSE(only.enabled(Level::Error, "b"));
}

TEST(Filter, RefusesTextsThatAreNotDirectives) {
  // One bad directive refuses the whole text, as in the last case despite its valid warn.
  for (const char* text : {"", " , ", "loud", "a=loud", "=info", "a=", "a b=info", "warn,tamri_app=verbose"})
    EXPECT_FALSE(Filter::parse(text)) << '"' << text << '"';
}

}  // namespace
}  // namespace tamri::logging
