#include "common/quoted_path.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

TEST(QuotedPath, EscapesLikeTheConsoleForm) {
  EXPECT_EQ(quoted_path("C:/AI_Models/bge_small_embedding/model.onnx"),
            "\"C:/AI_Models/bge_small_embedding/model.onnx\"");
  EXPECT_EQ(quoted_text("a\\b\"c\td\re\nf"), R"("a\\b\"c\td\re\nf")");
  EXPECT_EQ(quoted_text(std::string("x\0y\x1b", 4)), R"("x\u{0}y\u{1b}")");
  EXPECT_EQ(quoted_text("caf\xC3\xA9 \xE4\xB8\xAD"), "\"caf\xC3\xA9 \xE4\xB8\xAD\"");
  EXPECT_EQ(quoted_text("\xC2\xA0\xE2\x80\x8B"), R"("\u{a0}\u{200b}")");
  EXPECT_EQ(quoted_text("a\xFF"), R"("a\xFF")");
}

}  // namespace
}  // namespace tallowmere
