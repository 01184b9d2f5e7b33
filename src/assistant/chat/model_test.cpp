/*
 * Checks the vendor fallback and the answer without a model against made-up hosts, so that no real
 * program, key or database decides a result. Each choice test turns a Host into Probes and passes
 * them to ResolveAssistantLLM itself, which leaves the process-wide probes alone. The table
 * compares whole AssistantLLM values, notice included, and the other tests pin the wording an
 * operator reads.
 */
#include "assistant/chat/model.h"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/catalog/models.h"

namespace qv::chat {
namespace {

using ::testing::HasSubstr;

// The table fills this by position: programs, keys, then Pi. So `{{}, {"openai"}}` is a host with
// one key and no program.
struct Host {
  std::set<std::string, std::less<>> Programs;
  std::set<std::string, std::less<>> Keys;
  bool Pi = false;

  // The probes point back at this Host, which must outlive them.
  Probes ToProbes() const {
    return {.CLIAvailable = [this](std::string_view v) { return Programs.contains(v); },
            .APIKeyAvailable = [this](std::string_view v) { return Keys.contains(v); },
            .PiUsable = [this](std::string_view) { return Pi; }};
  }
};

TEST(ChatModelTest, ChoiceFallsBackToAUsableVendor) {
  struct Case {
    std::string Name;
    Host On;
    std::string Vendor, Model, Mode;
    bool Stored;
    AssistantLLM Want;
  };
  // Moving to another vendor cannot keep the Claude model name, so the expected model is whatever
  // the catalog names as the default.
  const std::string openai_default = catalog::DefaultModel("openai");
  const std::vector<Case> cases{
      {"program only",
       {{"anthropic"}, {}},
       "anthropic",
       "claude-sonnet-latest",
       "max",
       false,
       {"anthropic", "claude-sonnet-latest", "max", ""}},
      {"only an OpenAI key",
       {{}, {"openai"}},
       "anthropic",
       "claude-sonnet-latest",
       "max",
       false,
       {"openai", openai_default, "api", ""}},
      {"stored api without key, program installed",
       {{"anthropic"}, {}},
       "anthropic",
       "claude-opus-latest",
       "api",
       true,
       {"anthropic", "claude-opus-latest", "max", ""}},
      {"stored pi that does not resolve, nothing usable",
       {},
       "pi",
       "ep/m",
       "api",
       true,
       {"pi", "ep/m", "api", ""}},
      {"nothing usable", {}, "google", "g", "api", true, {"google", "g", "max", ""}},
      {"usable pi", {{}, {}, true}, "pi", "ep/m", "max", true, {"pi", "ep/m", "api", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveAssistantLLM(c.Vendor, c.Model, c.Mode, c.Stored, c.On.ToProbes()), c.Want) << c.Name;
  }
}

TEST(ChatModelTest, AStoredChoiceThatCannotWorkIsNamedInANotice) {
  const Host claude{{"anthropic"}, {}};
  const AssistantLLM google = ResolveAssistantLLM("google", "gemini", "api", true, claude.ToProbes());
  EXPECT_EQ(google.Vendor, "anthropic");
  EXPECT_EQ(google.Mode, "max");
  EXPECT_EQ(google.Notice,
            "Settings → System LLM (google) has no CLI or API key on this host — answering through "
            "anthropic instead. Here, that is the settings `system_llm_*`.");
  // The same fallback is silent when nothing was stored, but an unusable pi choice is reported
  // even then.
  EXPECT_EQ(ResolveAssistantLLM("google", "gemini", "api", false, claude.ToProbes()).Notice, "");
  EXPECT_THAT(ResolveAssistantLLM("pi", "ep/m", "api", false, claude.ToProbes()).Notice,
              HasSubstr("(pi ep/m) has no saved endpoint or key on this host — answering through anthropic"));
}

TEST(ChatModelTest, OfflineAnswerEndsItsFirstLineWithTheReason) {
  EXPECT_THAT(OfflineAnswer("", ""),
              ::testing::StartsWith("No AI model is reachable from this host yet, so this "
                                    "answer comes without one.\n\n"));
  EXPECT_THAT(OfflineAnswer("no key", ""), HasSubstr("without one (no key).\n"));
  EXPECT_THAT(OfflineAnswer("", ""), HasSubstr("restart the worker\n   (`./scripts/restart.sh`).\n"));
  // The extra text is trimmed and set off by a blank line.
  EXPECT_THAT(OfflineAnswer("", "  ## Scan  "), ::testing::EndsWith("works without a model too.\n\n## Scan"));
}

}  // namespace
}  // namespace qv::chat
