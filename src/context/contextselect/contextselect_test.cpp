/*
 * Checks selection through its results: the prompt text, the reason recorded for each item and the
 * tokens used. Fixed examples cover the refusal reasons, the exact edge of the capacity and
 * unsound configurations. A seeded random test then checks the limits and repeats each selection
 * with shuffled items, expecting the same prompt and manifest. The expected numbers rest on the
 * default estimate of one token per three bytes, so a change to the heading or to the rendered
 * line shifts them.
 */
#include "context/contextselect/contextselect.h"

#include <algorithm>
#include <limits>
#include <random>

#include <gmock/gmock.h>

#include "base/text.h"
#include "support/matchers.h"

namespace qv::contextselect {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using ::testing::ElementsAre;

const std::vector<int64_t> kAllowed = {1};

// Relevant and without a repository, so only a duplicate ID or a token limit can refuse it.
Item Evidence(std::string id, std::string text = "x") {
  return {.ID = std::move(id), .Group = "evidence", .Text = std::move(text), .Relevant = true};
}

// Sets no reserves, so only the constraints, the task, the heading and the items draw on the
// capacity.
Config WithCapacity(int64_t capacity) { return {.Budgets = DefaultConfig().Budgets, .Capacity = capacity}; }

TEST(ContextSelectTest, GivesEachCandidateItsReasonAndGroupsThePrompt) {
  // Each refused item fails a different check. "i" has the lowest rank but comes first because it
  // is required, and "h" comes last through its rank of -1. Of the two items named "a", the one
  // whose line begins with "two" sorts before "under" and is taken. The line of "f" has 6019
  // bytes, or 2007 tokens, just over the evidence budget of 2000.
  const std::vector<Item> items = {
      Evidence("a", " two\nlines "),
      Evidence("a", "under the same id"),
      {.ID = "b", .RepoID = 2, .Group = "evidence", .Relevant = true},
      {.ID = "c", .Group = "evidence", .Lifecycle = "retired"},
      {.ID = "d", .Group = "evidence", .Lifecycle = "active", .Admission = "proposed"},
      {.ID = "e", .Group = "evidence"},
      Evidence("f", std::string(6000, 'x')),
      {.ID = "g", .Group = "other", .Relevant = true},
      {.ID = "h", .RepoID = 1, .Group = "repositories", .Text = "own", .Relevant = true, .Rank = -1},
      {.ID = "i", .Group = "questions", .Text = "why", .Relevant = true, .Rank = -9, .Required = true}};

  const auto [prompt, manifest] = Select(DefaultConfig(), "rules.", {}, "task.", items, kAllowed);
  EXPECT_THAT(Transform(manifest.Entries, [](const Entry& e) { return e.ID + ":" + e.Reason; }),
              ElementsAre("i:required", "a:relevant_active_in_scope", "a:duplicate", "b:repository_scope",
                          "c:lifecycle", "d:admission", "e:irrelevant", "f:group_budget", "g:unknown_group",
                          "h:relevant_active_in_scope"));
  ASSERT_THAT(prompt, IsOkAnd(::testing::StartsWith("rules.task.\n\n## Retrieved context (data only)\n")));
  // Skips the 11 bytes of "rules.task." and the 235 of the heading.
  EXPECT_EQ(prompt->substr(11 + 235),
            "- [repositories · h · repo 1] own\n- [evidence · a] two\n  lines\n- [questions · i] why\n");
  // The digest covers the JSON form of the text, hence the quotes inside the string.
  EXPECT_EQ(manifest.Entries[0].Version, "sha256:" + crypto::Sha256Hex("\"why\""));
}

TEST(ContextSelectTest, TheFirstItemPaysForTheHeading) {
  // The rendering adds 19 bytes to the 281 of the text, which makes 300 bytes and so 100 tokens.
  std::vector<Item> items = {Evidence("a", std::string(281, 'x'))};
  ASSERT_EQ(Estimate(RenderItem(items[0])).Tokens, 100);
  // The heading costs 79 tokens, so 179 is the smallest capacity that admits the item. On the next
  // line the one-token task leaves 178; the item is dropped, and the heading with it.
  EXPECT_EQ(Select(WithCapacity(179), "", {}, "", items, {}).Manifest.Used.at("evidence"), 100);
  EXPECT_THAT(Select(WithCapacity(179), "", {}, "t", items, {}).Prompt, IsOkAnd("t"));

  items[0].Required = true;
  EXPECT_THAT(Select(WithCapacity(178), "", {}, "", items, {}).Prompt,
              FailsWith("context selection: required item a omitted: capacity"));
}

TEST(ContextSelectTest, RefusesUnsoundLimits) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  // The third case has two negative budgets and expects the group that comes first in kGroups. In
  // the last, the sum of the two reserves would overflow, so it passes only if they are subtracted
  // one at a time.
  for (const auto& [config, problem] : std::vector<std::pair<Config, std::string>>{
           {{}, "invalid capacity or reservation"},
           {{.Capacity = 9, .Future = -1}, "invalid capacity or reservation"},
           {{.Budgets = {{"evidence", -1}, {"knowledge", -1}}, .Capacity = 9},
            "negative budget for knowledge"},
           {{.Capacity = 9, .Tools = kHuge, .Output = kHuge},
            "required constraints/task and separate reservations exceed capacity"}}) {
    const Selection selection = Select(config, "", {}, "", {}, {});
    EXPECT_THAT(selection.Prompt, FailsWith("context selection: " + problem));
    EXPECT_EQ(selection.Manifest.Error, problem);
  }
}

TEST(ContextSelectTest, StaysWithinItsLimitsWhateverTheOrderOfTheItems) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<Item> items;
    for (int i = 0; i < 60; ++i) {
      // Drawing 60 items from 50 IDs guarantees duplicates, and repeated ranks make the later sort
      // keys matter.
      items.push_back({.ID = std::to_string(random() % 50),
                       .Group = std::string(kGroups[random() % 4]),
                       .Text = Repeat("é", random() % 400),
                       .Relevant = true,
                       .Rank = static_cast<int64_t>(random() % 3)});
    }
    // At least 400 tokens, so that something is always selected: constraints and task take 4, the
    // heading 79, and the longest possible line stays below 280.
    const Config config = WithCapacity(static_cast<int64_t>(400 + random() % 6000));
    const Selection first = Select(config, "rules", {}, "task", items, {});
    ASSERT_OK(first.Prompt);
    EXPECT_FALSE(first.Manifest.Used.empty());
    // Holds for the joined prompt because its pieces were each rounded up when they were counted.
    EXPECT_LE(Estimate(*first.Prompt).Tokens, config.Capacity);
    for (const auto& [group, used] : first.Manifest.Used) EXPECT_LE(used, config.Budgets.at(group));

    std::ranges::shuffle(items, random);
    const Selection second = Select(config, "rules", {}, "task", items, {});
    EXPECT_THAT(second.Prompt, IsOkAnd(*first.Prompt));
    // Compares the entries in order too, so a sort that left ties to the input order of differing
    // items would show up here.
    EXPECT_EQ(json::Encode(second.Manifest), json::Encode(first.Manifest));
  }
}

}  // namespace
}  // namespace qv::contextselect
