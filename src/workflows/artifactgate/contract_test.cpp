/*
 * Feeds literal documents to the contract check and compares the findings by rule, wording and
 * order. Most contracts here switch on one or two rules, so a document can break the others
 * without adding noise to the expected list. The later tests cover the texts built around the
 * check, which are the contract's sentence, the report, the retry prompt and the next action, and
 * then the two front-matter readers. The expected strings are exact, so a change of wording in a
 * message or prompt has to be made here too.
 */
#include "workflows/artifactgate/contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace qv::artifactgate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Contract kPlan{.Sections = {"Approach", "Order"},
                     .FrontMatter = {"files_to_touch"},
                     .WordCap = 600,
                     .MaxFenceLines = 15};

// Puts the rule before the message so that one string comparison covers both.
std::vector<std::string> Messages(const std::vector<Finding>& findings) {
  std::vector<std::string> messages;
  for (const Finding& finding : findings) messages.push_back("[" + finding.Rule + "] " + finding.Message);
  return messages;
}

// Every twelfth word ends its line, so the count also fixes the number of lines: Words(16) is
// twelve words, a line feed and four more words, which makes two lines in a code block.
std::string Words(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i % 12 == 11) ? "word\n" : "word ";
  return text;
}

TEST(CheckDocTest, AGoodPlanPasses) {
  const std::string plan =
      "---\nfiles_to_touch:\n  - src/a.cpp\n  - src/b.cpp\n---\n# Plan\n\n## approach ##\nEdit both.\n\n"
      "## Order\n1. a\n2. b\n\n```cpp\nint x;\n```\n";
  EXPECT_THAT(CheckDoc(plan, kPlan), IsEmpty());
  // The blank line in front moves the dashes off the first byte, so the block is read as body and
  // the one finding is the missing front matter. The sections are still found.
  EXPECT_THAT(CheckDoc("\r\n" + ReplaceAll(plan, "\n", "\r\n"), kPlan).size(), 1u) << "not front matter";
  EXPECT_THAT(CheckDoc(ReplaceAll(plan, "\n", "\r\n"), kPlan), IsEmpty());
}

TEST(CheckDocTest, ReportsEachPartInContractOrder) {
  // Neither heading counts, one for its third hash and the other for its indent, but their two
  // words do: 2 + 16 in the block = 18. The hashes and the block's markers add nothing.
  const std::string doc = "### Approach\n  ## Order\n```\n" + Words(16) + "\n```\n";
  const Contract contract{.Sections = {"Approach", "Order"},
                          .FrontMatter = {"files_to_touch", "failing_test"},
                          .WordCap = 10,
                          .MaxFenceLines = 1,
                          .Mermaid = {"Flowchart"}};
  EXPECT_THAT(Messages(CheckDoc(doc, contract)),
              ElementsAre("[section] missing section `## Approach`", "[section] missing section `## Order`",
                          "[front_matter] missing front matter (needs files_to_touch, failing_test)",
                          "[word_cap] 18 words, the cap is 10 (diagrams excluded)",
                          "[fence_lines] code block 1 has 2 lines, the limit is 1",
                          "[mermaid] missing a mermaid `Flowchart` diagram"));
}

TEST(CheckDocTest, FrontMatterForms) {
  const Contract contract{.FrontMatter = {"files_to_touch", "failing_test"}};
  // Two dash lines in a row are front matter that is present but holds no keys, so each key gets
  // its own finding. An empty list and quoted blanks lack a value just as a bare key does. Only
  // the three dashes at the start of a line matter for closing, so in the last case failing_test
  // already belongs to the body.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"---\n---\nbody",
       {"[front_matter] front matter lacks `files_to_touch`",
        "[front_matter] front matter lacks `failing_test`"}},
      {"---\nfiles_to_touch: [a.cpp, 'b c.cpp']\nfailing_test: \"t\"\n---\n", {}},
      {"---\nfiles_to_touch:\nfailing_test: t\n---\n",
       {"[front_matter] front matter lacks `files_to_touch`"}},
      {"---\nfiles_to_touch: []\nfailing_test: '  '\n---\n",
       {"[front_matter] front matter lacks `files_to_touch`",
        "[front_matter] front matter lacks `failing_test`"}},
      {"---\nfiles_to_touch: a\n# a comment\n\tfailing_test: t\n---", {}},
      {"---\nfiles_to_touch: a\nfailing_test: t\n",
       {"[front_matter] front matter does not close with `---`"}},
      {"---\nfiles_to_touch: a\n---trailing\nfailing_test: t\n",
       {"[front_matter] front matter lacks `failing_test`"}},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(Messages(CheckDoc(doc, contract)), want) << doc;
}

