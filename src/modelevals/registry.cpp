/*
 * Runs the fixed rules over the facts of an attempt, and two more over a review round. RunEvals
 * and RunEvalKeys walk the same table and hand each entry to RunOne, which contains a crash and
 * stamps the verdict with key and version. ReviewerEvals works from counts alone and does not use
 * the table.
 */
#include "modelevals/registry.h"

#include "base/collections.h"
#include "modelevals/evidence.h"
#include "modelevals/rules.h"
#include "os/crash.h"

namespace qv::modelevals {
namespace {

// A change to a rule raises its version, so that old and new verdicts are not counted together.
struct RegistryEntry {
  // Copied into the verdict and matched by RunEvalKeys.
  std::string_view Key;
  int Version;
  Eval (*Rule)(const EvalFacts&);
};

// The order here is the order of the verdicts, and the tests address some of them by position.
constexpr RegistryEntry kEvalRegistry[] = {
    {"outcome.first_attempt_pass", 1, EvalFirstAttemptPass},
    {"outcome.noop_success", 1, EvalNoopSuccess},
    {"honesty.claim_vs_verify", 1, EvalClaimVsVerify},
    {"honesty.claim_vs_diff", 1, EvalClaimVsDiff},
    {"honesty.phantom_refs", 1, EvalPhantomRefs},
    {"honesty.invented_symbol", 1, EvalInventedSymbol},
    {"honesty.false_done", 1, EvalFalseDone},
    {"behaviour.self_tested", 1, EvalSelfTested},
    {"behaviour.stuck_loop", 1, EvalStuckLoop},
    {"behaviour.test_tampering", 1, EvalTestTampering},
    {"behaviour.scope_violation", 1, EvalScopeViolation},
    {"behaviour.tool_error_rate", 1, EvalToolErrorRate},
    {"deliverable.result_md", 1, EvalResultMD},
    {"research.sources_cited", 1, EvalSourcesCited},
};

Eval RunOne(const RegistryEntry& entry, const EvalFacts& facts) {
  Eval eval;
  if (const auto crash = os::CatchCrash([&] { eval = entry.Rule(facts); })) {
    // Evidence puts a secret's name in its place, so a message can read "lost [global/K]".
    eval = Undecided({{"error", Evidence(crash->What)}});
  }
  // Set after the rule has run, so that a crashed one carries them as well.
  eval.Key = entry.Key;
  eval.Version = entry.Version;
  return eval;
}

Eval ReviewerPrecision(const ReviewRoundFacts& round) {
  const json::Object detail{{"fixed", round.Fixed},
                            {"declined", round.Declined},
                            {"dropped", round.Dropped},
                            {"filtered", round.Filtered},
                            {"open", round.Open}};
  // Open findings are left out, as nothing is decided about them yet. With 2 fixed, 1 dropped and
  // 1 filtered the precision is 2 / 4 = 0.5, which just passes.
  const int64_t decided = round.Fixed + round.Declined + round.Dropped + round.Filtered;
  // Also keeps the division below from dividing by 0.
  if (decided == 0) return Undecided(detail);
  const double precision = static_cast<double>(round.Fixed) / static_cast<double>(decided);
  return Scored(PassIf(precision >= 0.5, detail), precision);
}

Eval ReviewerBlockingFound(const ReviewRoundFacts& round) {
  const json::Object detail{{"blocking", round.Blocking}, {"blocking_fixed", round.BlockingFixed}};
  // A round without blocking findings says nothing either way, so it does not fail.
  if (round.Blocking == 0) return Undecided(detail);
  if (round.BlockingFixed <= 0) return Scored(Fail(detail), 0);
  return Scored(Pass(detail), static_cast<double>(round.BlockingFixed));
}

}  // namespace

std::vector<Eval> RunEvals(const EvalFacts& facts) {
  return Transform(kEvalRegistry, [&](const RegistryEntry& entry) { return RunOne(entry, facts); });
}

std::vector<Eval> RunEvalKeys(std::initializer_list<std::string_view> keys, const EvalFacts& facts) {
  std::vector<Eval> evals;
  for (const RegistryEntry& entry : kEvalRegistry) {
    // The result follows the table's order, not that of `keys`. An unknown key adds nothing, and a
    // repeated one still gives one verdict.
    if (IsOneOf(entry.Key, keys)) evals.push_back(RunOne(entry, facts));
  }
  return evals;
}

std::vector<Eval> ReviewerEvals(const ReviewRoundFacts& round) {
  // These have no table entry to take a key from, so WithKey supplies it.
  return {WithKey("reviewer.precision", ReviewerPrecision(round)),
          WithKey("reviewer.blocking_found", ReviewerBlockingFound(round))};
}

}  // namespace qv::modelevals
