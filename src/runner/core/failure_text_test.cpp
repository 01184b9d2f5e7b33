#include "runner/core/failure_text.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "vault/testing.h"

namespace qv::runner {
namespace {

TEST(FailureTextTest, StderrExcerptKeepsTheLastWholeLinesAfterRedacting) {
  const test::ScopedSecrets secrets{{{"global/TOKEN", "tok-5up3r-s3cr3t"}}};
  const std::string long_line = "é" + Repeat("word ", 300) + "end";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"\n  \n", ""},
      {"Error: not logged in\n", "Error: not logged in"},
      {"a\n\nb  \nc\n", "a\nb\nc"},
      // The redaction comes first, so a cut never shows half a secret or half a placeholder.
      {"bad key tok-5up3r-s3cr3t\n", "bad key [global/TOKEN]"},
      {Repeat("old\n", 20) + "last\n", Repeat("old\n", 7) + "last"},
      {long_line + "\n", Tail(long_line, 1000).substr(2)},
  };
  for (const auto& [stderr_text, excerpt] : cases)
    EXPECT_EQ(StderrExcerpt(stderr_text), excerpt) << stderr_text;
  // A line that fits no more drops the older ones, not a part of itself.
  EXPECT_EQ(StderrExcerpt(Repeat("x", 990) + "\nlast words\n"), "last words");
}

TEST(FailureTextTest, UnexplainedFailureSaysWhatTheProgramSaid) {
  vendors::AgentResult result{.ExitCode = 1};
  EXPECT_EQ(UnexplainedFailure(result, ""), "exit code 1");
  EXPECT_EQ(UnexplainedFailure(result, "error: unknown option '--frobnicate'\n"),
            "error: unknown option '--frobnicate'");
  result.Result = "Not logged in · Please run /login";
  EXPECT_EQ(UnexplainedFailure(result, "noise\n"), "Not logged in · Please run /login");
}

}  // namespace
}  // namespace qv::runner
