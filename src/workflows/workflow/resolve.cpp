/*
 * Decides which step follows a finished one, or which comes first when none has run. Resolve walks
 * from target to target, evaluating conditions against the given facts, until it meets a task step
 * or the end. It records the edges it takes and counts backward jumps in its own copy of the loop
 * counters. Faults are returned in the result next to the walk made so far.
 */
#include "workflows/workflow/resolve.h"

#include "base/text.h"

namespace qv::workflow {
namespace {

// The loop budget of a condition that sets none.
constexpr int64_t kDefaultLoopBudget = 5;
// Hops allowed per step of the definition, so that even an unvalidated definition cannot walk forever.
constexpr size_t kHopsPerStep = 21;

std::optional<size_t> IndexOf(const Definition& definition, std::string_view key) {
  for (size_t i = 0; i < definition.size(); ++i) {
    if (definition[i].Key == key) return i;
  }
  return std::nullopt;
}

// The last step is followed by "end".
std::string Following(const Definition& definition, size_t position) {
  return position + 1 < definition.size() ? definition[position + 1].Key : std::string(kEnd);
}

// The tested value of a rule, and whether it is present.
std::pair<std::string, bool> Tested(const Rule& rule, const Step& condition, const Facts& facts,
                                    const Counters& loops) {
  // Counts the current pass from 1: with no jump back yet the value is "1", after two jumps "3".
  // The rule's field is ignored.
  if (rule.Source == "loop") {
    const auto count = loops.find(condition.Key);
    return {std::to_string((count == loops.end() ? 0 : count->second) + 1), true};
  }
  if (rule.Source == "workflow") {
    if (rule.Field != "cost_usd") return {"", false};
    return {FormatDouble(facts.CostUSD), true};
  }
  const auto key = CutPrefix(rule.Source, "step:");
  if (!key) return {"", false};
  // Stays empty when the step or field is unknown. Such a value fails "exists" but is still
  // compared, so "!=" against any non-blank text holds.
  std::string value;
  if (rule.Field == "outcome") {
    const auto found = facts.StepOutcomes.find(std::string(*key));
    if (found != facts.StepOutcomes.end()) value = found->second;
  } else if (const auto step = facts.Fields.find(std::string(*key)); step != facts.Fields.end()) {
    const auto found = step->second.find(rule.Field);
    if (found != step->second.end()) value = found->second;
  }
  const bool present = !IsBlank(value);
  return {std::move(value), present};
}

bool Test(const Rule& rule, const Step& condition, const Facts& facts, const Counters& loops) {
  const auto [value, present] = Tested(rule, condition, facts, loops);
  // Handled before Compare, which returns false for operators it does not know.
  if (rule.Op == "exists") return present;
  return Compare(value, rule.Op, rule.Value);
}

bool Evaluate(const Step& condition, const Facts& facts, const Counters& loops) {
  // Without rules the condition takes its Then branch, whatever Match says.
  if (condition.Rules.empty()) return true;
  if (condition.Match == "any") {
    for (const Rule& rule : condition.Rules) {
      if (Test(rule, condition, facts, loops)) return true;
    }
    return false;
  }
  for (const Rule& rule : condition.Rules) {
    if (!Test(rule, condition, facts, loops)) return false;
  }
  return true;
}

Error UnknownStep(std::string_view key) { return Error("workflow: unknown step " + std::string(key)); }

}  // namespace

ResolveResult Resolve(const Definition& definition, std::string_view from, const Facts& facts) {
  ResolveResult result;
  Resolution& walk = result.Walk;
  // Works on a copy, so facts stay unchanged. A loop budget spans several calls only if these
  // counters come back in facts.Loops.
  walk.Loops = facts.Loops;
  std::string origin;
  std::string target;
  if (from.empty()) {
    if (definition.empty()) {
      result.Err = Error("workflow: an empty definition");
      return result;
    }
    origin = kStart;
    target = definition.front().Key;
  } else {
    const auto at = IndexOf(definition, from);
    if (!at) {
      result.Err = UnknownStep(from);
      return result;
    }
    // The step left behind is not evaluated, only its Next or its position counts.
    origin = from;
    target = definition[*at].Next.empty() ? Following(definition, *at) : definition[*at].Next;
  }

  for (size_t hop = 0;; ++hop) {
    // Conditions can lead to each other without reaching a task. Two steps allow 42 hops before
    // the walk is given up.
    if (hop > kHopsPerStep * definition.size()) {
      result.Err = Error("workflow: the condition chain does not end");
      return result;
    }
    // Recorded before the target is looked up, so an unknown target still shows in the edges.
    walk.Edges.push_back(origin + ">" + target);
    if (target == kEnd) {
      walk.Next = kEnd;
      return result;
    }
    const auto at = IndexOf(definition, target);
    if (!at) {
      result.Err = UnknownStep(target);
      return result;
    }
    const Step& step = definition[*at];
    if (step.Kind != kCondition) {
      walk.Next = step.Key;
      return result;
    }
    std::string destination = Evaluate(step, facts, walk.Loops) ? step.Then : step.Else;
    if (destination.empty()) destination = Following(definition, *at);
    // An unknown destination is no loop here; the next round reports it.
    const auto lands = destination == kEnd ? std::nullopt : IndexOf(definition, destination);
    // A condition that targets itself also counts as looping.
    if (lands && *lands <= *at) {
      const int64_t budget = step.MaxIterations > 0 ? step.MaxIterations : kDefaultLoopBudget;
      const auto counted = walk.Loops.find(step.Key);
      const int64_t count = counted == walk.Loops.end() ? 0 : counted->second;
      // A budget of 3 allows two jumps back: counts 0 and 1 pass, and at 2 the test 3 < 3 fails.
      // The third pass is the last.
      if (count + 1 < budget) {
        walk.Loops[step.Key] = count + 1;
        walk.Looped = step.Key;
      } else if (!step.Exhausted.empty()) {
        // Taken without raising the counter, so the loop stays exhausted if this condition is
        // reached again.
        destination = step.Exhausted;
      } else {
        walk.Exhausted = step.Key;
        result.Err = Error(kErrLoopExhausted);
        return result;
      }
    }
    origin = step.Key;
    target = std::move(destination);
  }
}

// Numbers are compared as numbers only if both sides parse: "10" is greater than "9", but less
// than "9a", which is compared as text. An unknown operator gives false.
bool Compare(std::string_view value, std::string_view op, std::string_view want) {
  const std::string_view a = Trim(value);
  const std::string_view b = Trim(want);
  int order = 0;
  const auto x = ParseDouble(a);
  const auto y = ParseDouble(b);
  if (x && y) {
    order = *x < *y ? -1 : (*x > *y ? 1 : 0);
  } else {
    order = a.compare(b);
    order = order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  if (op == "==") return order == 0;
  if (op == "!=") return order != 0;
  if (op == "<") return order < 0;
  if (op == "<=") return order <= 0;
  if (op == ">") return order > 0;
  if (op == ">=") return order >= 0;
  return false;
}

}  // namespace qv::workflow
