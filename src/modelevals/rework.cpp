/*
 * Settles the `downstream.rework` verdict of final, successful author runs from two sides.
 * MarkRework fails the runs whose task a newly filed task names, and PassUnreworked passes those
 * that still have no such verdict once the window is over. A verdict that exists keeps
 * PassUnreworked away from the run, while MarkRework writes through UpsertEvals, which replaces
 * one of the same key and version.
 */
#include "modelevals/rework.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"
#include "modelevals/rules.h"
#include "modelevals/store.h"

namespace qv::modelevals {
namespace {

// Both sides measure with this window. The detail text in kPass spells out the 7 days, so the two
// have to change together.
constexpr Duration kReworkWindow = std::chrono::days(7);
// How long after that window a run can still be passed.
constexpr Duration kReworkCatchUp = std::chrono::days(30);

struct FiledTask {
  std::string Key;
  std::string Title;
  std::string Description;
  std::string CreatedBy;
  Time CreatedAt{};

  // The system's own follow-ups name the task that they follow as a matter of course.
  bool IsFollowUp() const {
    // The part before the colon decides, so "review:42" counts as "review".
    return IsOneOf(Cut(CreatedBy, ":").Before, {"post_action", "workflow", "review"});
  }
};

}  // namespace

std::vector<std::string> MentionedTaskKeys(std::string_view own_key, std::string_view text) {
  static const Regex kTaskKeyPattern(R"(\b[A-Z][A-Z0-9]*(?:-[A-Z0-9]+)+\b)");
  std::vector<std::string> keys;
  for (const RegexMatch& match : kTaskKeyPattern.FindAll(text)) {
    // The pattern also takes words such as "READ-ONLY", and the test for a digit drops them.
    // "UTF-8" gets through, but matches no run unless a task has that key.
    if (match[0] != own_key && std::ranges::any_of(match[0], ascii::IsDigit)) keys.push_back(match.Str());
  }
  return Unique(std::move(keys));
}

// Both bounds are exclusive: on day 100 it takes runs that finished after day 63 and before day
// 93. ON CONFLICT covers a verdict that another writer adds after the NOT EXISTS check.
Result<int64_t> PassUnreworked(const Context& ctx, db::Execer& db, Time now) {
  constexpr std::string_view kPass = R"(
      INSERT INTO run_evals (metric_id, eval_key, eval_version, verdict, source, detail)
      SELECT m.id, 'downstream.rework', 1, 'pass', 'downstream', '{"reason": "no rework within 7 days"}'
      FROM run_metrics m
      WHERE m.role = 'author' AND m.is_final AND m.outcome = 'success'
        AND m.finished_at < $1 AND m.finished_at > $2
        AND NOT EXISTS (SELECT 1 FROM run_evals e WHERE e.metric_id = m.id AND e.eval_key = 'downstream.rework')
      ON CONFLICT (metric_id, eval_key, eval_version) DO NOTHING)";
  return db.Exec(ctx, kPass, now - kReworkWindow, now - kReworkWindow - kReworkCatchUp);
}

Result<int64_t> Store::MarkRework(const Context& ctx, int64_t task_id) const {
  if (Pool == nullptr || task_id == 0) return 0;
  constexpr std::string_view kTask = R"(
      SELECT task_key, title, COALESCE(description, ''), COALESCE(created_by, ''), created_at
      FROM tasks WHERE id = $1)";
  constexpr std::string_view kRecentSuccesses = R"(
      SELECT m.id, t.task_key
      FROM run_metrics m JOIN tasks t ON t.id = m.task_id
      WHERE m.role = 'author' AND m.is_final AND m.outcome = 'success'
        AND t.task_key = ANY($1) AND t.id <> $2 AND m.finished_at BETWEEN $3 AND $4)";

  const FiledTask task = TRY(Pool->QueryOne<FiledTask>(ctx, kTask, task_id));
  if (task.IsFollowUp()) return 0;
  // The line break keeps a key at the end of the title apart from one at the start of the
  // description. Joined directly, "AB-1" and "AB-2" would match as the single key "AB-1AB-2".
  const std::vector<std::string> keys = MentionedTaskKeys(task.Key, task.Title + '\n' + task.Description);
  if (keys.empty()) return 0;

  using Success = std::pair<int64_t, std::string>;
  // The window ends at the filing time and not at the present, so a late call looks at the same
  // days.
  const auto reworked = TRY(Pool->Query<Success>(ctx, kRecentSuccesses, keys, task_id,
                                                 task.CreatedAt - kReworkWindow, task.CreatedAt));
  for (const auto& [metric_id, key] : reworked) {
    const Eval verdict = Fail({{"by_task", task.Key}, {"reason", "a new task names " + key}});
    TRY(UpsertEvals(ctx, metric_id, std::array{Downstream("downstream.rework", verdict)}));
  }
  // Counts the runs found, including those that an earlier call has already marked.
  return std::ssize(reworked);
}

}  // namespace qv::modelevals
