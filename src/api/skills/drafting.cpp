/*
 * Turns a finished task into a proposed skill. Suggest tells whether a task is worth an offer,
 * Dismiss settles an offer by its signature, and Draft has the system LLM write a SKILL.md from
 * the task's material. The draft is only answered and not saved, so keeping it takes a separate
 * request. A successful draft marks the suggestion as accepted.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/skilllibraries/source.h"
#include "api/skills/handlers.h"
#include "api/skills/system_llm.h"
#include "api/skills/wire.h"
#include "skills/authoring/draft_task.h"
#include "skills/authoring/suggestion.h"
#include "skills/format/draft.h"

namespace qv::api::skills {
namespace {

constexpr int64_t kDraftTokens = 4096;
constexpr int64_t kDraftSeconds = 150;

// Settled is tested first, so a dismissed or accepted suggestion stays closed however many like
// tasks follow. Before the offer opens, only the count is shown: two like tasks give `offer` false
// and `count` 2.
json::Object SuggestionJSON(const Suggestion& suggestion) {
  if (!suggestion.Settled.empty()) {
    return {{"offer", false}, {"signature", suggestion.Signature}, {"status", suggestion.Settled}};
  }
  if (!suggestion.Offer) return {{"offer", false}, {"count", suggestion.TaskKeys.size()}};
  return {{"offer", true},
          {"signature", suggestion.Signature},
          {"count", suggestion.TaskKeys.size()},
          {"task_keys", suggestion.TaskKeys}};
}

Result<DraftTask> DraftableTask(db::Pool& pool, const Request& request) {
  Result<DraftTask> loaded = LoadDraftTask(request.Ctx, pool, request.PathValue("task_key"));
  // Tells a missing task from a failed query, which TRY passes on as it is.
  if (loaded.Is(db::kErrNoRows)) return DetailErr(404, "task not found");
  DraftTask task = TRY(std::move(loaded));
  if (task.IsScript()) return DetailErr(409, "a script task cannot become a skill");
  if (!task.Finished()) return DetailErr(409, "only a task that finished successfully can become a skill");
  return task;
}

}  // namespace

Reply Suggest(const Deps& deps, const Request& request) {
  std::optional<Suggestion> suggestion;
  if (deps.Pool != nullptr) suggestion = SuggestSkill(request.Ctx, *deps.Pool, request.PathValue("task_key"));
  return WriteJSON(200, suggestion ? SuggestionJSON(*suggestion) : json::Object{{"offer", false}});
}

Reply Dismiss(const Deps& deps, const Request& request) {
  TRY(skilllibraries::RequireDatabase(deps));
  const std::string signature = request.PathValue("signature");
  if (signature.size() != kSignatureSize) return DetailErr(400, "invalid signature");
  TRY(DismissSuggestion(request.Ctx, *deps.Pool, signature));
  return WriteJSON(200, {{"ok", true}});
}

Reply Draft(const Deps& deps, const Request& request) {
  TRY(skilllibraries::RequireDatabase(deps));
  const DraftTask task = TRY(DraftableTask(*deps.Pool, request));

  const std::string prompt = BuildSkillDraftPrompt(GatherDraftMaterial(request.Ctx, *deps.Pool, task));
  const std::string text = TRY(OrDetail(AskSystemLLM(request.Ctx, deps, prompt, kDraftTokens, kDraftSeconds),
                                        502, "the system LLM could not draft a skill: {}"));
  DraftAnswer answer = TRY(OrDetail(ParseSkillDraft(text, task.Key), 502));
  // A refusal by the model is a proper answer and not a failure, hence the 200. It returns before
  // AcceptSuggestion, so the suggestion stays open.
  if (!answer.Drafted) return WriteJSON(200, {{"refused", answer.Refusal}});

  Skill& draft = *answer.Drafted;
  // Has to come before Render, which writes the name into the text. With `bump` and `bump-2` in
  // use, the draft becomes `bump-3`.
  draft.Name = FreeSkillName(request.Ctx, *deps.Pool, draft.Name);
  // Ignored, so a failure here does not cost the client the finished draft.
  AcceptSuggestion(request.Ctx, *deps.Pool, task).Ignore();

  json::Object shown = SkillJSON(draft);
  shown.Set("skill_md", draft.Render());
  return WriteJSON(200, {{"draft", std::move(shown)}});
}

}  // namespace qv::api::skills
