/*
 * Measures how fit a skill is for publishing. CheckPublish joins a scan with the facts in the
 * skill's row into a checklist and changes nothing. Eval puts the skill's own trigger cases to the
 * system LLM and stores the pass rate. Both hand the library's id to the row functions along with
 * the skill's name.
 */
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/skilllibraries/skill_by_path.h"
#include "api/skills/handlers.h"
#include "api/skills/system_llm.h"
#include "api/skills/wire.h"
#include "base/text.h"
#include "skills/publish/checklist.h"
#include "skills/publish/trigger_eval.h"
#include "skills/scan/scan.h"

namespace qv::api::skills {
namespace {

// Covers the whole run, while kAnswerSeconds goes with each question, so a long list of cases
// still ends after five minutes.
constexpr Duration kEvalLimit = 300s;
constexpr int64_t kAnswerTokens = 16;
constexpr int64_t kAnswerSeconds = 120;

}  // namespace

Reply CheckPublish(const Deps& deps, const Request& request) {
  const auto [skill, source] = TRY(skilllibraries::SkillByPath(deps, request));
  if (skill.PromptOnly) {
    return DetailErr(409, "{} is prompt-only — there is no local copy to publish", Quoted(skill.Name));
  }
  // Scanned as untrusted even when the skill is local.
  const std::vector<PublishCheck> checks =
      CheckPublishReady(skill, ScanSkillFolder(skill, ScanMode::kUntrusted),
                        SkillRowFacts(request.Ctx, deps.Pool, skill.Name, source.ID));
  return WriteJSON(200, {{"name", skill.Name},
                         {"version", skill.Version},
                         {"ready", std::ranges::all_of(checks, &PublishCheck::Pass)},
                         {"checks", checks}});
}

Reply Eval(const Deps& deps, const Request& request) {
  const auto [skill, source] = TRY(skilllibraries::SkillByPath(deps, request));
  const std::vector<TriggerCase> cases = TRY(OrDetail(LoadTriggerCases(skill, source.LinkPolicy()), 400));

  const auto complete = [&deps](const Context& ctx, std::string_view prompt) {
    return AskSystemLLM(ctx, deps, prompt, kAnswerTokens, kAnswerSeconds);
  };
  const TriggerEval eval =
      TRY(OrDetail(RunTriggerEval(request.Ctx.WithTimeout(kEvalLimit), skill, cases, complete), 502,
                   "the eval could not reach the System LLM: {}"));
  // A failed run has returned above, so it does not touch an earlier rate. This takes the
  // request's own context, so time spent on the eval does not count against the write.
  if (deps.Pool != nullptr) TRY(RecordEval(request.Ctx, *deps.Pool, skill.Name, source.ID, eval.PassRate));
  return WriteJSON(200, {{"name", skill.Name}, {"pass_rate", eval.PassRate}, {"results", eval.Results}});
}

}  // namespace qv::api::skills
