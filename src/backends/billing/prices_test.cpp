/*
 * Checks that an unknown model yields no cost, that a known one yields a finite amount within
 * bounds, and that a well-formed `model_prices` setting is laid over the defaults. A database is
 * needed only where the setting is read.
 */
#include "backends/billing/prices.h"

#include "support/database.h"

namespace qv::billing {
namespace {

TEST(PricesTest, AnUnpricedModelHasNoCostRatherThanZero) {
  const Prices prices = DefaultPrices();
  // One, two, four and eight million tokens contribute 5, 50, 25 and 4 dollars, 84 in all. The
  // stray spaces and capitals must not keep the lookup from its row.
  EXPECT_EQ(prices.NotionalCost(" Anthropic", "Claude-Opus-5 ", {1'000'000, 2'000'000, 4'000'000, 8'000'000}),
            5 + 50 + 25 + 4);
  EXPECT_EQ(prices.NotionalCost("anthropic", "claude-opus-5", {}), 0);
  EXPECT_EQ(prices.NotionalCost("openai", "claude-opus-5", {1}), std::nullopt);
}

TEST(PricesTest, ACostIsKeptToWhatItsColumnsHoldWhateverThePrices) {
  const Prices prices{
      .Models = {{"a/huge", {.In = 5}}, {"a/negative", {.In = -5}}, {"a/opposed", {1e300, -1e300}}}};
  const vendors::TokenUsage most{.InputTokens = INT64_MAX, .OutputTokens = INT64_MAX};
  EXPECT_EQ(prices.NotionalCost("a", "huge", most), vendors::kMaxCostUSD);
  EXPECT_EQ(prices.NotionalCost("a", "negative", most), 0);
  // 1e300 times about 9.2e18 tokens passes the largest double, about 1.8e308, even after a
  // division by a million.
  EXPECT_EQ(prices.NotionalCost("a", "opposed", most), 0) << "infinity less infinity is no number";
}

TEST(PricesTest, TheSettingReplacesAndAddsRowsUnlessItIsMalformed) {
  const test::Database db;
  const auto with_setting = [&](const json::Value& value) {
    db.SetSetting("model_prices", value);
    return ReadPrices(Context::Background(), &db.Pool());
  };
  const std::string rows =
      R"({"models": {" Anthropic/Claude-Opus-5 ": {"in": 1}, "openai/new": {"out": 2}}})";
  Prices want = DefaultPrices();
  want.Models["anthropic/claude-opus-5"] = {.In = 1};
  want.Models["openai/new"] = {.Out = 2};
  EXPECT_EQ(with_setting(json::Raw{rows}), want);
  EXPECT_EQ(with_setting(rows), want);

  EXPECT_EQ(with_setting(json::Object{{"as_of", "today"}}), (Prices{"today", DefaultPrices().Models}));
  // One bad price discards the whole setting, so even its valid date is not taken over.
  EXPECT_EQ(with_setting(json::Raw{R"({"as_of": "today", "models": {"a/b": {"in": "x"}}})"}),
            DefaultPrices());
  EXPECT_EQ(ReadPrices(Context::Background(), nullptr), DefaultPrices());
}

}  // namespace
}  // namespace qv::billing
