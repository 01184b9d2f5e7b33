/*
 * Tests the decomposition of ideas and the roll-up of goals. The GoalsPlanTest cases call the pure
 * steps on literal input, with no database or model. The fixtures add a test database and a
 * scripted model: a test seeds ideas, queues the answers the model is to give, runs the expansion
 * or roll-up, and then checks results such as stored rows, events, prompts and progress lines. A
 * call with no answer queued fails with "model unreachable", which the failure tests rely on.
 */
#include "workflows/goals/goals.h"

#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/database.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "workflows/goals/testing.h"

namespace qv::goals {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Items(const json::Array& items, bool leaf = false, std::string_view reason = "split by layer") {
  return json::Encode(json::Object{{"leaf", leaf}, {"reason", reason}, {"items", items}});
}

// The title is repeated in the description, so an item's content can be foretold from its title:
// "2. b" gives "do 2. b".
json::Object Item(std::string_view title, int64_t reality = 80, json::Array depends_on = {}) {
  return {{"title", title},
          {"description", fmt::format("do {}", title)},
          {"acceptance", "tests pass"},
          {"reality", reality},
          {"depends_on", depends_on}};
}

// Prose around the object is ignored, with or without a fence, and nested objects stay whole. An
// array is valid JSON but no object, and an opening brace without a closing one leaves nothing to
// parse.
TEST(GoalsPlanTest, FindsTheObjectInAnAnswer) {
  EXPECT_EQ(ParseJSONBlock("Sure:\n```json\n{\"a\": 1}\n```\nthanks"), (json::Object{{"a", 1}}));
  EXPECT_EQ(ParseJSONBlock("here {\"a\": {\"b\": 2}} and more"),
            (json::Object{{"a", json::Object{{"b", 2}}}}));
  EXPECT_EQ(ParseJSONBlock(""), std::nullopt);
  EXPECT_EQ(ParseJSONBlock("[1, 2]"), std::nullopt);
  EXPECT_EQ(ParseJSONBlock("no object {here"), std::nullopt);
}

TEST(GoalsPlanTest, NormalisesTheModelsItems) {
  // Four items go in and three come out, since the one with blank title and description is
  // dropped. Reality is clamped to 0..100: -5 becomes 0 and 150 becomes 100. The untitled item
  // that has a description stays and gets the title "2. Step", numbered by its place after the
  // drop.
  const std::optional<ExpandPlan> plan = ParseExpandPlanMin(
      Items({Item("1. First", -5, {0, -1, 2, 3, 1, 9}), json::Object{{"title", " "}, {"description", " "}},
             json::Object{{"description", "untitled"}, {"reality", 150}}, Item(std::string(300, 't'), 69)}),
      2);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->Leaf);
  ASSERT_EQ(plan->Items.size(), 3U);
  EXPECT_EQ(plan->Items[0].Reality, 0);
  EXPECT_THAT(plan->Items[0].DependsOn, ElementsAre(2, 3)) << "0, negatives, itself and beyond are dropped";
  EXPECT_EQ(plan->Items[1].Title, "2. Step");
  EXPECT_EQ(plan->Items[1].Reality, 100);
  EXPECT_EQ(plan->Items[2].Title.size(), 256U);

  // One item is fewer than the minimum of 2, so the plan turns into a leaf without items. The
  // stock reason fills in only when the model gave none.
  const std::optional<ExpandPlan> one = ParseExpandPlanMin(Items({Item("Only")}, false, ""), 2);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->Leaf);
  EXPECT_TRUE(one->Items.empty());
  EXPECT_EQ(one->Reason, "the model could not split this into two or more atomic tasks");
  EXPECT_EQ(ParseExpandPlanMin(Items({Item("Only")}, false, " mine "), 2)->Reason, "mine");
  EXPECT_TRUE(ParseExpandPlanMin(Items({Item("a"), Item("b")}, true), 2)->Items.empty()) << "a leaf has none";

  // A field of the wrong type rejects the whole answer rather than just the item.
  EXPECT_EQ(ParseExpandPlanMin(R"({"items": [{"title": "a", "reality": "high"}]})", 1), std::nullopt);
  EXPECT_EQ(ParseExpandPlanMin(R"({"items": "a, b"})", 1), std::nullopt);

  json::Array many;
  for (int i = 0; i < 30; ++i) many.emplace_back(Item(fmt::format("{}", i)));
  EXPECT_EQ(ParseExpandPlanMin(Items(many), 2)->Items.size(), 24U);
}

