/*
 * Pins down the kinds that notes accept and the exact set of feedback signals.
 */
#include "knowledge/memkind/memkind.h"

#include <gtest/gtest.h>

namespace qv::memkind {
namespace {

// Covers trimming, case and the blank default; "notes" shows that a near match is refused like any
// other kind.
TEST(NoteKindTest, NormalisesTheWritableKindsAndRefusesTheRest) {
  EXPECT_EQ(NoteKind(" Decision "), "decision");
  EXPECT_EQ(NoteKind(""), "note");
  EXPECT_EQ(NoteKind("  "), "note");
  EXPECT_EQ(NoteKind("RELATIONSHIP"), "relationship");
  EXPECT_EQ(NoteKind("transcript"), std::nullopt);
  EXPECT_EQ(NoteKind("notes"), std::nullopt);
}

TEST(FeedbackSignalsTest, HoldsTheFourSignals) {
  EXPECT_EQ(FeedbackSignals(), (StringSet{"helpful", "not_helpful", "stale", "wrong"}));
}

}  // namespace
}  // namespace qv::memkind
