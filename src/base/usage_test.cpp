#include "base/usage.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(UsageTest, HelpAnywhereAnswersTheUsageAndAnythingElseIsRefused) {
  constexpr std::string_view kUsage = "usage: tool [--version]\n";
  const auto refused = [&](std::string_view arg) {
    return std::optional<UsageAnswer>(UsageAnswer{
        .Text = std::string("tool: unknown argument ") + std::string(arg) + "\n\n" + std::string(kUsage),
        .Code = kExitUsage,
        .OnStderr = true});
  };
  struct Case {
    std::vector<std::string> Args;
    std::optional<UsageAnswer> Answer;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--version"}, std::nullopt},
      {{"--help"}, UsageAnswer{.Text = std::string(kUsage)}},
      {{"--bogus", "-h"}, UsageAnswer{.Text = std::string(kUsage)}},
      {{"--version", "--help"}, UsageAnswer{.Text = std::string(kUsage)}},
      {{"--help=1"}, refused("\"--help=1\"")},
      {{"-H"}, refused("\"-H\"")},
      {{"word", "--bogus"}, refused("\"word\"")},
      {{"--version", "extra"}, refused("\"extra\"")},
      {{"--version", "--version"}, refused("\"--version\"")},
      {{""}, refused("\"\"")},
  };
  for (const Case& c : cases) {
    const std::optional<UsageAnswer> answer = AnswerBareArguments("tool", kUsage, c.Args, {"--version"});
    const std::string name = ::testing::PrintToString(c.Args);
    ASSERT_EQ(answer.has_value(), c.Answer.has_value()) << name;
    if (!answer) continue;
    EXPECT_EQ(answer->Text, c.Answer->Text) << name;
    EXPECT_EQ(answer->Code, c.Answer->Code) << name;
    EXPECT_EQ(answer->OnStderr, c.Answer->OnStderr) << name;
  }
  EXPECT_TRUE(AnswerBareArguments("tool", kUsage, {"--version"}).has_value());
}

}  // namespace
}  // namespace qv
