/*
 * Sends marks and lookups through the fixture's database and compares what comes back. The hits,
 * reason and key_fingerprint columns are read by direct queries, because CoolingUntil returns only
 * the end of a cool-down. Each test marks model names of its own.
 */
#include "gates/health/health.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "runner/testing.h"

namespace qv::health {
namespace {

using namespace std::chrono_literals;

class HealthTest : public test::RunnerFixture {
 protected:
  // The model name alone picks the row, so a test should mark it under one vendor and billing mode
  // only.
  int64_t Hits(std::string_view model) const {
    return db_.Get<int64_t>("SELECT hits FROM model_health WHERE model = $1", model);
  }
  std::string Reason(std::string_view model) const {
    return db_.Get<std::string>("SELECT reason FROM model_health WHERE model = $1", model);
  }

  ModelHealth health_;
};

TEST_F(HealthTest, TheLaterEndWinsAndEveryMarkCounts) {
  const Time later = Clock::System().Now() + 2h;
  health_.MarkCooling(ctx_, runner_, "anthropic", "m1", "api", "quota", later, {});
  // This mark comes second but ends an hour sooner: the end stays that of the first mark, while
  // the reason becomes "outage".
  health_.MarkCooling(ctx_, runner_, "anthropic", "m1", "api", "outage", later - 1h, {});
  const auto until = health_.CoolingUntil(ctx_, runner_, "anthropic", "m1", "api");
  ASSERT_TRUE(until);
  // The small tolerance leaves room for rounding when the time is stored.
  EXPECT_LT(std::chrono::abs(*until - later), 1ms);
  EXPECT_EQ(Hits("m1"), 2);
  EXPECT_EQ(Reason("m1"), "outage");
  // The billing mode is part of the key, so the same model under "sub" is not cooling down.
  EXPECT_FALSE(health_.CoolingUntil(ctx_, runner_, "anthropic", "m1", "sub"));
}

TEST_F(HealthTest, AnEndedCoolDownOrAZeroEndCountsAsNone) {
  // An end in the past is still written and counted; it is the lookup that passes over it.
  health_.MarkCooling(ctx_, runner_, "openai", "gone", "api", "quota", Clock::System().Now() - 1min, {});
  EXPECT_FALSE(health_.CoolingUntil(ctx_, runner_, "openai", "gone", "api"));
  EXPECT_EQ(Hits("gone"), 1);
  health_.MarkCooling(ctx_, runner_, "openai", "never", "api", "quota", Time{}, {});
  EXPECT_EQ(db_.Get<int64_t>("SELECT count(*) FROM model_health WHERE model = 'never'"), 0);
}

TEST_F(HealthTest, ARowKeepsTheKeyOfItsLastMarkAlone) {
  const auto kept = [&] {
    return db_.Get<std::optional<std::string>>("SELECT key_fingerprint FROM model_health WHERE model = 'm'");
  };
  const Time later = Clock::System().Now() + 1h;
  health_.MarkCooling(ctx_, runner_, "openai", "m", "api", "api_key_rejected", later,
                      {.Fingerprint = "0123456789abcdef", .Source = ".env file"});
  EXPECT_EQ(kept(), "0123456789abcdef");
  // A later refusal of an attempt that was given no key pairs its cool-down with no earlier key.
  health_.MarkCooling(ctx_, runner_, "openai", "m", "api", "api_key_rejected", later, {});
  // The end is the same in both marks, yet the second one clears the stored fingerprint.
  EXPECT_EQ(kept(), std::nullopt);
}

TEST_F(HealthTest, ALongModelNameIsFoundUnderTheSameCut) {
  // Each value is over its width: 80 characters against 64 for the model, 12 against 8 for the
  // billing mode and 100 against 64 for the reason. The direct queries below must therefore use
  // the cut name.
  const std::string model(80, 'm');
  health_.MarkCooling(ctx_, runner_, "pi", model, "subscription", std::string(100, 'r'),
                      Clock::System().Now() + 1h, {});
  EXPECT_TRUE(health_.CoolingUntil(ctx_, runner_, "pi", model, "subscription"));
  EXPECT_EQ(Hits(std::string(64, 'm')), 1);
  EXPECT_EQ(Reason(std::string(64, 'm')).size(), 64U);
}

}  // namespace
}  // namespace qv::health
