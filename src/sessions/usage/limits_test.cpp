#include "sessions/usage/limits.h"

#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/time.h"
#include "base/zone.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "sessions/testing.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::sessions {
namespace {

using namespace test::session_ids;

json::Object ClaudeNotice(std::string_view text, Time at) {
  return {
      {"type", "assistant"},
      {"isApiErrorMessage", true},
      {"timestamp", FormatRFC3339(at)},
      {"message",
       json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", std::string(text)}}}}}}};
}

std::string Login(int64_t expires_at, std::string_view token) {
  return json::Encode(json::Object{
      {"claudeAiOauth", json::Object{{"accessToken", std::string(token)}, {"expiresAt", expires_at}}}});
}

class UsageTest : public ::testing::Test {
 protected:
  UsageTest() {
    usage::ResetClaudeUsageCache();
    env_.Unset("SUDO_USER");
    env_.Set("CLAUDE_CONFIG_DIR", config_dir_.Path());
  }
  ~UsageTest() override { usage::ResetClaudeUsageCache(); }

  test::ScopedConfig config_;
  test::ScopedEnv env_;
  test::TempDir config_dir_;
  test::ClaudeFixture claude_;
  test::FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  test::HttpFake api_;
};

TEST_F(UsageTest, AsksTheEndpointWithTheLoginThatLastsAtMostOnceAMinute) {
  const int64_t tomorrow = UnixMillis(clock_.Now() + 24h);
  claude_.Home().Write(".credentials.json", Login(tomorrow, "expiring-token"));
  config_dir_.Write(".credentials.json", Login(0, "lasting-token"));
  const std::string resets = FormatRFC3339(clock_.Now() + 2h + 5min + 30s);
  api_.On("GET /api/oauth/usage", 200,
          json::Encode(json::Object{{"five_hour", json::Object{{"utilization", 99.5}, {"resets_at", resets}}},
                                    {"seven_day", json::Object{{"resets_at", resets}}}}));
  config_.Set("QUORVANTELISK_CLAUDE_USAGE_URL", api_.URL());

  const json::Value block = GetClaudeUsageLimits(ctx_);
  EXPECT_EQ(block["used"], 100);
  EXPECT_EQ(block["percentage"], 0);
  EXPECT_EQ(block["period"], "5-hour");
  EXPECT_EQ(block["limit_hit"], false);
  EXPECT_EQ(block["resets_in"], "2h 05m");
  EXPECT_EQ(block["resets_at"], "2:05pm UTC");
  EXPECT_FALSE(block.Has("weekly_used"));
  EXPECT_EQ(api_.Last().Header("Authorization"), "Bearer lasting-token");
  EXPECT_EQ(api_.Last().Header("anthropic-beta"), "oauth-2025-04-20");

  EXPECT_EQ(GetClaudeUsageLimits(ctx_), block);
  EXPECT_EQ(api_.Count(), 1U);

  // A failure later keeps the last answer while its window is open.
  api_.On("GET /api/oauth/usage", 500);
  clock_.Advance(61s);
  EXPECT_EQ(GetClaudeUsageLimits(ctx_)["used"], 100);
  EXPECT_EQ(api_.Count(), 2U);
  clock_.Advance(3h);
  EXPECT_TRUE(GetClaudeUsageLimits(ctx_).IsNull());
}

TEST_F(UsageTest, ClampsAndRoundsTheUtilization) {
  config_dir_.Write(".credentials.json", Login(0, "token"));
  config_.Set("QUORVANTELISK_CLAUDE_USAGE_URL", api_.URL());
  api_.On("GET /api/oauth/usage", 200,
          R"({"five_hour": {"utilization": 130, "resets_at": "bad"}, "seven_day": {"utilization": 40.5}})");
  const json::Value block = GetClaudeUsageLimits(ctx_);
  EXPECT_EQ(block["used"], 100);
  EXPECT_EQ(block["limit_hit"], true);
  EXPECT_EQ(block["weekly_used"], 41);
  EXPECT_FALSE(block.Has("resets_in"));
}

TEST_F(UsageTest, TheResetIsShownInTheLocalZone) {
  env_.Set("TZ", "Europe/Berlin");
  config_dir_.Write(".credentials.json", Login(0, "token"));
  config_.Set("QUORVANTELISK_CLAUDE_USAGE_URL", api_.URL());
  api_.On("GET /api/oauth/usage", 200,
          json::Encode(
              json::Object{{"five_hour", json::Object{{"utilization", 10},
                                                      {"resets_at", FormatRFC3339(clock_.Now() + 65min)}}}}));
  EXPECT_EQ(GetClaudeUsageLimits(ctx_)["resets_at"], "2:05pm CET");
}

TEST_F(UsageTest, TheLoginGoesOnlyToHttpsOrThisMachine) {
  config_dir_.Write(".credentials.json", Login(0, "token"));
  config_.Set("QUORVANTELISK_CLAUDE_USAGE_URL", "http://usage.example.invalid");
  claude_.Transcript("p", kA, {ClaudeNotice("You've hit your limit · resets 11pm", clock_.Now() - 1h)});
  const json::Value block = GetClaudeUsageLimits(ctx_);
  EXPECT_EQ(block["period"], "session");
  EXPECT_EQ(block["resets_at"], "11pm");
  EXPECT_EQ(api_.Count(), 0U);
}

TEST_F(UsageTest, AnExpiredLoginFallsBackToTheNotices) {
  config_dir_.Write(".credentials.json", Login(UnixMillis(clock_.Now() - 1h), "old"));
  config_.Set("QUORVANTELISK_CLAUDE_USAGE_URL", api_.URL());
  EXPECT_TRUE(GetClaudeUsageLimits(ctx_).IsNull());
  EXPECT_EQ(api_.Count(), 0U);
}

TEST(UsageNoticeTest, AResetNamesTheNextSuchTimeInItsZone) {
  const Zone berlin = test::Must(Zone::Load("Europe/Berlin"));
  const Time seen = berlin.FromLocal(std::chrono::local_days(std::chrono::year(2026) / 3 / 2) + 16h);
  const Time expected = berlin.FromLocal(std::chrono::local_days(std::chrono::year(2026) / 3 / 3) + 15h);
  EXPECT_EQ(usage::ParseResetInstant("3 P.M.", "Europe/Berlin", seen), expected);
  EXPECT_EQ(usage::ParseResetInstant("17:30", "Europe/Berlin", seen), seen + 90min);
  EXPECT_EQ(usage::ParseResetInstant("soon", "", seen), std::nullopt);

  const test::TempDir dir;
  const std::string file = dir.Write(
      "t.jsonl", test::JsonLines(
                     {ClaudeNotice("You've reached your usage limit. It resets 3pm (Europe/Berlin)", seen)}));
  const auto hit = usage::DetectLimitHit({file}, seen + 1h);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->ResetsAt, expected);
  const json::Value block = usage::LimitHitUsage(hit, seen + 1h);
  EXPECT_EQ(block, (json::Object{{"used", 100},
                                 {"percentage", 0},
                                 {"period", "session"},
                                 {"limit_hit", true},
                                 {"resets_in", "22h 00m"},
                                 {"resets_at", "3pm (Europe/Berlin)"}}));
  EXPECT_FALSE(usage::DetectLimitHit({file}, seen + 25h));
}

TEST(UsageNoticeTest, OnlyTheNewestNoticeOfAFileCounts) {
  const Time now = Clock::System().Now();
  const test::TempDir dir;
  const std::string file =
      dir.Write("t.jsonl", test::JsonLines({ClaudeNotice("Usage limit reached", now - 1h),
                                            ClaudeNotice("You have hit your limit", now - 6h)}));
  // The last line is the newest notice of the file, and it no longer holds; the one above it is not read.
  EXPECT_FALSE(usage::DetectLimitHit({file}, now));

  const std::string gemini = dir.Write(
      "g.jsonl", test::JsonLines({json::Object{{"type", "ERROR_MESSAGE"},
                                               {"source", "SYSTEM"},
                                               {"created_at", FormatRFC3339(now - 1min)},
                                               {"content", "Rate limit exceeded for this model"}}}));
  EXPECT_TRUE(usage::DetectLimitHit({gemini}, now));
  EXPECT_FALSE(usage::DetectLimitHit({dir.Write("empty.jsonl", "")}, now));
}

TEST(UsageNoticeTest, HumanDurations) {
  EXPECT_EQ(HumanDuration(Duration()), "0h 00m");
  EXPECT_EQ(HumanDuration(-5min), "0h 00m");
  EXPECT_EQ(HumanDuration(59s), "0h 00m");
  EXPECT_EQ(HumanDuration(2h + 5min + 59s), "2h 05m");
}

TEST(UsageVendorTest, CodexPiAndGoogleHaveNoSource) {
  const VendorLimits limits;
  const Context ctx = Context::Background();
  EXPECT_TRUE(limits.SessionUsageLimits(ctx, nullptr, "codex", {}).IsNull());
  EXPECT_TRUE(limits.SessionUsageLimits(ctx, nullptr, "pi", {}).IsNull());
  EXPECT_TRUE(limits.VendorUsageLimits(ctx, "google").IsNull());
  EXPECT_TRUE(limits.VendorUsageLimits(ctx, "openai").IsNull());
}

}  // namespace
}  // namespace qv::sessions