TEST(GoalsPlanTest, MergesPartsIntoOneNumberedList) {
  // Numbers are local to each part. Item 2 of this part names 1, 2 and 3: 2 is itself and 3 lies
  // past the part's two items, so 1 is left.
  const ExpandPlan first{.Items = {{.Title = "1. Schema"}, {.Title = "2) Model", .DependsOn = {1, 2, 3}}}};
  // Two items come before this part, so its numbers shift by 2. Routes becomes item 3 and its
  // dependency 1 also becomes 3, which is itself; UI becomes 4 and its 1 becomes 3, while 0 is no
  // item number.
  const ExpandPlan second{
      .Items = {{.Title = "Routes", .DependsOn = {1}}, {.Title = "2. UI", .DependsOn = {1, 0}}}};
  const ExpandPlan merged = MergePlans({first, second});
  EXPECT_FALSE(merged.Leaf);
  ASSERT_EQ(merged.Items.size(), 4U);
  EXPECT_EQ(merged.Items[1].Title, "2. Model");
  EXPECT_THAT(merged.Items[1].DependsOn, ElementsAre(1)) << "itself and beyond its part are dropped";
  EXPECT_EQ(merged.Items[2].Title, "3. Routes");
  EXPECT_TRUE(merged.Items[2].DependsOn.empty()) << "its own number after the offset";
  EXPECT_THAT(merged.Items[3].DependsOn, ElementsAre(3));
  EXPECT_EQ(merged.Reason, "read in 2 passes over a long document; 4 atomic items");

  // Three parts of 10 make 30 items, cut to 24. A single item over all parts makes the merged plan
  // a leaf, as with a document read in one pass.
  ExpandPlan big;
  for (int i = 0; i < 10; ++i) big.Items.push_back({.Title = "x"});
  EXPECT_EQ(MergePlans({big, big, big}).Items.size(), 24U);
  const ExpandPlan lone = MergePlans({ExpandPlan{.Items = {{.Title = "x"}}}, ExpandPlan{}});
  EXPECT_TRUE(lone.Leaf);
  EXPECT_EQ(lone.Reason, "the model could not split this into two or more atomic tasks");
}

TEST(GoalsPlanTest, SplitsLongDocumentsByLines) {
  EXPECT_THAT(SplitDocument(std::string(24000, 'a'), 24000), ElementsAre(std::string(24000, 'a')));
  // 15000 and 9000 characters plus the newlines exceed 24000, so the cut falls at the line break,
  // and the newline there is not kept.
  const std::string lines = std::string(15000, 'a') + "\n" + std::string(9000, 'b') + "\n";
  EXPECT_THAT(SplitDocument(lines, 24000), ElementsAre(std::string(15000, 'a'), std::string(9000, 'b')));
  // A line past the limit is cut in pieces of the limit; characters, not bytes, count.
  const std::string wide = std::string("é") + "é" + "é" + "é" + "é";
  // The five-letter line gives a piece of 4 and a rest of 1; the rest plus the newline and "c" is
  // 3 characters and fits in one part.
  EXPECT_THAT(SplitDocument("ab\n" + wide + "\nc", 4), ElementsAre("ab", "éééé", "é\nc"));
  // Blank text is returned whole even past the limit, here 9 characters against 4.
  EXPECT_THAT(SplitDocument("   \n     ", 4), ElementsAre("   \n     "));
}

// Empty fields leave out their label and the blank line that would set them apart.
TEST(GoalsPlanTest, RendersAnItemsContent) {
  EXPECT_EQ(RenderItemContent({.Description = "Do it", .Acceptance = "It works", .DependsOn = {1, 3}}),
            "Do it\n\n**Acceptance:** It works\n\n**Depends on:** 1, 3");
  EXPECT_EQ(RenderItemContent({.Acceptance = "It works"}), "**Acceptance:** It works");
  EXPECT_EQ(RenderItemContent({.Description = "Do it"}), "Do it");
}

