/*
 * Checks the merging of facts and the rows built from them, with models and prices made up in the
 * tests. How a run ended is tested through BuildMetrics, because the classification itself is
 * local to its source file. Most cases set only the fields they are about and leave the others at
 * their defaults.
 */
#include "modelevals/metrics.h"

#include <gmock/gmock.h>

#include "backends/vendors/models.h"
#include "base/text.h"
#include "modelevals/model_identity.h"

namespace qv::modelevals {
namespace {

TEST(MetricsTest, OverlayTakesWhatIsSetAndKeepsTheRunsIdentity) {
  const AttemptFacts base{.Vendor = "openai",
                          .Billing = "api",
                          .RunStatus = "failed",
                          .Cancelled = true,
                          .Turns = 3,
                          .Usage = {10, 20},
                          .Evidence = EvalFacts{.FinalMessage = "hi", .PRBody = "old"}};
  const AttemptFacts merged = Overlay(base, {.Vendor = "pi",
                                             .RunStatus = "success",
                                             .Usage = {.CacheReadTokens = 5},
                                             .Evidence = EvalFacts{.PRBody = "new"}});
  // Billing is kept because the overlay leaves it empty. The status stays "failed" although the
  // overlay says "success", and the evidence is merged field by field.
  EXPECT_EQ(Join({merged.Vendor, merged.Billing, merged.RunStatus, merged.Evidence->FinalMessage,
                  merged.Evidence->PRBody},
                 " "),
            "pi api failed hi new");
  EXPECT_TRUE(merged.Cancelled);
  EXPECT_EQ(merged.Turns, 3);
  // The 10 and 20 of `base` are gone: usage is replaced, not added.
  EXPECT_EQ(merged.Usage, (vendors::TokenUsage{.CacheReadTokens = 5}));
  EXPECT_EQ(Overlay(base, {}).Usage, base.Usage);
}

TEST(MetricsTest, ClassifiesHowARunEnded) {
  // Each expected text is the outcome, a blank and the failure class, so a trailing blank means an
  // empty class. Several cases set competing fields to pin down which one wins.
  const std::pair<AttemptFacts, std::string_view> cases[] = {
      {{.RunStatus = "success", .Cancelled = true, .FailureClass = "x"}, "success "},
      {{.RunStatus = "passed", .Subtype = "error_max_turns"}, "failed error_max_turns"},
      {{.Cancelled = true, .FailureClass = "x", .ProviderSignal = "transient"}, "cancelled x"},
      {{.FailureClass = "x", .ProviderSignal = "transient"}, "provider_error transient"},
      {{.Subtype = "rate_limited"}, "provider_error rate_limited"},
      {{.Subtype = "y", .FailureClass = "api.rate_limit"}, "provider_error api.rate_limit"},
      {{.AgentFailed = true, .ErrorText = "HTTP 503"}, "provider_error "},
      {{.AgentFailed = true, .ErrorText = "line 15030"}, "failed "},
      {{.ErrorText = "HTTP 503"}, "failed "},
  };
  for (const auto& [facts, want] : cases) {
    const MetricRow row = BuildMetrics(facts, {});
    EXPECT_EQ(Join({ToJSON(row.Outcome), row.FailureClass}, " "), want);
  }
}

TEST(MetricsTest, NormalizesModelNames) {
  // Traced: lower case, then the tag "[1m]" goes, then "anthropic/", then the date stamp.
  EXPECT_EQ(NormalizeModel("Anthropic", " ANTHROPIC/Claude-X-20260101 [1m]"), "claude-x");
  EXPECT_EQ(NormalizeModel("google", "models/gemini-2.5"), "gemini-2.5");
  // The dot in "z.ai" stays, since only the part after the last slash is rewritten.
  EXPECT_EQ(NormalizeModel("pi", "z.ai/glm-5.4"), "z.ai/glm-5-4");
  EXPECT_EQ(NormalizeModel("pi", "glm-5.4"), "glm-5-4");
  // Neither dots nor date stamps are touched for this vendor.
  EXPECT_EQ(NormalizeModel("openai", "gpt-5.1-20260101"), "gpt-5.1-20260101");
  // "é" takes two bytes, so a cut at 96 bytes would leave 48 of them.
  EXPECT_EQ(BuildMetrics({.ReportedModel = Repeat("é", 120)}, {}).ResolvedModel, Repeat("é", 96));
}

TEST(MetricsTest, APastAliasIsUnresolvedButPricedAsToday) {
  // Looked up instead of written out, so the test holds when the alias moves to another model.
  const std::string today =
      NormalizeModel("anthropic", vendors::ResolveModel("anthropic", "claude-opus-latest"));
  const billing::Prices prices{.Models = {{"anthropic/" + today, {.In = 2}}}};
  AttemptFacts facts{
      .Vendor = " Anthropic", .RequestedModel = "claude-opus-latest", .Usage = {.InputTokens = 500'000}};
  EXPECT_EQ(BuildMetrics(facts, prices).ResolvedModel, today);
  EXPECT_EQ(BuildMetrics(facts, prices).ModelSource, "resolved");

  facts.Backfilled = true;
  const MetricRow row = BuildMetrics(facts, prices);
  EXPECT_EQ(row.ResolvedModel, "claude-opus-latest@unresolved");
  EXPECT_EQ(row.ModelSource, "unresolved");
  // 500,000 tokens at 2 per million. The price is found although the row's model is unresolved.
  EXPECT_EQ(row.NotionalCostUSD, 1.0);
}

TEST(MetricsTest, CostsFollowTheBillingMode) {
  using Costs = std::pair<std::optional<double>, std::optional<double>>;
  const auto costs = [](const AttemptFacts& facts) {
    const MetricRow row = BuildMetrics(facts, {});
    return Costs{row.ChargedCostUSD, row.NotionalCostUSD};
  };
  EXPECT_EQ(costs({.Billing = "API", .RawCostUSD = 0.42}), Costs(0.42, 0.42));
  // No usage is given, so there is no list price, and the reported cost does not stand in for it
  // in this mode.
  EXPECT_EQ(costs({.Billing = "max", .RawCostUSD = 0.42}), Costs(0, std::nullopt));
  EXPECT_EQ(costs({.Billing = "api", .RawCostUSD = 0.42, .ChargedCostUSD = 0.1}), Costs(0.1, 0.42));
}

}  // namespace
}  // namespace qv::modelevals
