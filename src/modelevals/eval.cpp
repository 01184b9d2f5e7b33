/*
 * Gives verdicts and outcomes their stored words; neither switch has a default label, so a
 * compiler can warn of a forgotten enumerator, and the last return also covers values outside the
 * enum.
 */
#include "modelevals/eval.h"

namespace qv::modelevals {

std::string_view ToJSON(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return "pass";
    case Verdict::kFail:
      return "fail";
    case Verdict::kNotApplicable:
      break;
  }
  return "na";
}

std::string_view ToJSON(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kSuccess:
      return "success";
    case RunOutcome::kCancelled:
      return "cancelled";
    case RunOutcome::kProviderError:
      return "provider_error";
    case RunOutcome::kFailed:
      break;
  }
  return "failed";
}

}  // namespace qv::modelevals