class GoalsTest : public ::testing::Test {
 protected:
  struct Row {
    int64_t ID = 0;
    std::optional<int64_t> ParentID;
    std::string Kind;
    std::string Title;
    std::string Content;
    std::optional<std::string> NodeType;
    std::string NodeStatus;
    int64_t Depth = 0;
    int64_t SortOrder = 0;
    std::optional<int64_t> Score;
    std::optional<std::string> StopReason;
    std::optional<std::string> ExpandReason;
  };

  Row Node(int64_t id) const {
    return db_.Get<Row>(
        "SELECT id, parent_id, kind, title, content, node_type, node_status, depth, sort_order, "
        "evaluator_score, "
        "stop_reason, expand_reason FROM ideas WHERE id = $1",
        id);
  }

  // Keeps each progress call as "stage step/steps: message", in order, so tests can pick a stage
  // by index. The lines add up over several calls within a test.
  Result<ExpandResult> Expand(int64_t id) {
    return ExpandNodeWithProgress(
        ctx_, db_.Pool(), logging::Default(), id,
        [this](std::string_view stage, std::string_view message, int64_t step, int64_t steps) {
          progress_.emplace_back(fmt::format("{} {}/{}: {}", stage, step, steps, message));
        });
  }

  int64_t Events(std::string_view type) const { return db_.Count("task_events WHERE event_type = $1", type); }

  const Context ctx_ = Context::Background();
  qv::test::Database db_;
  test::ScriptedCompletion model_;
  std::vector<std::string> progress_;
};

TEST_F(GoalsTest, ASplitIsAGoalFolderOfLeavesBesideTheIdea) {
  const int64_t before = test::InsertIdea(db_, {{"sort_order", 0}});
  const int64_t idea = test::InsertIdea(
      db_, {{"title", "Goals"}, {"content", "<p>Build <b>goals</b></p>"}, {"sort_order", 1}, {"depth", 2}});
  const int64_t after = test::InsertIdea(db_, {{"sort_order", 2}});
  // 69 and 70 lie on either side of the reality floor, so one leaf gets a stop reason and the
  // other does not. The fence checks that the object is found inside it.
  model_.Answer("```json\n" + Items({Item("1. Schema", 69), Item("2. Routes", 70, {1})}) + "\n```");

  const ExpandResult result = qv::test::Must(Expand(idea));
  EXPECT_EQ(result.Outcome, "split");
  EXPECT_EQ(result.RepoMap, "unavailable");
  ASSERT_TRUE(result.FolderID.has_value());
  ASSERT_EQ(result.Children.size(), 2U);

  // The idea is at depth 2 and order 1, so the folder beside it has depth 2 and order 2, and the
  // leaves have depth 3 and count their order from 0.
  const Row folder = Node(*result.FolderID);
  EXPECT_EQ(folder.ParentID, std::nullopt);
  EXPECT_EQ(std::tie(folder.Kind, folder.Title, *folder.NodeType, folder.NodeStatus, folder.Depth,
                     folder.SortOrder),
            std::make_tuple("folder", "Goals", "goal", "ready", 2, 2));
  EXPECT_EQ(folder.ExpandReason, "split by layer");
  EXPECT_EQ(Node(before).SortOrder, 0);
  EXPECT_EQ(Node(after).SortOrder, 3) << "the siblings after the idea make room";

  const Row low = Node(result.Children[0]);
  const Row high = Node(result.Children[1]);
  EXPECT_EQ(low.ParentID, result.FolderID);
  EXPECT_EQ(std::tie(*low.NodeType, low.NodeStatus, low.Depth, low.SortOrder, *low.Score),
            std::make_tuple("leaf", "ready", 3, 0, 69));
  EXPECT_EQ(low.StopReason, "reality 69/100 — below the 70 floor; refine before converting to a task");
  EXPECT_EQ(high.StopReason, std::nullopt);
  EXPECT_EQ(high.Content, "do 2. Routes\n\n**Acceptance:** tests pass\n\n**Depends on:** 1");

  const Row goal = Node(idea);
  EXPECT_EQ(std::tie(*goal.NodeType, goal.NodeStatus, goal.SortOrder), std::make_tuple("goal", "ready", 1));
  EXPECT_EQ(Events("goal_expanded"), 1);

  ASSERT_EQ(model_.Requests().size(), 1U);
  const llm::CompletionRequest asked = model_.Requests()[0];
  EXPECT_EQ(std::tie(asked.MaxTokens, asked.TimeoutSec, asked.JSON), std::make_tuple(8192, 240, true));
  EXPECT_THAT(asked.Prompt, HasSubstr("Item title: Goals\n\nDocument:\nBuild **goals**\n"));
  EXPECT_THAT(asked.Prompt, HasSubstr("Between 2 and 24 items."));
  EXPECT_THAT(asked.Prompt, HasSubstr("(unavailable — the item inherits no repository"));
  EXPECT_THAT(progress_,
              ElementsAre("document 0/0: Read 15 characters.",
                          "repo_map 0/0: No repository map — bind the folder to a repository for a "
                          "split grounded in the code.",
                          HasSubstr("llm 1/1: Asking "), "plan 0/0: Plan ready: 2 atomic items.",
                          "writing 0/0: Writing a new folder beside \"Goals\" with 2 items…"));
}

