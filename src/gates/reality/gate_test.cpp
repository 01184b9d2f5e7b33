/*
 * Checks the gate from both ends: Combine on hand-made slots, and each source check on small
 * inputs of its own. Git history comes from a temporary repository, pull requests from a fake HTTP
 * host and memories from a lambda. Many tests compare whole notes or the whole prompt text, so a
 * change of wording in the code under test has to be made here as well.
 */
#include "gates/reality/gate.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"

namespace qv::reality {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// An answering slot with a fixed note, so that a test varies the source and signal alone.
Evidence Ok(std::string_view source, double signal) {
  return {.Source = std::string(source), .OK = true, .Signal = signal, .Note = "n"};
}
Evidence Down(std::string_view source) { return {.Source = std::string(source), .Note = "down"}; }

std::vector<std::string> Strings(const json::Value& value) { return value.Strings(); }

TEST(RealityCombineTest, WeighsTheAnsweringSources) {
  struct Case {
    const char* Name;
    Slots In;
    int64_t Score;
    std::string Confidence;
    std::vector<std::string> Weights;
  };
  // In "all four" the shares already add up to 1: 0.2 + 0.12 + 0.15 + 0.2125 is 0.6825, so 68. In
  // "map and history" two full signals reach 100 although their base shares add up to just 0.65.
  // In "half to even" 62.5 becomes 62, where rounding half up would give 63.
  const std::vector<Case> cases{
      {"all degraded",
       {Down(kRepoMap), Down(kRecentCommits), Down(kPRCollision), Down(kHistory)},
       0,
       "low",
       {"0.0", "0.0", "0.0", "0.0"}},
      {"repo map alone at a half",
       {Ok(kRepoMap, 0.5), Down(kRecentCommits), Down(kPRCollision), Down(kHistory)},
       50,
       "low",
       {"1.0", "0.0", "0.0", "0.0"}},
      {"all four",
       {Ok(kRepoMap, 0.5), Ok(kRecentCommits, 0.6), Ok(kPRCollision, 1.0), Ok(kHistory, 0.85)},
       68,
       "high",
       {"0.4", "0.2", "0.15", "0.25"}},
      {"map and history",
       {Ok(kRepoMap, 1), Down(kRecentCommits), Down(kPRCollision), Ok(kHistory, 1)},
       100,
       "medium",
       {"0.615", "0.0", "0.0", "0.385"}},
      {"half to even",
       {Ok(kRepoMap, 0.625), Down(kRecentCommits), Down(kPRCollision), Down(kHistory)},
       62,
       "low",
       {"1.0", "0.0", "0.0", "0.0"}},
  };
  // Copied, because Combine writes the weights into the slots it is given and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.Name);
    const runner::RealitySignal signal = Combine(c.In, {});
    EXPECT_EQ(signal.Signal["score"].Int(), c.Score);
    EXPECT_EQ(signal.Signal["confidence"].String(), c.Confidence);
    std::vector<std::string> weights;
    // Read from the slots after Combine, which shows that it fills in the caller's own array.
    for (const Evidence& slot : c.In) weights.push_back(FloatString(slot.Weight));
    EXPECT_EQ(weights, c.Weights);
    // Degraded sources stay in the evidence list, so it has four entries in every case.
    EXPECT_EQ(signal.Signal["evidence"].Items().size(), 4U);
  }
}

TEST(RealityCombineTest, PromptListsSourcesWarningsAndDegradedOnes) {
  // The two answering sources share 0.55, so the weights are 0.4 / 0.55 = 0.727 and 0.15 / 0.55 =
  // 0.273. The score is (0.04 + 0.03) / 0.55 = 0.127, shown as 13. Both signals are also low
  // enough to raise a warning.
  Slots slots{Ok(kRepoMap, 0.1), Down(kRecentCommits), Ok(kPRCollision, 0.2), Down(kHistory)};
  // The pull request warning repeats the slot's note, so the same text is expected in the source
  // list and under the warnings.
  slots[2].Note = "open PR already exists for agent/x: #42";
  const runner::RealitySignal signal = Combine(slots, {"alpha"});
  EXPECT_THAT(Strings(signal.Signal["degraded_sources"]), ElementsAre("recent_commits", "history"));
  EXPECT_THAT(Strings(signal.Signal["warnings"]),
              ElementsAre(StartsWith("very few task tokens"), "open PR already exists for agent/x: #42"));
  EXPECT_THAT(Strings(signal.Signal["task_tokens"]), ElementsAre("alpha"));
  EXPECT_EQ(signal.Text,
            "## Reality Signal: 13/100 (confidence: medium)\n"
            "This is a pre-execution evidence scan — use it to calibrate your approach.\n"
            "- [repo_map w=0.727 ok] n\n"
            "- [recent_commits w=0.0 unavailable] down\n"
            "- [pr_collision w=0.273 ok] open PR already exists for agent/x: #42\n"
            "- [history w=0.0 unavailable] down\n"
            "\n"
            "WARNINGS:\n"
            "- very few task tokens were found in the repo map — the task may be referring to code that "
            "doesn't exist\n"
            "- open PR already exists for agent/x: #42\n"
            "\n"
            "(degraded sources: recent_commits, history — their weight was redistributed)");
}

