/*
 * Checks how vendors' backends recognise an exhausted quota and a rate limit, and how a reset time
 * is read out of text. The signal tests go through Get, so a vendor's own wordings and event rules
 * are exercised, while the time tests call ParseQuotaReset directly. One fixed moment serves as
 * the present, so the results do not depend on the day of the run.
 */
#include "backends/vendors/quota.h"

#include <chrono>
#include <tuple>

#include "backends/vendors/registry.h"
#include "base/time.h"
#include "support/matchers.h"

namespace qv::vendors {
namespace {

// A Thursday, 11:00 UTC, in northern winter. The expected times below are worked out from it and
// change if it moves.
constexpr Time kNow = std::chrono::sys_days(std::chrono::year(2026) / 12 / 10) + 11h;

TEST(QuotaTest, OnlyErrorEventsAndPlainLinesSignal) {
  // The same words can count for one vendor and not for another: a plain line signals for
  // anthropic but not for openai. The object with the \xff byte is also cut short, so it is no
  // JSON object and is matched as a plain line.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"anthropic", "You've hit your usage limit.", true},
      {"anthropic", "  ", false},
      {"anthropic", R"({"type":"result","is_error":true,"result":"Credit balance is too low"})", true},
      {"anthropic", R"({"type":"result","is_error":false,"result":"Credit balance is too low"})", false},
      {"anthropic", R"({"type":"assistant","message":{"model":"<synthetic>","t":"5-hour limit reached"}})",
       true},
      {"anthropic", R"( {"type":"assistant","message":{"model":"opus","t":"5-hour limit reached"}} )", false},
      {"anthropic", "{\"type\":\"assistant\",\"t\":\"\xff weekly limit reached", true},
      {"openai", "weekly limit reached", false},
      {"openai", R"({"type":"turn.FAILED","message":"usage_limit_reached"})", true},
      {"openai", R"({"type":"item.completed","message":"usage_limit_reached"})", false},
      {"openai", R"({"type":"event","msg":{"type":"error","message":"out of credits"}})", true},
      {"openai", R"({"type":"error","msg":{"type":"note","message":"out of credits"}})", false},
      {"google", R"({"error":"RESOURCE_EXHAUSTED: no quota left"})", true},
      {"google", R"({"error":null,"response":"quota exceeded"})", false},
      {"pi", R"({"error_message":"please recharge"})", true},
      {"pi", R"({"error_message":"","result":"please recharge"})", false},
  };
  for (const auto& [vendor, line, want] : cases) {
    EXPECT_EQ(Get(vendor).QuotaSignal(line, kNow).has_value(), want) << vendor << ": " << line;
  }
  // 3h 20m is 3 * 3600 + 20 * 60 = 12000 seconds.
  EXPECT_EQ(Get("pi").QuotaSignal("Quota exceeded. Try again in 3h 20m.", kNow),
            QuotaExhausted{kNow + 12000s});
}

TEST(QuotaTest, ReadsTheResetTime) {
  // The stamp 1000000000 lies in 2001, so the 30 seconds after it decide. A span too large ends at
  // the last second that 64-bit nanoseconds reach. The weekday need not fit the date: January 5,
  // 2027 is a Tuesday. Midnight of December 25 in Tokyo is 15:00 UTC the day before. At 11:00 UTC,
  // 12am has passed, and the next day's is not taken in its place.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"limit reached|1798761600", "2027-01-01T00:00:00Z"},
      {"limit reached|1000000000, retry in 30s", "2026-12-10T11:00:30Z"},
      {"try again in 1 day, 2 hours and 5 minutes", "2026-12-11T13:05:00Z"},
      {"retry in 99999999999999999999999 days", "2262-04-11T23:47:16Z"},
      {"retry in 0 s", ""},
      {"resets at 2026-12-11T9:30:59 (UTC)", "2026-12-11T09:30:00Z"},
      {"(America/New_York) reset 2027-07-01 09:30", "2027-07-01T13:30:00Z"},
      {"resets 2027-02-30 09:30 (UTC)", ""},
      {"resets 1900-03-01 09:30, resets 11pm", ""},
      {"resets on monday, JANUARY 5 (UTC)", "2027-01-05T00:00:00Z"},
      {"resets Friday, December 25 (Asia/Tokyo)", "2026-12-24T15:00:00Z"},
      {"resets Friday, April 31 (UTC)", ""},
      {"resets 3pm (Europe/Berlin)", "2026-12-10T14:00:00Z"},
      {"resets at 12:15 PM (UTC)", "2026-12-10T12:15:00Z"},
      {"resets 12am (UTC)", ""},
      {"no time at all", ""},
  };
  for (const auto& [text, want] : cases) {
    const auto reset = ParseQuotaReset(text, kNow);
    // An empty string in the table stands for no time found.
    EXPECT_EQ(reset ? FormatRFC3339(*reset) : "", want) << text;
  }
}

TEST(QuotaTest, WithoutAKnownZoneTheMachinesCounts) {
  // The first parentheses name no zone, and the Tokyo in the later ones must not be used either.
  // Formatting with the local offset at that very moment lets the check hold in whatever zone the
  // machine has.
  const Time reset = ParseQuotaReset("(see the docs) resets 2027-03-01 09:30 (Asia/Tokyo)", kNow).value();
  EXPECT_EQ(FormatTime(reset, "%Y-%m-%d %H:%M", LocalOffset(reset)), "2027-03-01 09:30");
}

TEST(RateLimitTest, NeedsAFailedRunThatSaysSo) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"anthropic", "HTTP/1.1 429", true},
      {"anthropic", "rate limit of 30000 input tokens per minute", true},
      {"anthropic", "line 429 of the rate limiter; code 4290", false},
      {"openai", "\xff RateLimitError", true},
      {"openai", R"({"status_code": "429"})", true},
      {"openai", "RESOURCE_EXHAUSTED", false},
      {"google", "RESOURCE_EXHAUSTED", true},
      {"google", "429: Too Many Requests", true},
  };
  for (const auto& [vendor, text, want] : cases) {
    SCOPED_TRACE(text);
    // The text must count in either place, and in neither when the last argument is 0.
    EXPECT_EQ(Get(vendor).IsRateLimitError(text, "", 1), want);
    EXPECT_EQ(Get(vendor).IsRateLimitError("", text, 1), want);
    EXPECT_FALSE(Get(vendor).IsRateLimitError(text, text, 0));
  }
}

TEST(RateLimitTest, PiTellsItInItsEnvelopeAlone) {
  const Backend& pi = Get("pi");
  EXPECT_TRUE(pi.IsRateLimitError(R"({"error_message":" 429 slow down"})", "", 0));
  // The subtype outweighs the 429 here. In the next case the result and the second argument both
  // name a rate limit, and neither may count.
  EXPECT_FALSE(pi.IsRateLimitError(R"({"error_message":"429","subtype":"error_max_turns"})", "", 1));
  EXPECT_FALSE(pi.IsRateLimitError(R"({"result":"rate limit","error_message":"line 429"})", "rate limit", 1));
}

}  // namespace
}  // namespace qv::vendors
