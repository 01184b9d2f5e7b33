/*
 * Checks how mode texts are read, when API billing is refused, when a Pi key counts as missing and
 * which obstacle a step reports first. Keys and endpoints come from a scoped configuration and a
 * test database, or from simple predicates.
 */
#include "backends/billing/billing.h"

#include <tuple>

#include "platform/config/testing.h"
#include "support/database.h"
#include "support/matchers.h"

namespace qv::billing {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using ::testing::HasSubstr;

bool Yes(std::string_view) { return true; }
bool No(std::string_view) { return false; }

// Each row holds the input, the result of Normalize and that of NewTaskMode. With a usable key
// ResolveAssistant agrees with NewTaskMode; without one even "API" gives "max".
TEST(BillingTest, ABlankModeIsAPIForARunButMaxForWhatIsNew) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {" MaX ", "max", "max"}, {"API", "api", "api"}, {"maximum", "api", "api"}, {"  ", "api", "max"}};
  for (const auto& [mode, normal, fresh] : cases) {
    EXPECT_EQ(Normalize(mode), normal);
    EXPECT_EQ(NewTaskMode(mode), fresh);
    EXPECT_EQ(ResolveAssistant(mode, true), fresh);
    EXPECT_EQ(ResolveAssistant(mode, false), "max");
  }
}

TEST(BillingTest, AnAPIRunNeverFallsBackOnASubscription) {
  // A Gemini key is set, so Google's refusal below is not for want of one, while Anthropic has
  // none.
  const test::ScopedConfig config({{"GEMINI_API_KEY", "g"}, {"OPENAI_API_KEY", "o"}});
  EXPECT_THAT(Resolve("api", "openai", KeyBillable), IsOkAnd("api"));
  EXPECT_THAT(Resolve("MAX", "google", {}), IsOkAnd("max"));
  EXPECT_THAT(Resolve("", "pi", Yes), IsOkAnd("api"));
  EXPECT_THAT(Resolve("api", "anthropic", KeyBillable), FailsWith(HasSubstr("no Anthropic API key")));
  EXPECT_THAT(Resolve("api", "openai", {}), FailsWith(HasSubstr("no OpenAI API key")));
  EXPECT_THAT(Resolve("api", "google", KeyBillable), FailsWith(HasSubstr("cannot be enforced for Google")));
  EXPECT_THAT(Resolve("api", "pi", No), FailsWith(HasSubstr("the secret this Pi endpoint names")));

  const auto refused = Resolve("max", "pi", Yes);
  ASSERT_THAT(refused, FailsWith(HasSubstr("Pi has no subscription billing")));
  // The kind can be read from the error as well as from its text.
  EXPECT_EQ(refused.error().As<GateError>()->Kind, "max_not_supported");
}

TEST(BillingTest, APiKeyIsMissingOnlyWhenAnEndpointNamesOne) {
  const test::Database db;
  test::ScopedConfig config;
  // The key reference has blanks around it, yet the key stored as PAID_KEY is found.
  db.SetSetting("pi_endpoints",
                json::Raw{R"([{"id": "open"}, {"id": "paid", "api_key_ref": " PAID_KEY "}])"});
  const auto present = [&](const char* model) {
    return PiKeyPresent(Context::Background(), &db.Pool(), model);
  };
  EXPECT_TRUE(present("open/m"));
  EXPECT_TRUE(present("unknown/m"));
  EXPECT_FALSE(present("paid/m"));
  config.SetVault("PAID_KEY", "key");
  EXPECT_TRUE(present("paid/m"));
}

TEST(BillingTest, TheFirstObstacleDecidesAStepsAvailability) {
  const Time now{100h};
  // Cools only in "max" mode, so the API row with the same end time shows that the mode reaches
  // the callback.
  const auto cooling = [](Time until) {
    return [until](std::string_view, std::string_view, std::string_view mode) {
      return mode == kModeMax ? std::optional(until) : std::nullopt;
    };
  };
  // Several rows have more than one obstacle to show which wins: the first is both inactive and in
  // an unsupported mode. Pi ignores HasKey, and a HasPiKey that was not given does not block. The
  // last two rows mark the limit: an end one second ahead is cooling, an end equal to now is not.
  const std::tuple<std::string_view, std::string_view, StepChecks, Availability> cases[] = {
      {"pi", "max", {.VendorActive = No}, {"vendor_inactive"}},
      {"pi", "max", {.HasPiEndpoint = Yes}, {"max_not_supported"}},
      {"pi", "api", {.HasPiKey = No}, {"needs_pi_endpoint"}},
      {"pi", "api", {.HasPiEndpoint = Yes, .HasPiKey = No}, {"needs_key"}},
      {"pi", "api", {.HasKey = No, .HasPiEndpoint = Yes}, {}},
      {"google", "api", {.HasKey = Yes}, {"needs_key"}},
      {"openai", "", {}, {"needs_key"}},
      {"openai", "api", {.HasKey = Yes, .CoolingUntil = cooling(now + 1s)}, {}},
      {"anthropic", " Max", {.CoolingUntil = cooling(now + 1s)}, {"cooling", now + 1s}},
      {"anthropic", "max", {.CoolingUntil = cooling(now)}, {}},
  };
  for (const auto& [vendor, mode, checks, want] : cases) {
    EXPECT_EQ(StepAvailability(vendor, "m", mode, checks, now), want) << vendor << ": " << want.Reason;
  }
}

}  // namespace
}  // namespace qv::billing