TEST(RealityTokensTest, KeepsLongWordsAndFileNames) {
  // No word here has four characters and none looks like a file name, so nothing is left.
  EXPECT_TRUE(TokenizeTask("fix the bug", "in it", "").empty());
  EXPECT_EQ(CheckRepoMap("anything", {}).Note, "no meaningful tokens in task text");
  // The bare numbers go: a word must begin with a letter and a file name needs a dot. The expected
  // order is byte order, with capitals before lower case.
  EXPECT_THAT(TokenizeTask("Touch x.c and Parser", "1234 12345", "src/a.py"),
              ElementsAre("Parser", "Touch", "src/a.py", "x.c"));

  std::string many;
  // The running number makes all 40 words distinct, so the set does not shrink below the limit of
  // 30.
  for (int i = 0; i < 40; ++i)
    many += "word" + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i) + " ";
  // With all sources down the tokens are still recorded.
  Slots slots{Down(kRepoMap), Down(kRecentCommits), Down(kPRCollision), Down(kHistory)};
  EXPECT_EQ(Combine(slots, TokenizeTask(many, "", "")).Signal["task_tokens"].Items().size(), 30U);
}

TEST(RealityRepoMapTest, CountsTokensFoundInTheMap) {
  EXPECT_FALSE(CheckRepoMap("", {"Parser"}).OK);
  EXPECT_EQ(CheckRepoMap("(repo map empty)", {"Parser"}).Note, "repo map unavailable");
  // "AAAA" is found as "aaaa", which makes five hits. 62.5% shows as 62%, and the signal keeps the
  // exact 0.625.
  const Evidence five_of_eight = CheckRepoMap(
      "aaaa bbbb cccc dddd eeee", {"AAAA", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh"});
  EXPECT_EQ(five_of_eight.Note, "5/8 task tokens matched (62%)");
  EXPECT_DOUBLE_EQ(five_of_eight.Signal, 0.625);
  EXPECT_EQ(five_of_eight.Extra["hits"].Int(), 5);
}

TEST(RealityRecentCommitsUnixTest, ReadsTheLastTwoWeeksOfHistory) {
  EXPECT_EQ(CheckRecentCommits(Context::Background(), "", {}).Note, "no worktree");
  // A plain folder without a repository: git prints no paths, and the source still answers instead
  // of being degraded.
  const test::TempDir plain;
  const Evidence no_repo = CheckRecentCommits(Context::Background(), plain.Path(), {"parser"});
  EXPECT_TRUE(no_repo.OK);
  EXPECT_EQ(no_repo.Note, "no commits in last 14 days");

  // Both files are recent, but the token "Parser" is found in just one of the paths.
  const test::GitRepo repo = test::GitRepo::Create({{"src/parser_a.cpp", "a"}, {"x.c", "x"}});
  EXPECT_EQ(CheckRecentCommits(Context::Background(), repo.Path(), {"Parser"}).Note,
            "1 recent files overlap: src/parser_a.cpp");
  // Brings the overlap to four files, one past the limit for the milder signal. parser_d is
  // counted but not named, since the note holds three examples.
  repo.Commit({{"src/parser_b.cpp", "b"}, {"src/parser_c.cpp", "c"}, {"src/parser_d.cpp", "d"}});
  // "x.c" is too short a token to collide with the file of that name.
  const Evidence busy = CheckRecentCommits(Context::Background(), repo.Path(), {"Parser", "x.c"});
  EXPECT_DOUBLE_EQ(busy.Signal, 0.35);
  EXPECT_EQ(busy.Note,
            "4 recent files overlap — active area: src/parser_a.cpp, src/parser_b.cpp, src/parser_c.cpp");
}

TEST(RealityPRCollisionTest, FindsAnOpenPullRequestOnTheBranch) {
  test::HttpFake host;
  // The first pull request is on another branch and must be skipped. The second has its number as
  // 42.0, which the note must show as #42.
  host.On("GET /api/v1/repos/team/app/pulls", 200,
          R"([{"number": 7, "head": {"ref": "agent/other"}},
              {"number": 42.0, "html_url": "http://x/42", "head": {"ref": "agent/ab-1"}}])");
  gitops::Ops git;
  git.GiteaToken = "tok";
  runner::RealityGateArgs args{.BranchName = "agent/ab-1",
                               .GiteaURL = host.URL(),
                               .GiteaOwner = "team",
                               .GiteaRepo = "app",
                               .Provider = "gitea"};
  const Evidence found = CheckPRCollision(Context::Background(), git, args);
  EXPECT_EQ(found.Note, "open PR already exists for agent/ab-1: #42");
  EXPECT_DOUBLE_EQ(found.Signal, 0.2);
  EXPECT_EQ(found.Extra["existing_pr_url"].String(), "http://x/42");
  // The token set on the Ops reaches the request, as the arguments carry none.
  EXPECT_EQ(host.Last().Header("Authorization"), "token tok");

  // The same two pull requests are listed, but neither is on this branch, so the note reports how
  // many were checked.
  args.BranchName = "agent/none";
  EXPECT_EQ(CheckPRCollision(Context::Background(), git, args).Note,
            "no open PR on agent/none (checked 2 open PRs)");

  // A failing host has to end in a degraded note, not in an exception.
  host.On("GET /api/v1/repos/team/app/pulls", 500, "down");
  EXPECT_THAT(CheckPRCollision(Context::Background(), git, args).Note, StartsWith("gitea api error: "));
  // The host would still answer 500, so this note shows that the configuration is checked before
  // the listing is asked for.
  git.GiteaToken.clear();
  EXPECT_EQ(CheckPRCollision(Context::Background(), git, args).Note, "missing gitea config");
  // The token is still missing, yet the local note comes out, because the provider is tested
  // first.
  args.Provider = "local";
  EXPECT_EQ(CheckPRCollision(Context::Background(), git, args).Note, "local repo — no PR API");
}

TEST(RealityHistoryTest, WeighsPastSuccessesAgainstErrors) {
  // Builds a recall that ignores the query and returns the given memories, while checking that
  // CheckHistory asks for three.
  const auto recalling = [](std::vector<PastMemory> memories) {
    return [memories](const Context&, std::string_view, int64_t limit) {
      EXPECT_EQ(limit, 3);
      return memories;
    };
  };
  EXPECT_EQ(CheckHistory(Context::Background(), "q", {}).Note, "no similar past tasks in memory");
  // Two errors outnumber one success. The top match is the first memory, with its line break
  // turned into a space.
  const Evidence bad = CheckHistory(
      Context::Background(), "q",
      recalling({{"error_pattern", "it broke\nbadly"}, {"error_pattern", "b"}, {"solution", "c"}}));
  EXPECT_DOUBLE_EQ(bad.Signal, 0.35);
  EXPECT_EQ(bad.Note, "2 past errors vs 1 past successes for similar work — top match: it broke badly");
  // Neither type counts as a success or an error, which leads to the mixed note. The empty content
  // leaves the top match off.
  const Evidence mixed =
      CheckHistory(Context::Background(), "q", recalling({{"fact", ""}, {"fact", ""}, {"x", ""}}));
  EXPECT_EQ(mixed.Note, "3 prior context entries, mixed outcomes");
  EXPECT_DOUBLE_EQ(CheckHistory(Context::Background(), "q", recalling({{"experience", ""}})).Signal, 0.85);
}

TEST(RealityGatherTest, ASourceThatThrowsLeavesTheOthersAlone) {
  // One slot is degraded by its own answer and one by an exception, with the two in between
  // unaffected.
  Slots slots = GatherEvidence({{
      [] { return CheckRepoMap("", {"Parser"}); },
      [] { return Ok(kRecentCommits, 1); },
      [] { return Ok(kPRCollision, 1); },
      []() -> Evidence { throw std::runtime_error("boom"); },
  }});
  EXPECT_EQ(slots[0].Note, "repo map unavailable");
  // The lambda returned nothing, so this name was filled in from the slot's position.
  EXPECT_EQ(slots[3].Source, "history");
  EXPECT_FALSE(slots[3].OK);
  EXPECT_EQ(slots[3].Note, "source raised: boom");
  // The two answering sources hold 0.35 of the base shares; rescaled, their full signals still
  // give 100.
  EXPECT_EQ(Combine(slots, {}).Signal["score"].Int(), 100);
}

TEST(RealityNumbersTest, PrintsAsTheRecordsExpect) {
  EXPECT_EQ(FloatString(1), "1.0");
  EXPECT_EQ(FloatString(0.471), "0.471");
  EXPECT_EQ(NumString(json::Value()), "None");
  // Parsed from text, so that the number reaches NumString as a JSON decoder delivers it.
  EXPECT_EQ(NumString(*json::Parse("42.0")), "42");
  EXPECT_EQ(NumString(*json::Parse("2.5")), "2.5");
  // A text comes back as it is, without the quotes that JSON encoding would add.
  EXPECT_EQ(NumString(json::Value("7a")), "7a");
}

}  // namespace
}  // namespace qv::reality
