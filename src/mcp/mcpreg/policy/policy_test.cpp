/*
 * Pins the order in which Classify weighs name, preset and hints, and the conditions under which a
 * tool of each class is allowed.
 */
#include "mcp/mcpreg/policy/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::mcpreg {
namespace {

using enum ToolClass;
using testing::ElementsAre;

TEST(McpPolicyTest, TheNameOutranksThePresetAndThePresetTheHints) {
  // On hints alone this pair gives kRead, so a row that uses it and wants another class shows that
  // the name or the preset decided.
  const json::Object reads{{"readOnlyHint", true}, {"destructiveHint", true}};
  const struct {
    std::string Preset, Name;
    json::Object Hints;
    ToolClass Want;
  } cases[] = {
      {"custom", "deleteIssue", reads, kWritable},
      {"custom", "bulk-delete", reads, kWritable},
      {"custom", "DROPTable", reads, kWritable},
      {"custom", "item2Delete", reads, kWritable},
      {"custom", "item2delete", reads, kRead},
      {"custom", "undelete", reads, kRead},
      {"custom", "wipe", {{"destructiveHint", true}}, kWritable},
      {"gone", "look", {{"readOnlyHint", "true"}}, kWrite},
      {"context7", "resolve-library-id", {}, kRead},
      {"context7", "purgeCache", {}, kWritable},
      {"atlassian", "jira_deleteall", reads, kWritable},
      {"atlassian", "jira_get_link_types", reads, kWrite},
      {"atlassian", "Confluence_Search", {}, kRead},
      {"atlassian", "jira_whoami", reads, kRead},
      {"atlassian", "other_get", {}, kWrite},
  };
  // "jira_deleteall" holds no destructive whole word, so it is the preset's "_delete" that makes
  // it writable. "jira_whoami" matches nothing in the rule and falls back to its hints, and
  // "other_get" lacks the prefix the rule asks for.
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.Preset, {.Name = c.Name, .Annotations = c.Hints}), c.Want) << c.Name;
  }
}

TEST(McpPolicyTest, EachClassNeedsItsOwnConditions) {
  // The tools are listed out of order, so the expectations check the sorting as well.
  const std::vector<Tool> tools = {{.Name = "w", .Class = kWrite, .Policy = Policy::kAllow},
                                   {.Name = "x", .Class = kWritable, .Policy = Policy::kAllow},
                                   {.Name = "r", .Class = kRead, .Policy = Policy::kAllow},
                                   {.Name = "no", .Class = kRead, .Policy = Policy::kDeny}};
  const Server approved{.ReviewStatus = ReviewStatus::kApproved};
  EXPECT_THAT(Effective(tools, " UI ", true, approved).Allowed, ElementsAre("r", "w", "x"));
  EXPECT_THAT(Effective(tools, "", false, approved).Allowed, ElementsAre("r", "w"));
  // Even with the flag on, a creator other than the dashboard is held to reading, and "no" is
  // denied by its policy despite being a read.
  EXPECT_THAT(Effective(tools, "schedule", true, approved).Denied, ElementsAre("no", "w", "x"));
  EXPECT_THAT(EffectiveReadOnly(tools, approved).Allowed, ElementsAre("r"));
  // A default Server is still pending, which denies everything.
  EXPECT_THAT(Effective(tools, "ui", true, Server()).Allowed, ElementsAre());
}

}  // namespace
}  // namespace qv::mcpreg
