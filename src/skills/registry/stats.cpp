/*
 * Aggregates recorded skill invocations into one SkillStats per skill and renders that as JSON.
 * The counting is done in SQL; the success rate is derived from the counts when asked for, so it
 * isn't stored with them.
 */
#include "skills/registry/stats.h"

namespace qv::skills {

std::optional<double> SkillStats::SuccessRate() const {
  const int64_t ended = Succeeded + Failed;
  // Guards the division. With 3 succeeded and 1 failed the rate is 0.75; tasks with neither
  // outcome don't weigh in.
  if (ended == 0) return std::nullopt;
  return static_cast<double>(Succeeded) / static_cast<double>(ended);
}

json::Value ToJSON(const SkillStats& stats) {
  return json::Object{{"name", stats.Name},
                      {"tasks", stats.Tasks},
                      {"by_source", json::Object{{"called", stats.Called},
                                                 {"attached", stats.Attached},
                                                 {"dependency", stats.Dependency},
                                                 {"auto", stats.Auto}}},
                      {"succeeded", stats.Succeeded},
                      {"failed", stats.Failed},
                      {"success_rate", stats.SuccessRate()},
                      {"median_tokens", stats.MedianTokens},
                      {"last_used", stats.LastUsed}};
}

Result<std::vector<SkillStats>> ReadSkillStats(const Context& ctx, db::Execer& db, int64_t days) {
  // The selected columns stand in the order in which SkillStats declares its fields. A task that
  // called a skill twice adds 1 to tasks but 2 to called. The median is taken over invocations,
  // not tasks, and is 0 when none of them has a token count.
  return db.Query<SkillStats>(ctx, R"(
      SELECT skill_name, count(DISTINCT task_id) AS tasks,
             count(*) FILTER (WHERE source = 'called'), count(*) FILTER (WHERE source = 'attached'),
             count(*) FILTER (WHERE source = 'dependency'), count(*) FILTER (WHERE source = 'auto'),
             count(DISTINCT task_id) FILTER (WHERE outcome = 'success'),
             count(DISTINCT task_id) FILTER (WHERE outcome = 'failed'),
             COALESCE(percentile_cont(0.5) WITHIN GROUP (ORDER BY tokens_total), 0)::bigint, max(created_at)
      FROM skill_invocations
      WHERE created_at > now() - make_interval(days => $1::int)
      GROUP BY skill_name ORDER BY tasks DESC, skill_name)",
                              days);
}

}  // namespace qv::skills
