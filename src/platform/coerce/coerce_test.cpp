#include "platform/coerce/coerce.h"

#include <optional>

#include "support/matchers.h"

namespace qv::coerce {
namespace {

TEST(CoerceTest, ReadsNumbersHoweverTheyAreSpelled) {
  const struct {
    const char* JSON;
    std::optional<int64_t> Int;
    std::optional<double> Float;
  } cases[] = {
      {"-2.9", -2, -2.9},     {R"(" +42 ")", 42, 42}, {R"("12.5")", {}, 12.5},
      {R"("1e3")", {}, 1000}, {"true", 1, 1},         {"false", 0, 0},
      {R"("")", {}, {}},      {"null", {}, {}},       {"[1]", {}, {}},
  };
  for (const auto& each : cases) {
    const json::Value value = test::Must(json::Parse(each.JSON));
    EXPECT_EQ(Int(value), each.Int) << each.JSON;
    EXPECT_EQ(Float(value), each.Float) << each.JSON;
  }
}

}  // namespace
}  // namespace qv::coerce
