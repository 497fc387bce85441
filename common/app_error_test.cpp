/*
 * Tests the error chain and Result: context() adds outer messages, report() produces the single,
 * two-message and numbered forms, from_os gives the OS message form, and Result carries either a
 * value or an error, with context() adding to errors only.
 */
#include "common/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tallowmere {
namespace {

TEST(AppError, ContextWrapsAndOutermostIsShown) {
  AppError error = AppError("disk full").context("Failed to write").context("Ingestion failed");
  EXPECT_EQ(error.outermost(), "Ingestion failed");
  EXPECT_EQ(error.messages(),
            (std::vector<std::string>{"Ingestion failed", "Failed to write", "disk full"}));
}

TEST(AppError, ReportForms) {
  EXPECT_EQ(AppError("boom").report(), "Error: boom\n");
  // With exactly one cause there is no index, only four spaces.
  EXPECT_EQ(AppError("inner").context("outer").report(), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(AppError("root cause").context("middle").context("top").report(),
            "Error: top\n\nCaused by:\n    0: middle\n    1: root cause\n");
  // Further lines of a cause are indented under its text.
  EXPECT_EQ(AppError("a\nb").context("top").report(), "Error: top\n\nCaused by:\n    a\n    b\n");
  // In the numbered form, continuation lines are indented seven spaces so they start under the
  // text after "1: ".
  EXPECT_EQ(AppError("a\nb").context("m").context("top").report(),
            "Error: top\n\nCaused by:\n    0: m\n    1: a\n       b\n");
}

TEST(AppError, OsErrorForm) {
  // This expectation holds only where EADDRINUSE is 98 and strerror words it this way.
  EXPECT_EQ(AppError::from_os(EADDRINUSE).outermost(), "Address already in use (os error 98)");
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  Result<int> bad = AppError("no");
  ASSERT_FALSE(bad);
  // context() on a failed Result makes the new message the outermost one, so outermost() shows it
  // rather than "no".
  EXPECT_EQ(std::move(bad).context("while counting").error().outermost(), "while counting");

  Result<void> done = ok();
  EXPECT_TRUE(done);
  Result<void> failed = AppError("x");
  // The original message and the context message make a chain of two.
  EXPECT_EQ(std::move(failed).context("y").error().messages().size(), 2u);
}

}  // namespace
}  // namespace tallowmere
