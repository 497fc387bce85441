/*
 * Checks that parse_log_filter reads trimmed directives in any case and refuses the whole text on
 * one bad directive, and that the default filter holds exactly two targets at info.
 */
#include "src/log_setup.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, ParsesDirectivesOrRefusesTheWhole) {
  // The trailing comma adds an empty directive, which is skipped, and "error" is bare, so it sets
  // others.
  auto filter = parse_log_filter(" tallowmere_engine=debug , onnxruntime=WARN,error,");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->targets.at("tallowmere_engine"), level_enum::debug);
  EXPECT_EQ(filter->targets.at("onnxruntime"), level_enum::warn);
  EXPECT_EQ(filter->others, level_enum::err);

  auto silent = parse_log_filter("");
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->targets.empty());
  EXPECT_EQ(silent->others, level_enum::off);

  // Each fails in its own way: an unknown level, an empty target, a directive with no level, and
  // an empty level after a good directive.
  for (const char* bad : {"tallowmere_engine=loud", "=info", "just_a_target", "a=info,b="}) {
    EXPECT_FALSE(parse_log_filter(bad)) << bad;
  }
}

TEST(LogFilter, DefaultShowsOnlyOurTargetAndTheHttpLayer) {
  const LogFilter filter = default_log_filter();
  EXPECT_EQ(filter.targets.at("tallowmere_engine"), level_enum::info);
  EXPECT_EQ(filter.targets.at(kHttpLogTarget), level_enum::info);
  EXPECT_EQ(filter.targets.size(), 2u);
  EXPECT_EQ(filter.others, level_enum::off);
}

}  // namespace
}  // namespace tallowmere
