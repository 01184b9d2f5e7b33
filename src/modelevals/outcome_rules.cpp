/*
 * Judges an attempt by its outcome and by what it delivered. Each rule first answers "not
 * applicable" where its question makes no sense or its evidence is missing, and only then passes
 * or fails.
 */
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "modelevals/evidence.h"
#include "modelevals/rules.h"

namespace qv::modelevals {

Eval EvalFirstAttemptPass(const EvalFacts& facts) {
  if (!facts.Succeeded()) return NotApplicable(kNotSuccessful);
  // Attempt 0 counts as a first one too. A later step index fails even on attempt 1.
  return PassIf(facts.Attempt <= 1 && facts.StepIndex == 0,
                {{"attempt", facts.Attempt}, {"step_index", facts.StepIndex}});
}

Eval EvalNoopSuccess(const EvalFacts& facts) {
  if (!facts.IsCoding() || !facts.Succeeded()) return NotApplicable("not a successful coding attempt");
  if (!facts.Diff) return NotApplicable(kNoDiff);
  const auto [files, added, deleted] = facts.Diff->Totals();
  return PassIf(files > 0, {{"files_changed", files}, {"lines_added", added}, {"lines_deleted", deleted}});
}

Eval EvalResultMD(const EvalFacts& facts) {
  if (!facts.IsLight()) return NotApplicable("not a light task");
  if (!facts.ResultFiles) return NotApplicable(kNoResultFolder);
  // Characters are counted, not bytes: "né\n" gives 3.
  if (facts.ResultMD && !IsBlank(*facts.ResultMD)) return Pass({{"chars", utf8::Count(*facts.ResultMD)}});
  return Fail({{"result_files", *facts.ResultFiles}});
}

Eval EvalSourcesCited(const EvalFacts& facts) {
  if (facts.TaskType != "research") return NotApplicable("not a research task");
  // The line break keeps a link that ends the file from running into one that starts the message.
  const std::string text = facts.ResultMD ? *facts.ResultMD + '\n' + facts.FinalMessage : facts.FinalMessage;
  if (IsBlank(text)) return NotApplicable("no result");
  const int64_t sources = CountSources(text);
  // The score is the bare count, so a failure scores 0.
  return Scored(PassIf(sources > 0, {{"sources", sources}}), static_cast<double>(sources));
}

}  // namespace qv::modelevals
