/*
 * Loads a task and gathers what a model may see of it when a skill is drafted from it.
 * LoadDraftTask finds the task by key; GatherDraftMaterial adds its runs and error classes,
 * redacts the free text and cuts it to size. Failed reads of runs or events turn into empty
 * values, so the material may be thin but is still returned. FreeSkillName is independent of the
 * two and finds a name for the result.
 */
#include "skills/authoring/draft_task.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/collections.h"
#include "base/text.h"
#include "platform/strutil/html_text.h"
#include "skills/format/name.h"
#include "skills/library/discovery.h"
#include "skills/library/source.h"
#include "vault/redactor.h"

namespace qv::skills {
namespace {

constexpr size_t kDescriptionChars = 6000;
constexpr size_t kCriteriaChars = 2000;
constexpr size_t kOutputChars = 8000;

struct LastRun {
  std::string Output;
  int64_t Runs = 0;
};

LastRun ReadLastRun(const Context& ctx, db::Execer& db, int64_t task_id) {
  // A successful run goes before a newer failed one, and among equals the highest id wins. The
  // window count is taken before LIMIT, so it covers all runs of the task; without runs the
  // default gives zero.
  return db
      .QueryOne<LastRun>(ctx,
                         "SELECT COALESCE(claude_output, ''), count(*) OVER () FROM task_runs "
                         "WHERE task_id = $1 ORDER BY (status = 'success') DESC NULLS LAST, id DESC LIMIT 1",
                         task_id)
      .value_or(LastRun());
}

std::vector<std::string> ReadErrorClasses(const Context& ctx, db::Execer& db, int64_t task_id) {
  // An event without a class yields NULL, for which the comparison is not true, so it drops out
  // along with the empty ones.
  return db
      .Query<std::string>(ctx,
                          "SELECT DISTINCT payload->>'class' FROM task_events WHERE task_id = $1 "
                          "AND event_type = 'error_classified' AND payload->>'class' <> '' ORDER BY 1",
                          task_id)
      .value_or(std::vector<std::string>());
}

// Redacted on both sides: dropping the markup may break a secret up, or put one together.
std::string PlainRedacted(std::string_view html) {
  return vault::Redact(strutil::HTMLToText(vault::Redact(html).Text)).Text;
}

}  // namespace

bool DraftTask::Finished() const { return IsOneOf(State, {"test", "done", "retired"}); }

Result<DraftTask> LoadDraftTask(const Context& ctx, db::Execer& db, std::string_view key) {
  // If a key occurs more than once, the newest task is taken. The selected columns follow the
  // order of DraftTask's fields and have to stay in step with them.
  return db.QueryOne<DraftTask>(ctx, R"(
      SELECT t.id, t.repo_id, t.task_key, t.title, COALESCE(t.description, ''), COALESCE(t.acceptance, ''),
             COALESCE(t.task_type, 'coding'), COALESCE(t.status, ''), COALESCE(s.name, '')
      FROM tasks t LEFT JOIN skills s ON s.id = t.skill_id
      WHERE t.task_key = $1 ORDER BY t.id DESC LIMIT 1)",
                                key);
}

DraftMaterial GatherDraftMaterial(const Context& ctx, db::Execer& db, const DraftTask& task) {
  const LastRun last = ReadLastRun(ctx, db, task.ID);
  return {.TaskType = task.Type,
          .Title = vault::Redact(task.Title).Text,
          .Description = Cap(PlainRedacted(task.Description), kDescriptionChars),
          .AcceptanceCriteria = Cap(PlainRedacted(task.AcceptanceCriteria), kCriteriaChars),
          .CalledSkill = task.CalledSkill,
          .FinalMessage = Tail(vault::Redact(last.Output).Text, kOutputChars),
          .ErrorClasses = ReadErrorClasses(ctx, db, task.ID),
          .Retries = std::max<int64_t>(last.Runs - 1, 0)};
}

std::string FreeSkillName(const Context& ctx, db::Execer& db, std::string_view name) {
  const Discovered taken = DiscoverSkillsFrom(ctx, LoadSkillSources(ctx, &db), Bodies::kDrop);
  std::string candidate(name);
  // With "deploy" and "deploy-2" taken, the result is "deploy-3". The last candidate is returned
  // without being looked up, so the name is a proposal and not a reservation.
  for (int number = 2; number <= kLastNameNumber && taken.Find(candidate) != nullptr; ++number) {
    candidate = fmt::format("{}-{}", name, number);
  }
  return candidate;
}

}  // namespace qv::skills