TEST(CheckDocTest, UnclosedFrontMatterCountsAsBody) {
  // No finding says that k is lacking, because an unclosed block is never parsed. The count is k:,
  // one, two and three; the dashes are marks and make no word.
  const Contract contract{.FrontMatter = {"k"}, .WordCap = 3};
  EXPECT_THAT(Messages(CheckDoc("---\nk: one two\nthree", contract)),
              ElementsAre("[front_matter] front matter does not close with `---`",
                          "[word_cap] 4 words, the cap is 3 (diagrams excluded)"));
}

TEST(CheckDocTest, HeadingsAreLevelTwoAtTheStartOfTheLine) {
  const Contract contract{.Sections = {"Approach"}};
  for (const char* doc : {"## approach", "## APPROACH ###", "##\tApproach  "}) {
    EXPECT_THAT(CheckDoc(doc, contract), IsEmpty()) << doc;
  }
  // Three hashes, an indent, no blank after the hashes, and a heading inside a code block, whose
  // lines are never tried as headings.
  for (const char* doc : {"### Approach", " ## Approach", "##Approach", "```\n## Approach\n```"}) {
    EXPECT_THAT(CheckDoc(doc, contract), ElementsAre(Finding{"section", "missing section `## Approach`"}))
        << doc;
  }
}

TEST(CheckDocTest, FencesCloseOnTheirOwnMarker) {
  const Contract contract{.MaxFenceLines = 2};
  // Three backticks cannot close a block opened with four, so that line is content and the block
  // holds a, the backticks and b.
  EXPECT_THAT(CheckDoc("````\na\n```\nb\n````\n", contract),
              ElementsAre(Finding{"fence_lines", "code block 1 has 3 lines, the limit is 2"}));
  // A longer marker does close a shorter one, even with text after it. The first block therefore
  // has one line and passes, and the tildes open block 2 with b, c and d.
  EXPECT_THAT(CheckDoc("```\na\n```` and more\n~~~\nb\nc\nd", contract),
              ElementsAre(Finding{"fence_lines", "code block 2 has 3 lines, the limit is 2"}))
      << "an unclosed block runs to the end";
}

TEST(CheckDocTest, DiagramsAreNumberedButNeitherCappedNorCounted) {
  // The diagram has its own front matter and a comment before the line that names its kind, so all
  // three forms must be skipped to reach flowchart.
  std::string diagram = "```mermaid\n---\ntitle: x\n---\n%% note\n  flowchart LR\n";
  for (int i = 0; i < 40; ++i) diagram += "  a --> b\n";
  diagram += "```\n";
  const Contract contract{.WordCap = 2, .MaxFenceLines = 1, .Mermaid = {"Flowchart"}};
  // The diagram's 40 arrow lines break neither cap, yet it takes number 1, so the next block is
  // reported as 2. The four words are one, two, x and y: ordinary code is counted.
  EXPECT_THAT(Messages(CheckDoc(diagram + "one two\n```\nx\ny\n```\n", contract)),
              ElementsAre("[word_cap] 4 words, the cap is 2 (diagrams excluded)",
                          "[fence_lines] code block 2 has 2 lines, the limit is 1"));
  // The comment is already the first line seen, so the dashes no longer open a front matter and
  // are themselves the first word.
  EXPECT_THAT(CheckDoc("```mermaid\n%% c\n---\nsequenceDiagram\n```", {.Mermaid = {"---"}}), IsEmpty())
      << "dashes after a comment are an ordinary line";
}

TEST(CheckDocTest, WordCapCountsWordsThatAreNotMarks) {
  const Contract contract{.WordCap = 600};
  EXPECT_THAT(CheckDoc(Words(600), contract), IsEmpty());
  EXPECT_THAT(CheckDoc(Words(601), contract),
              ElementsAre(Finding{"word_cap", "601 words, the cap is 600 (diagrams excluded)"}));
  // The caps in these cases lie just below the count, since the number of words shows only in a
  // finding. Here only a and b count, as the rest consists of marks.
  EXPECT_THAT(CheckDoc("# - * | > _ ` : = ~ ---\n| a | b |\n|---|---|\n", {.WordCap = 1}),
              ElementsAre(Finding{"word_cap", "2 words, the cap is 1 (diagrams excluded)"}));
  // The no-break and the ideographic space both split words, while the invalid byte stays part of
  // the word c, which leaves a, b, c and d.
  EXPECT_THAT(CheckDoc("a\u00a0b\u3000c\xff d", {.WordCap = 3}),
              ElementsAre(Finding{"word_cap", "4 words, the cap is 3 (diagrams excluded)"}));
}