TEST_F(GoalsTest, AnAtomicIdeaBecomesALeafInPlace) {
  const int64_t idea = test::InsertIdea(db_, {});
  // The answer has no items, which a leaf may leave out, and a reason of blanks only, which is
  // trimmed to nothing and replaced by the fixed text.
  model_.Answer(R"({"leaf": true, "reason": "  "})");
  const ExpandResult result = qv::test::Must(Expand(idea));
  EXPECT_EQ(result.Outcome, "leaf");
  EXPECT_EQ(result.FolderID, std::nullopt);
  EXPECT_TRUE(result.Children.empty());
  EXPECT_EQ(result.Reason, "already one atomic task");
  EXPECT_EQ(Node(idea).StopReason, "already one atomic task");
  EXPECT_EQ(*Node(idea).NodeType, "leaf");
  EXPECT_EQ(Events("node_leafified"), 1);
  EXPECT_THAT(model_.Requests()[0].Prompt,
              HasSubstr("Document:\n(no detail provided — the title is the whole item)\n"));
  EXPECT_EQ(db_.Count("ideas"), 1);
}

TEST_F(GoalsTest, NothingIsWrittenWithoutAUsableAnswer) {
  const int64_t folder = test::InsertIdea(db_, {{"kind", "folder"}});
  const int64_t idea = test::InsertIdea(db_, {{"parent_id", folder}});
  // Both are refused before the model is asked, so no answer needs to be queued.
  EXPECT_THAT(Expand(9999), qv::test::FailsAs(kErrNodeNotFound));
  EXPECT_THAT(Expand(folder), qv::test::FailsAs(kErrNotAnIdea));

  // Nothing is queued yet, so the call itself fails and its cause follows the colon. The next
  // answer arrives but holds no JSON, which ends in the same error kind.
  const Result<ExpandResult> failed = Expand(idea);
  EXPECT_THAT(failed, qv::test::FailsAs(kErrNoUsableDecomposition));
  EXPECT_EQ(failed.error().Message(), "system LLM did not return a usable decomposition: model unreachable");
  model_.Answer("I would rather not.");
  EXPECT_THAT(Expand(idea), qv::test::FailsAs(kErrNoUsableDecomposition));

  EXPECT_EQ(db_.Count("ideas"), 2);
  EXPECT_EQ(Node(idea).NodeType, std::nullopt);
  EXPECT_EQ(db_.Count("task_events"), 0);
}

