#include "app/lull.h"

#include <gtest/gtest.h>

namespace qv::app {
namespace {

TEST(LullTest, LetsGoOnceTheLastPieceOfTheStartEndsAndAfterEachLaterStretch) {
  int let_go = 0;
  Lull lull(3, [&] { ++let_go; });
  lull.StartPieceEnded();
  // Work that ends while the start is under way waits for it.
  lull.WorkEnded();
  lull.StartPieceEnded();
  EXPECT_EQ(let_go, 0);
  lull.StartPieceEnded();
  EXPECT_EQ(let_go, 1);
  lull.WorkEnded();
  lull.WorkEnded();
  EXPECT_EQ(let_go, 3);
}

}  // namespace
}  // namespace qv::app
