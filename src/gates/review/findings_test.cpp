/*
 * Feeds small JSON texts to the two parsers and checks what comes out, down to the wording of the
 * errors. The early tests cover the wrappers and the shape of the findings file, the middle ones
 * the conversion of single fields through the helper Only, and the rest ids, fingerprints and
 * verdicts. Problem and the verdict result hold a value on success, so a true has_value() on
 * Problem means that nothing went wrong.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gates/review/review.h"
#include "gates/review/testing.h"

namespace qv::review {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> Reasons(const std::vector<Rejected>& rejected) {
  std::vector<std::string> reasons;
  for (const Rejected& one : rejected) reasons.push_back(one.Reason);
  return reasons;
}

// Wraps one object in a list and returns the finding it yields. It uses EXPECT because ASSERT
// needs a function returning void, so it has to go on after a failure and returns an empty finding
// when nothing was accepted.
Finding Only(std::string_view object) {
  ParsedFindings parsed = ParseFindings(std::string("[") + std::string(object) + "]");
  EXPECT_TRUE(parsed.Problem.has_value()) << parsed.Problem.error();
  EXPECT_EQ(parsed.Accepted.size(), 1u);
  return parsed.Accepted.empty() ? Finding{} : parsed.Accepted.front();
}

TEST(ReviewFindingsTest, UnwrapsFencesAndTags) {
  const std::string bare = R"({"findings": [{"title": "Leak", "severity": "blocking", "path": "a.go"}]})";
  // The forms are bare JSON, a byte order mark followed by blanks, a fence with a language word,
  // tags with prose around them, and a fence inside tags. The same single finding must come out of
  // each.
  for (const std::string& text :
       {bare, "\xEF\xBB\xBF  " + bare, "```json\n" + bare + "\n```\n",
        "Here you go:\n<json>\n" + bare + "\n</json>\nThanks.", "<json>```json\n" + bare + "\n```</json>"}) {
    ParsedFindings parsed = ParseFindings(text);
    ASSERT_TRUE(parsed.Problem.has_value()) << text << ": " << parsed.Problem.error();
    EXPECT_THAT(Titles(parsed.Accepted), ElementsAre("Leak")) << text;
  }
}

TEST(ReviewFindingsTest, TheListIsTheTopLevelOrFindings) {
  EXPECT_THAT(Titles(ParseFindings(R"([{"title": "A", "severity": "nit"}])").Accepted), ElementsAre("A"));
  // An empty list is a successful review without findings, unlike the texts below, which have no
  // list at all.
  ParsedFindings empty = ParseFindings(R"({"findings": []})");
  EXPECT_TRUE(empty.Problem.has_value());
  EXPECT_THAT(empty.Accepted, IsEmpty());
  // These are valid JSON, so they must get past the syntax check and fail on the missing array
  // instead.
  for (const char* text : {R"({"findings": {}})", R"({"items": []})", "3"}) {
    ParsedFindings parsed = ParseFindings(text);
    ASSERT_FALSE(parsed.Problem.has_value()) << text;
    EXPECT_EQ(parsed.Problem.error().Message(), "findings file has no \"findings\" array");
  }
  ParsedFindings broken = ParseFindings("{not json");
  ASSERT_FALSE(broken.Problem.has_value());
  EXPECT_THAT(broken.Problem.error().Message(), HasSubstr("findings file is not valid JSON: "));
}

TEST(ReviewFindingsTest, RejectsWithReasonsAndFailsWhenNothingIsLeft) {
  // The last item has both an empty title and an unknown severity, and must be reported as
  // no_title. One accepted finding is enough for the file as a whole to succeed.
  ParsedFindings parsed = ParseFindings(
      R"(["text", {"title": "A", "severity": "Critical"}, {"title": "B", "severity": "urgent"},
          {"title": "", "severity": "urgent"}])");
  ASSERT_TRUE(parsed.Problem.has_value());
  ASSERT_THAT(Titles(parsed.Accepted), ElementsAre("A"));
  EXPECT_EQ(parsed.Accepted[0].Severity, "blocking");
  EXPECT_THAT(Reasons(parsed.Dropped), ElementsAre("not_object", "bad_severity", "no_title"));
  // The rejected finding still carries the word that was not understood, so it can be shown to the
  // reviewer.
  EXPECT_EQ(parsed.Dropped[1].Finding.Severity, "urgent");

  ParsedFindings none = ParseFindings(R"([1, {"title": "x", "severity": "meh"}])");
  ASSERT_FALSE(none.Problem.has_value());
  EXPECT_EQ(
      none.Problem.error().Message(),
      "every finding was rejected (not_object, bad_severity): use a severity of blocking or minor and a "
      "non-empty title");
  // The reasons stay available item by item even though the file as a whole failed.
  EXPECT_THAT(Reasons(none.Dropped), ElementsAre("not_object", "bad_severity"));
}

TEST(ReviewFindingsTest, ConvertsFieldsLeniently) {
  // The aliases, the blanks around values, the upper-case severity and the numeric id are checked
  // together in one object.
  Finding alias = Only(
      R"({"file": " src/a.py ", "shortDescription": "T", "fullDescription": "B", "severity": " NIT ", "id": 7})");
  EXPECT_EQ(alias.Path, "src/a.py");
  EXPECT_EQ(alias.Body, "B");
  EXPECT_EQ(alias.Severity, "minor");
  EXPECT_EQ(alias.ID, "7");
  EXPECT_EQ(Only(R"({"path": null, "file": "b", "title": 2.5, "severity": "low"})").Title, "2.5");
  // An empty path is present, so the file alias is not consulted; in the line above, the null path
  // is skipped.
  EXPECT_EQ(Only(R"({"path": "", "file": "b", "title": "t", "severity": "low"})").Path, "");

  struct Case {
    std::string Line;
    int64_t Start;
    int64_t End;
  };
  // Line holds raw JSON, which is why string cases bring their own quotes. A reversed range keeps
  // its start and loses its end, "L12" gives no line at all, 3.9 is cut to 3, true counts as 1,
  // and a negative number is treated as no line.
  for (const Case& c : std::vector<Case>{{R"("12-15")", 12, 15},
                                         {"\"12\u201315\"", 12, 15},
                                         {R"("15-12")", 15, 0},
                                         {R"("L12")", 0, 0},
                                         {R"("12-x")", 12, 0},
                                         {"3.9", 3, 0},
                                         {"true", 1, 0},
                                         {"-4", 0, 0}}) {
    Finding finding = Only(R"({"title": "t", "severity": "low", "line": )" + c.Line + "}");
    EXPECT_EQ(finding.Line, c.Start) << c.Line;
    EXPECT_EQ(finding.LineEnd, c.End) << c.Line;
  }
  // An end equal to the start adds nothing and is stored as 0.
  Finding same = Only(R"({"title": "t", "severity": "low", "line": 3, "line_end": 3})");
  EXPECT_EQ(same.LineEnd, 0);
  Finding later = Only(R"({"title": "t", "severity": "low", "lineStart": "4", "lineEnd": "9"})");
  EXPECT_EQ(later.Line, 4);
  EXPECT_EQ(later.LineEnd, 9);
}

TEST(ReviewFindingsTest, ReadsConfidenceAsAPercentage) {
  struct Case {
    std::string Value;
    std::optional<int64_t> Want;
  };
  // The values around 1 matter here: 1 is the fraction for 100 percent, 2 is already a percentage,
  // and "0.5%" is not scaled again but rounds up to 1. Numbers out of range are clamped to 0 or
  // 100, while words, booleans and "nan" give no confidence instead of 0.
  for (const Case& c : std::vector<Case>{{"0.85", 85},
                                         {R"("85%")", 85},
                                         {R"("0.5%")", 1},
                                         {"1", 100},
                                         {"2", 2},
                                         {"150", 100},
                                         {"-3", 0},
                                         {R"(" 0.9 ")", 90},
                                         {"true", std::nullopt},
                                         {R"("high")", std::nullopt},
                                         {R"("nan")", std::nullopt},
                                         {"null", std::nullopt}}) {
    EXPECT_EQ(Only(R"({"title": "t", "severity": "low", "confidence": )" + c.Value + "}").Confidence, c.Want)
        << c.Value;
  }
}

TEST(ReviewFindingsTest, GivesEveryFindingAUniqueID) {
  auto ids = [](const std::string& list) {
    std::vector<std::string> out;
    for (const Finding& finding : ParseFindings(list).Accepted) out.push_back(finding.ID);
    return out;
  };
  // The second "a" is renamed after its position, 3, and not with the next unused number, 2.
  EXPECT_THAT(ids(R"([{"title":"t","severity":"low"},{"id":"a","title":"t","severity":"low"},
                      {"id":"a","title":"t","severity":"low"}])"),
              ElementsAre("f1", "a", "f3"));
  EXPECT_THAT(ids(R"([{"id":"f1","title":"t","severity":"low"},{"title":"t","severity":"low"}])"),
              ElementsAre("f1", "f2"));
  // The unnamed finding comes first but must leave "f1" to the later finding that asked for it.
  EXPECT_THAT(ids(R"([{"title":"t","severity":"low"},{"id":"f1","title":"t","severity":"low"}])"),
              ElementsAre("f2", "f1"));
}

TEST(ReviewFindingsTest, FingerprintIgnoresDigitsCaseAndSpacing) {
  Finding a{.Path = "a.go", .Title = "Close  error on line 12"};
  // The line and severity differ as well, to show that neither enters the fingerprint.
  Finding b{.Path = "a.go", .Line = 40, .Severity = "minor", .Title = "close error ON line"};
  EXPECT_EQ(Fingerprint(a), Fingerprint(b));
  EXPECT_EQ(Fingerprint(a).size(), 64u);
  EXPECT_NE(Fingerprint(a), Fingerprint(Finding{.Path = "b.go", .Title = a.Title}));
  // U+0663 is an Arabic digit, so digits outside ASCII are dropped too, and dropping one does not
  // split the word it is attached to. The accented capital checks that lowering works beyond
  // ASCII.
  EXPECT_EQ(NormaliseTitle("  Ünïcode\u0663 Title\tX "), "ünïcode title x");
}

TEST(ReviewFindingsTest, ReadsVerdictsInFindingOrder) {
  std::vector<Finding> findings{{.ID = "f1"}, {.ID = "f2"}};
  // The verdicts come in the opposite order to the findings, with stray blanks and capitals, one
  // unknown id, and a second answer for f1 that has to win.
  Result<std::vector<Verdict>> verdicts = ParseVerdicts(
      R"({"verdicts": [{"finding_id": " f2 ", "action": "FIXED ", "reply": " done "},
                       {"finding_id": "f1", "action": "declined"}, {"finding_id": "zz", "action": "fixed"},
                       {"finding_id": "f1", "action": "fixed", "reply": "later"}]})",
      findings);
  ASSERT_TRUE(verdicts.has_value()) << verdicts.error();
  EXPECT_THAT(*verdicts, ElementsAre(Verdict{"f1", "fixed", "later"}, Verdict{"f2", "fixed", "done"}));

  // There is no verdict for f2 either, but the bad action is found first and is the error
  // returned.
  EXPECT_EQ(
      ParseVerdicts(R"({"verdicts": [{"finding_id": "f1", "action": "skip"}]})", findings).error().Message(),
      R"(verdict for "f1" has action "skip" (want fixed or declined))");
  EXPECT_EQ(
      ParseVerdicts(R"({"verdicts": [{"finding_id": "f1", "action": "fixed"}]})", findings).error().Message(),
      "no verdict for finding(s) f2");
  // A missing "verdicts" list reads as an empty one, so the error names the findings left
  // unanswered rather than the shape of the file.
  EXPECT_EQ(ParseVerdicts("{}", findings).error().Message(), "no verdict for finding(s) f1, f2");
  EXPECT_THAT(*ParseVerdicts("{}", {}), IsEmpty());
  // JSON that is well formed but of the wrong shape, such as a list or a numeric finding_id, is
  // reported with the same prefix as broken syntax.
  for (const char* bad : {"[]", "\"x\"", "3", "{", R"({"verdicts": [{"finding_id": 3}]})"}) {
    Result<std::vector<Verdict>> failed = ParseVerdicts(bad, findings);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_THAT(failed.error().Message(), HasSubstr("verdicts file is not valid JSON: ")) << bad;
  }
}

}  // namespace
}  // namespace qv::review