TEST_F(GoalsTest, ALongDocumentIsReadInPartsAndMerged) {
  std::string document;
  while (document.size() < 200'000) document += std::string(99, 'w') + "\n";
  document.back() = 'w';  // The conversion trims the document.
  const int64_t idea = test::InsertIdea(db_, {{"content", document}});
  // Seven answers: 144000 characters fill six parts of 24000, and the truncation marker added
  // after the cut makes the seventh. In each answer the second item depends on the first of its
  // own part.
  for (int part = 0; part < 7; ++part) model_.Answer(Items({Item("1. a"), Item("2. b", 80, {1})}));

  const ExpandResult result = qv::test::Must(Expand(idea));
  EXPECT_EQ(result.Children.size(), 14U);
  EXPECT_EQ(result.Reason, "read in 7 passes over a long document; 14 atomic items");
  EXPECT_EQ(progress_[0],
            "document 0/0: Read 200000 characters — only the first 144000 are used; too long for one pass, "
            "reading it in 7.");
  const std::vector<llm::CompletionRequest> asked = model_.Requests();
  ASSERT_EQ(asked.size(), 7U) << "six full parts, and the marker";
  EXPECT_THAT(asked[0].Prompt, HasSubstr("IMPORTANT — THIS IS PART 1 OF 7 of a document"));
  EXPECT_THAT(asked[0].Prompt, HasSubstr("Between 1 and 3 items, covering this part only."));
  EXPECT_THAT(asked[6].Prompt, HasSubstr("[… document truncated here …]"));
  // The last item is number 14. Its dependency 1 belongs to part 7, which 12 items come before, so
  // it becomes 13.
  EXPECT_EQ(Node(result.Children[13]).Content, "do 2. b\n\n**Acceptance:** tests pass\n\n**Depends on:** 13");
}

TEST_F(GoalsTest, TheSplitIsGroundedInTheBoundRepository) {
  const qv::test::TempDir checkout;
  checkout.Write("store.py", "class GoalStore:\n    def expand(self):\n        pass\n");
  const int64_t repo =
      db_.InsertRepo({{"name", "api"}, {"provider", "local"}, {"gitea_url", checkout.Path()}});
  // The repository is bound two levels above the idea, so it is found only by walking up through
  // the unbound folder between them.
  const int64_t top = test::InsertIdea(db_, {{"kind", "folder"}, {"repo_id", repo}});
  const int64_t idea =
      test::InsertIdea(db_, {{"parent_id", test::InsertIdea(db_, {{"kind", "folder"}, {"parent_id", top}})}});
  model_.Answer(Items({Item("1. a"), Item("2. b")}));
  EXPECT_EQ(qv::test::Must(Expand(idea)).RepoMap, "used");
  EXPECT_THAT(model_.Requests()[0].Prompt, HasSubstr("GoalStore"));
  EXPECT_THAT(progress_[1], HasSubstr("Grounding the split in the repository's symbol map ("));
}

class GoalsRollupTest : public GoalsTest {
 protected:
  int64_t Child(std::string_view status, std::string_view content = "made it",
                std::string_view summary = "") {
    return test::InsertIdea(db_, {{"parent_id", goal_},
                                  {"node_type", "leaf"},
                                  {"node_status", status},
                                  {"content", content},
                                  {"rollup_summary", summary},
                                  {"sort_order", static_cast<int64_t>(++children_)}});
  }

  int64_t children_ = 0;
  const int64_t goal_ =
      test::InsertIdea(db_, {{"kind", "folder"}, {"title", "Ship goals"}, {"node_type", "goal"}});
};

TEST_F(GoalsRollupTest, WaitsForEveryActiveChild) {
  EXPECT_EQ(qv::test::Must(RollupNode(ctx_, db_.Pool(), 777)),
            (json::Object{{"ok", false}, {"reason", "node 777 not found"}}));
  test::InsertIdea(db_, {{"parent_id", goal_}});  // A plain idea is no part of the goal graph.
  Child("abandoned");
  EXPECT_EQ(qv::test::Must(RollupNode(ctx_, db_.Pool(), goal_))["reason"].String(),
            "no active children to roll up");
  // One child is done and one is not, so `pending` lists only the open one. The refusal comes
  // before the model is asked.
  Child("done");
  const int64_t open = Child("ready");
  const json::Object waiting = qv::test::Must(RollupNode(ctx_, db_.Pool(), goal_));
  EXPECT_EQ(waiting["reason"].String(), "children not all done");
  EXPECT_EQ(waiting["pending"], (json::Array{open}));
  EXPECT_TRUE(model_.Requests().empty());
}

TEST_F(GoalsRollupTest, ScoresTheGoalFromItsChildren) {
  Child("done", "the content", "");
  // A child's own roll-up summary takes the place of its content, and the prompt carries just its
  // first 1500 characters.
  Child("done", "ignored", std::string(2000, 's'));
  struct Case {
    std::string Score;
    std::string Evidence;
    int64_t Stored;
    std::string Status;
  };
  // The score is cut to a whole number, not rounded: 59.9 is stored as 59 and fails. Values
  // outside 0..100 are clamped, and a quoted "75" is not taken as 75 but stored as 60.
  for (const Case& c : std::vector<Case>{{"59.9", "", 59, "failed"},
                                         {"60", "child 2 merged", 60, "done"},
                                         {"130", "", 100, "done"},
                                         {"-3", "", 0, "failed"},
                                         {"\"75\"", "", 60, "done"}}) {
    SCOPED_TRACE(c.Score);
    model_.Answer(fmt::format(R"(Result: {{"summary": "All shipped", "score": {}, "evidence": "{}"}})",
                              c.Score, c.Evidence));
    // The same goal is rolled up five times: one that is already done or failed can be scored
    // again, and each run replaces the stored values.
    const json::Object answer = qv::test::Must(RollupNode(ctx_, db_.Pool(), goal_));
    EXPECT_EQ(answer["status"].String(), c.Status);
    EXPECT_EQ(answer["score"].Int(), c.Stored);
    EXPECT_EQ(answer["summary"].String(), "All shipped");
    const auto [status, score, summary, reason] =
        db_.Get<std::tuple<std::string, int64_t, std::string, std::string>>(
            "SELECT node_status, evaluator_score, rollup_summary, stop_reason FROM ideas WHERE id = $1",
            goal_);
    EXPECT_EQ(std::tie(status, score), std::tie(c.Status, c.Stored));
    EXPECT_EQ(summary, c.Evidence.empty() ? "All shipped" : "All shipped\n\n_evidence: child 2 merged_");
    // A passing run stores an empty stop reason, which clears the one left by a failed run before
    // it.
    EXPECT_EQ(reason, c.Status == "failed" ? fmt::format("rollup score {} below 60", c.Stored) : "");
  }
  const llm::CompletionRequest asked = model_.Requests()[0];
  EXPECT_EQ(std::tie(asked.MaxTokens, asked.TimeoutSec), std::make_tuple(2048, 120));
  EXPECT_THAT(asked.Prompt, HasSubstr("Parent goal: Ship goals\n"));
  EXPECT_THAT(asked.Prompt,
              HasSubstr("### An idea\nthe content\n\n### An idea\n" + std::string(1500, 's') + "\n"));
  EXPECT_THAT(asked.Prompt, Not(HasSubstr(std::string(1501, 's'))));
  EXPECT_EQ(Events("node_rolled_up"), 5);
}

TEST_F(GoalsRollupTest, AModelThatFailsChangesNothing) {
  // The child is done, so the roll-up gets as far as the model; no answer is queued for the first
  // call, and the second gets prose.
  Child("done");
  EXPECT_THAT(RollupNode(ctx_, db_.Pool(), goal_), qv::test::FailsWith(HasSubstr("model unreachable")));
  model_.Answer("It went well, I think.");
  EXPECT_THAT(RollupNode(ctx_, db_.Pool(), goal_), qv::test::FailsWith(HasSubstr("without a JSON object")));
  const auto [status, score] = db_.Get<std::tuple<std::string, std::optional<int64_t>>>(
      "SELECT node_status, evaluator_score FROM ideas WHERE id = $1", goal_);
  EXPECT_EQ(status, "draft");
  EXPECT_EQ(score, std::nullopt);
  EXPECT_EQ(Events("node_rolled_up"), 0);
}

}  // namespace
}  // namespace qv::goals
