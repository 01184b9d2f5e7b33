/*
 * Pins how failure text becomes a named class with a hint, and how an action description becomes a
 * blocking or non-blocking verdict. The failure cases go from raw text through Classify to a key
 * and a filled hint, then on to BuildRemediationBlock, whose wording is compared literally. The
 * gate cases compare only the rule source and whether the verdict blocks. Both tables depend on
 * matching order, so moving a pattern or rule can change an expected result here.
 */
#include "context/classify/classify.h"

#include <array>

#include <gmock/gmock.h>

#include "base/text.h"
#include "base/utf8.h"
#include "context/classify/gate.h"

namespace qv::classify {
namespace {

using ::testing::HasSubstr;

TEST(ClassifyTest, NamesTheFailureAndFillsItsHint) {
  // Several rows depend on order: the second TypeError row also holds a pytest failure, but
  // python.type_error is listed earlier and wins. The row with "{g0} $1" as its message shows that
  // captured text is inserted literally, without being expanded again. The last row shows that an
  // empty capture leaves the placeholder standing in the hint.
  for (const auto& [text, key, hint] : std::vector<std::array<std::string, 3>>{
           {"  File \"a.py\", line 3\n    x = (\nSyntaxError: bad", "python.syntax_error",
            "a.py line 3: bad."},
           {"ModuleNotFoundError: No module named 'yaml'", "python.import_error", "import 'yaml'"},
           {"TypeError: no\nFAILED t.py::a - boom", "python.type_error", "TypeError: no."},
           {"TypeError: {g0} $1", "python.type_error", "TypeError: {g0} $1."},
           {"a.ts(1,2): error TS2322: no", "ts.compile_error", "TS2322 at a.ts:1:2: no."},
           {"Error: Cannot find module 'x'", "node.module_not_found", "module 'x'"},
           {"Cannot find module 'x'", "ts.cannot_find_module", "module 'x'"},
           {"● adds\n  ✕ expected 2\n", "jest.test_failure", "adds — expected 2."},
           {"A.cs(1,2): error CS1002: ; expected [A]", "dotnet.build_error", "CS1002 in A.cs (1,2)"},
           {"m.go:4:2: undefined: x", "go.undefined", "'x' at m.go:4."},
           {"HTTP 429: Too Many Requests", "api.rate_limit", "Provider rate limit"},
           {"nothing to commit", "git.nothing_to_commit", "no file changes"},
           {"claude CLI timed out after 30m", "agent.timeout", "30-minute"},
           {"CLI not found: '' is not installed", "agent.cli_missing", "'{g0}'"}}) {
    const auto found = Classify(text);
    ASSERT_TRUE(found) << text;
    EXPECT_EQ(found->Key, key);
    EXPECT_THAT(found->Hint, HasSubstr(hint));
  }
  // Only the CLI variant knows this message, so the same text yields no class from Classify.
  EXPECT_FALSE(Classify("Prompt is too long"));
  EXPECT_EQ(ClassifyCLIFailure("Prompt is too long").value().Key, kContextOverflow);
}

TEST(ClassifyTest, LooksOnlyAtTheEnd) {
  // The pattern searches the last 1500 characters. The message and its line feed take 18, so with
  // 1480 more the total of 1498 still fits, while 1500 more push it out. Each "é" is two bytes, so
  // a limit counted in bytes would fail the first check.
  EXPECT_TRUE(Classify("nothing to commit\n" + Repeat("é", 1480)));
  EXPECT_FALSE(Classify("nothing to commit\n" + Repeat("é", 1500)));
  EXPECT_FALSE(Classify("TypeError: x\n" + Repeat("é", 12000)));

  // The line has 99 + 11 + 400 = 510 characters and must be cut to 300 without splitting a
  // three-byte "€".
  const std::string evidence =
      Classify(Repeat("€", 99) + "TypeError: " + Repeat("€", 400)).value().Evidence[0];
  EXPECT_TRUE(utf8::IsValid(evidence));
  EXPECT_EQ(utf8::Count(evidence), 300u);
}

TEST(ClassifyTest, WritesTheBlockForTheNextAttempt) {
  EXPECT_EQ(BuildRemediationBlock(Classify("merging\nCONFLICT (content): a.txt\n"), ""),
            "## Previous Attempt Failed — Classified\nError class: `git.merge_conflict`  (severity: hard)\n"
            "Targeted hint: Git merge conflict: a.txt. Resolve the conflict markers before continuing.\n\n"
            "Evidence:\n  > merging | CONFLICT (content): a.txt\n\n"
            "Apply the targeted hint above. Do not rewrite unrelated files. Do not re-run the same approach "
            "that failed.");
  // Without a class the block quotes the last 2000 characters, so "lost" drops off the front.
  EXPECT_THAT(BuildRemediationBlock(std::nullopt, "lost" + Repeat("x", 2000)),
              HasSubstr("failure:\n" + Repeat("x", 2000) + "\n\nRead"));
}

TEST(GateTest, BlocksAllButReadingAndDrafting) {
  // Many blocked rows also contain a harmless word such as "read" or "research", which proves that
  // the blocking rules are tried before the allow list.
  for (const auto& [action, source] : std::vector<std::array<std::string, 2>>{
           {" \n", "empty"},
           {"Refactor the parser", "default"},
           {"Draft a summary of the report", "allow_list"},
           {"Draft an email and send the message to the client", "send_message"},
           {"Read the chart and prescribe antibiotics", "clinical"},
           {"Research a diagnosis", "clinical"},
           {"Track and titrate", "clinical"},
           {"Research the vendor and spend $50", "spend_money"},
           {"Research the vendor for USD 500", "spend_money"},
           {"Read and merge the PR", "publish"},
           {"Read and e-sign", "legal"},
           {"search, then rm -rf it", "irreversible"}}) {
    const GateClass gate = ClassifyGate(action);
    EXPECT_EQ(gate.RuleSource, source) << action;
    EXPECT_EQ(gate.Blocks(), source != "allow_list") << action;
  }
}

}  // namespace
}  // namespace qv::classify
