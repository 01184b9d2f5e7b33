/*
 * Closes a parent node once its children are finished: a model judges their results against the
 * parent's goal, and the verdict becomes the node's status, score and summary. RollupNode loads
 * the node and its children, turns away a node that is not ready, asks through AskVerdict, stores
 * the outcome and then emits an event. A node that cannot be rolled up gives an object with ok
 * false and a reason, while a failed child query, model call or store gives an error.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/events/events.h"
#include "platform/settings/agents.h"
#include "workflows/goals/completion.h"
#include "workflows/goals/goals.h"
#include "workflows/goals/limits.h"

namespace qv::goals {
namespace {

// One row of the child query in RollupNode; the fields stand in the order of its columns.
struct ChildItem {
  int64_t ID = 0;
  std::string Title;
  std::string NodeStatus;
  std::optional<std::string> RollupSummary;
  std::optional<std::string> Content;
  std::optional<int64_t> TaskID;
};

constexpr std::string_view kRollupPrompt =
    R"(You are rolling up the results of child subtasks into their parent node's summary, for an autonomous agent platform.

Parent goal: {}
Parent detail:
{}

Children (all complete):
{}

Produce ONLY a JSON object:
{{"summary": "<concise markdown synthesis of what was achieved>",
 "score": <0-100 integer: how fully the children satisfy the parent goal>,
 "evidence": "<one line citing the strongest supporting child result>"}})";

std::string Sections(const std::vector<const ChildItem*>& children) {
  std::vector<std::string> sections;
  for (const ChildItem* child : children) {
    // A child's own roll-up wins over its content when it has one that is not empty. The
    // conditional yields a temporary string, which the const reference keeps alive for the rest of
    // the loop body.
    const std::string& text = child->RollupSummary && !child->RollupSummary->empty()
                                  ? *child->RollupSummary
                                  : child->Content.value_or("");
    sections.push_back(fmt::format("### {}\n{}", child->Title, Cap(text, kChildChars)));
  }
  return Join(sections, "\n\n");
}

struct Verdict {
  std::string Summary;
  std::string Evidence;
  // Kept when the answer holds an object but no numeric score. It equals the pass mark, and
  // RollupNode fails a node only below that mark, so such an answer ends as "done".
  int64_t Score = kPassScore;
};

// Only a parsed answer counts: one without a JSON object is a failed roll-up, never a pass.
Result<Verdict> AskVerdict(const Context& ctx, db::Pool& pool, const IdeaNode& node,
                           const std::vector<const ChildItem*>& children) {
  const settings::SystemLLMConfig choice = settings::SystemLLMStored(ctx, &pool).Config;
  const Result<std::string> answer = CompleteWithHook(
      ctx, {.Vendor = choice.Vendor,
            .Model = choice.Model,
            .Prompt = fmt::format(kRollupPrompt, node.Title, node.Content, Sections(children)),
            .MaxTokens = 2048,
            .TimeoutSec = 120,
            .JSON = true,
            .Mode = choice.Mode});
  if (!answer) return answer.error().Wrap("the system LLM could not be asked");
  const std::optional<json::Object> object = ParseJSONBlock(*answer);
  if (!object) return Error("the system LLM answered without a JSON object");
  Verdict verdict;
  if (const auto summary = (*object)["summary"].AsString()) verdict.Summary = *summary;
  if (const auto evidence = (*object)["evidence"].AsString()) verdict.Evidence = *evidence;
  if (const json::Value& score = (*object)["score"]; score.IsNumber()) {
    // Fractions are cut, not rounded: 59.9 becomes 59 and misses the pass mark of 60. Clamping
    // happens while the value is still a double, so a huge number becomes 100 before the cast,
    // which could not hold it.
    const double truncated = std::trunc(score.Double());
    verdict.Score = static_cast<int64_t>(std::clamp(truncated, 0.0, 100.0));
  }
  return verdict;
}

}  // namespace

Result<json::Object> RollupNode(const Context& ctx, db::Pool& pool, int64_t node_id) {
  const Result<std::optional<IdeaNode>> loaded = LoadNode(ctx, pool, node_id);
  // A failed load and an absent node give the same answer.
  if (!loaded || !*loaded)
    return json::Object{{"ok", false}, {"reason", fmt::format("node {} not found", node_id)}};
  const IdeaNode& node = **loaded;

  const std::vector<ChildItem> rows = TRY(pool.Query<ChildItem>(ctx, R"(
      SELECT id, title, node_status, rollup_summary, content, task_id FROM ideas
      WHERE parent_id = $1::bigint AND node_type IS NOT NULL ORDER BY sort_order, id)",
                                                                node_id));
  // Holds pointers into `rows`, which must stay alive and unchanged until the verdict is in.
  std::vector<const ChildItem*> active;
  json::Array pending;
  for (const ChildItem& child : rows) {
    if (child.NodeStatus == "abandoned") continue;
    active.push_back(&child);
    // Every status but "done" holds the parent back, "failed" included. With children done,
    // abandoned and failed, two are active and the failed one is pending.
    if (child.NodeStatus != "done") pending.emplace_back(child.ID);
  }
  if (active.empty()) {
    return json::Object{{"ok", false}, {"node_id", node_id}, {"reason", "no active children to roll up"}};
  }
  if (!pending.empty()) {
    return json::Object{
        {"ok", false}, {"node_id", node_id}, {"reason", "children not all done"}, {"pending", pending}};
  }

  // Asked after the checks above, so a node that is not ready costs no model call.
  const Verdict verdict = TRY(AskVerdict(ctx, pool, node, active));
  const std::string status = verdict.Score < kPassScore ? "failed" : "done";
  std::string stored = verdict.Summary;
  // The evidence line goes into the stored summary; the returned object carries the summary
  // without it.
  if (!verdict.Evidence.empty()) stored += fmt::format("\n\n_evidence: {}_", verdict.Evidence);
  const std::string reason =
      status == "failed" ? fmt::format("rollup score {} below {}", verdict.Score, kPassScore) : "";
  // stop_reason is written on every roll-up, so a pass replaces the reason left by an earlier
  // failure.
  TRY(pool.Exec(ctx,
                "UPDATE ideas SET node_status = $1, evaluator_score = $2, rollup_summary = $3, stop_reason = "
                "$4 "
                "WHERE id = $5",
                status, verdict.Score, stored, reason, node_id)
          .Wrap("store the roll-up"));
  // Comes after the update, so a failed store emits nothing. The event is sent for "failed" as
  // well as "done".
  events::EmitOn(ctx, &pool, logging::Default(), node.TaskID, 0, "node_rolled_up",
                 json::Object{{"node_id", node_id}, {"score", verdict.Score}, {"status", status}});
  return json::Object{{"ok", true},
                      {"node_id", node_id},
                      {"status", status},
                      {"score", verdict.Score},
                      {"summary", verdict.Summary},
                      {"reason", reason}};
}

}  // namespace qv::goals
