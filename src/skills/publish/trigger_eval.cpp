/*
 * Loads a skill's trigger cases and measures how often a model's yes or no agrees with them. Each
 * case becomes one question that holds the skill's catalogue line and the request, and the caller
 * supplies the function that asks the model.
 */
#include "skills/publish/trigger_eval.h"

#include <algorithm>
#include <cstddef>

#include "base/json.h"
#include "base/text.h"
#include "skills/lookup/prompt.h"

namespace qv::skills {
namespace {

constexpr std::string_view kCasesFile = "evals/triggers.json";
constexpr size_t kMaxCases = 50;

std::string Question(const Skill& skill, std::string_view request) {
  return fmt::format(
      "{}{}\n"
      "A user sends the request below. Would you load that skill to handle it? "
      "Answer with exactly one word: YES or NO.\n\n"
      "Request:\n{}",
      CatalogHeader(), CatalogLine(skill), request);
}

}  // namespace

Result<std::vector<TriggerCase>> LoadTriggerCases(const Skill& skill, Links links) {
  if (skill.Path.empty()) return Errorf("{} has no folder to hold evals/triggers.json", Quoted(skill.Name));
  const Result<std::string> text = ReadSkillFile(skill.Dir(), kCasesFile, links);
  // Any failed read gets this message, including a link that `links` refuses.
  if (!text) return Errorf("{} has no evals/triggers.json", Quoted(skill.Name));
  auto cases = TRY(json::Decode<std::vector<TriggerCase>>(*text).Wrap("{}", kCasesFile));
  if (cases.empty()) return Error("evals/triggers.json has no cases");
  if (cases.size() > kMaxCases) cases.resize(kMaxCases);
  return cases;
}

Result<TriggerEval> RunTriggerEval(const Context& ctx, const Skill& skill, std::span<const TriggerCase> cases,
                                   const AskModel& complete) {
  TriggerEval eval;
  // Also keeps the rate below from dividing by zero.
  if (cases.empty()) return eval;
  for (const TriggerCase& one : cases) {
    const std::string answer = TRY(complete(ctx, Question(skill, one.Prompt)));
    // Only the beginning counts: " yes, sure" triggers, "Y" does not.
    eval.Results.push_back({one, ToUpper(Trim(answer)).starts_with("YES")});
  }
  const auto passes = std::ranges::count_if(eval.Results, &TriggerResult::Pass);
  // Three passes in four cases give 75.
  eval.PassRate = static_cast<double>(passes) * 100 / static_cast<double>(cases.size());
  return eval;
}

}  // namespace qv::skills
