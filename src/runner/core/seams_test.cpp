/*
 * Checks that OrFree fills a missing budget but leaves Review null, and that HasArtifacts tells
 * the default Free from a supplied type derived from it.
 */
#include "runner/core/seams.h"

#include <gtest/gtest.h>

#include "runner/core/free.h"

namespace qv::runner {
namespace {

TEST(SeamsTest, OrFreeFillsAllButTheReviewAndIsNoHarvester) {
  const Seams free = Seams().OrFree();
  EXPECT_EQ(free.Budget->CheckBudget(Decimal(9), 0, Decimal(1), std::nullopt, "api").State, BudgetState::kOK);
  EXPECT_EQ(free.Review, nullptr);
  EXPECT_FALSE(free.HasArtifacts());

  struct Harvester : Free {};
  EXPECT_TRUE(Seams{.Artifacts = std::make_shared<Harvester>()}.OrFree().HasArtifacts());
}

}  // namespace
}  // namespace qv::runner