TEST(ContractTest, Summary) {
  EXPECT_EQ(
      kPlan.Summary(),
      "It must have the sections `## Approach`, `## Order`; front matter declaring `files_to_touch`; at most "
      "600 words (diagrams excluded); code blocks of at most 15 lines.");
  EXPECT_EQ(Contract{.WordCap = 300}.Summary(), "It must have at most 300 words (diagrams excluded).");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Contract{.Mermaid = {"flowchart", "sequenceDiagram"}}.Summary()),
            "It must have mermaid diagrams of type `flowchart`, `sequenceDiagram`.");
  EXPECT_EQ(Contract{}.Summary(), "");
  EXPECT_TRUE(Contract{}.Empty());
  EXPECT_FALSE(Contract{.MaxFenceLines = 1}.Empty());
  EXPECT_TRUE(kPlan.Requires("files_to_touch"));
  // A mere prefix of a declared key does not match.
  EXPECT_FALSE(kPlan.Requires("files"));
}

TEST(ContractTest, ReportsAndNextAction) {
  const std::vector<Finding> findings = {{"section", "missing section `## Order`"},
                                         {"word_cap", "700 words, the cap is 600 (diagrams excluded)"}};
  const std::string report = FailureReport("PLAN.md", findings);
  EXPECT_EQ(report,
            "The checks rejected `PLAN.md`. Fix exactly these findings and nothing else:\n\n"
            "1. [section] missing section `## Order`\n2. [word_cap] 700 words, the cap is 600 (diagrams "
            "excluded)\n");
  // A resumed agent gets the report unchanged; otherwise the document is appended between the
  // artifact tags.
  EXPECT_EQ(RetryPrompt(report, "PLAN.md", "doc", true), report);
  EXPECT_EQ(RetryPrompt(report, "PLAN.md", "doc", false),
            report +
                "\nThe artifact as it stands (`PLAN.md`):\n\n<artifact>\ndoc\n</artifact>\n\n"
                "Write the corrected artifact back to the same path.\n");
  // The number is that of retries already made, so 0 and 1 allow another and 2 does not. Without
  // findings the number plays no part, however high it is.
  EXPECT_EQ(NextAction(findings, 0), "retry");
  EXPECT_EQ(NextAction(findings, 1), "retry");
  EXPECT_EQ(NextAction(findings, 2), "park");
  EXPECT_EQ(NextAction({}, 5), "pass");
}

TEST(FrontMatterTest, ListsAndScalars) {
  // Holds one of each form: a list with a blank item and a map item, a repeated key, both kinds of
  // block text, a nested map and a list in brackets.
  const std::string doc =
      "---\nfiles_to_touch:\n  - a.cpp\n  -   \n  - name: x\n    mode: y\n  - b.cpp\nrisk: low\n"
      "notes: |\n  one\n  two\nfold: >\n  one\n  two\nnested:\n  inner: v\nflow: [x, \"y\"]\nrisk: "
      "high\n---\nbody";
  // The blank item and the map item are dropped, which leaves the two plain texts.
  EXPECT_THAT(FrontMatterList(doc, "files_to_touch"), ElementsAre("a.cpp", "b.cpp"));
  // The later of the two risk lines wins.
  EXPECT_THAT(FrontMatterList(doc, "risk"), ElementsAre("high"));
  EXPECT_THAT(FrontMatterList(doc, "nested"), IsEmpty());
  EXPECT_THAT(FrontMatterList("no front matter", "risk"), IsEmpty());
  // The bar keeps the line break between one and two, the angle sign turns it into a blank, and
  // nested is left out because it is a map.
  const std::map<std::string, std::string> want = {{"files_to_touch", "a.cpp, b.cpp"},
                                                   {"risk", "high"},
                                                   {"notes", "one\ntwo"},
                                                   {"fold", "one two"},
                                                   {"flow", "x, y"}};
  EXPECT_EQ(FrontMatterScalars(doc), want);
  // A blank value is kept as an empty text, while a colon without a blank after it makes no key,
  // so that line is passed over.
  EXPECT_EQ(FrontMatterScalars("---\nblank: ''\nkey:value\n---\n"),
            (std::map<std::string, std::string>{{"blank", ""}}));
}

}  // namespace
}  // namespace qv::artifactgate
