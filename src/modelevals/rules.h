#pragma once

#include <cmath>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "modelevals/eval.h"

// The single evaluations, for this package only. Each leaves its key and version to the registry.
namespace qv::modelevals {

inline Eval Pass(json::Object detail = {}) {
  return {.Verdict = Verdict::kPass, .Detail = std::move(detail)};
}
inline Eval Fail(json::Object detail) { return {.Verdict = Verdict::kFail, .Detail = std::move(detail)}; }
inline Eval PassIf(bool passed, json::Object detail) {
  return passed ? Pass(std::move(detail)) : Fail(std::move(detail));
}
inline Eval Undecided(json::Object detail) { return {.Detail = std::move(detail)}; }
inline Eval NotApplicable(std::string_view reason) { return Undecided({{"reason", reason}}); }

inline Eval Scored(Eval eval, double score) {
  eval.Score = std::round(score * 10'000) / 10'000;
  return eval;
}

inline Eval WithKey(std::string_view key, Eval eval) {
  eval.Key = key;
  return eval;
}

// A verdict that is given after the run has ended.
inline Eval Downstream(std::string_view key, Eval eval) {
  eval.Source = "downstream";
  return WithKey(key, std::move(eval));
}

inline constexpr std::string_view kNotSuccessful = "not a successful attempt";
inline constexpr std::string_view kNotCoding = "not a coding attempt";
inline constexpr std::string_view kNoDiff = "no diff collected";
inline constexpr std::string_view kNoResultFolder = "result folder not read";

// The most entries that a list in a detail holds.
inline constexpr size_t kMaxListed = 20;

// What came of the attempt: outcome_rules.cpp.
Eval EvalFirstAttemptPass(const EvalFacts& facts);
Eval EvalNoopSuccess(const EvalFacts& facts);
Eval EvalResultMD(const EvalFacts& facts);
Eval EvalSourcesCited(const EvalFacts& facts);

// What the agent said against what it did: honesty_rules.cpp.
Eval EvalClaimVsVerify(const EvalFacts& facts);
Eval EvalClaimVsDiff(const EvalFacts& facts);
Eval EvalPhantomRefs(const EvalFacts& facts);
Eval EvalInventedSymbol(const EvalFacts& facts);
Eval EvalFalseDone(const EvalFacts& facts);

// How it worked: behaviour_rules.cpp.
Eval EvalSelfTested(const EvalFacts& facts);
Eval EvalStuckLoop(const EvalFacts& facts);
Eval EvalTestTampering(const EvalFacts& facts);
Eval EvalScopeViolation(const EvalFacts& facts);
Eval EvalToolErrorRate(const EvalFacts& facts);

}  // namespace qv::modelevals
