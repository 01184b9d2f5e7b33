/*
 * Checks that an Error keeps its kind and detail while it is wrapped, and that Result and TRY
 * carry values and errors between functions. Find and Doubled form a small call chain for this:
 * Find fails with a kind, Wrap adds context, and TRY returns the error from Doubled.
 */
#include "base/result.h"

#include <memory>
#include <optional>
#include <string>

#include "support/matchers.h"

namespace qv {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::IsOkAnd;

constexpr ErrorKind kErrMissing{"missing"};
// Same text as kErrMissing but another object, so a comparison by message would wrongly match it.
constexpr ErrorKind kErrLookalike{"missing"};

TEST(ErrorTest, KindsAreFoundByIdentityThroughEveryCause) {
  // The kind sits in the second argument, one Wrap deep, so a search of only the first cause would
  // miss it.
  const Error error = Errorf("{} (while {})", Error("other"), Error(kErrMissing).Wrap("read {}", "a"));
  EXPECT_EQ(error.Message(), "other (while read a: missing)");
  EXPECT_TRUE(error.Is(kErrMissing));
  EXPECT_FALSE(error.Is(kErrLookalike));
  EXPECT_FALSE(Errorf("{}", error.Message()).Is(kErrMissing));
  EXPECT_TRUE(Errorf("{}: x", kErrMissing).Is(kErrMissing));
  EXPECT_TRUE(Error("own words").WithKind(kErrMissing).Is(kErrMissing));
}

TEST(ErrorTest, NearestDetailSurvivesWrapping) {
  const Error error = Error("refused").WithDetail(404).Wrap("fetch").WithDetail(502).Wrap("sync");
  EXPECT_EQ(error.Message(), "sync: fetch: refused");
  EXPECT_THAT(error.As<int>(), testing::Pointee(502));
  EXPECT_EQ(error.As<std::string>(), nullptr);
}

Result<std::unique_ptr<int>> Find(bool present) {
  if (!present) return kErrMissing;
  return std::make_unique<int>(7);
}

Result<int> Doubled(bool present) {
  TRY(Status());
  const std::unique_ptr<int> found = TRY(Find(present).Wrap("find {}", "seven"));
  return *found * 2;
}

TEST(ResultTest, TryYieldsTheValueOrReturnsTheError) {
  EXPECT_THAT(Doubled(true), IsOkAnd(14));
  EXPECT_THAT(Doubled(false), FailsWith("find seven: missing"));
  EXPECT_THAT(Doubled(false), FailsAs(kErrMissing));
}

TEST(ResultTest, CopyOfAFailedBoolStaysFailed) {
  Result<bool> failed = kErrMissing;
  Result<bool> copy = failed;
  Result<bool> moved = std::move(failed);
  EXPECT_THAT(copy, FailsAs(kErrMissing));
  EXPECT_THAT(moved, FailsAs(kErrMissing));

  Result<bool> no = false;
  // Result<bool> also converts explicitly to bool by whether it holds a value; a copy that took
  // that road would turn the held false into true.
  EXPECT_THAT(Result<bool>(no), IsOkAnd(false));
  EXPECT_THAT(Result<std::optional<int>>(std::nullopt), IsOkAnd(std::nullopt));
}

}  // namespace
}  // namespace qv
