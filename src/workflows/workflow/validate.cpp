/*
 * Decides whether a workflow definition may be used and reports the first problem found. Validate
 * indexes the steps by key, then hands them in order to ValidateStep, which checks the key, the
 * rules of the step's kind, and then the fields that are checked for every kind. References
 * between steps are resolved through the shared index, so they may name steps further down the
 * list. The checks together keep jumps bounded: a task step may only move forward, and a condition
 * may go back only with a budget.
 */
#include <map>

#include <fmt/format.h>

#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "workflows/workflow/definition.h"
#include "workflows/workflow/vendors.h"

namespace qv::workflow {
namespace {

constexpr size_t kMaxLabel = 64;
constexpr size_t kMaxInstructions = 2000;
// Follows the vendor table, so a new row there also raises the fan-out limit and changes the error
// text.
constexpr size_t kMaxVendors = std::size(kVendorSuffixes);
constexpr int64_t kMaxReviewRounds = 10;
constexpr size_t kMaxRules = 10;
constexpr int64_t kMaxIterations = 20;

constexpr std::string_view kConditionOps[] = {"==", "!=", "<", "<=", ">", ">=", "exists"};

// Positions of the first step of each key.
using Positions = std::map<std::string, size_t, std::less<>>;

std::optional<size_t> PositionOf(const Positions& positions, std::string_view key) {
  const auto found = positions.find(key);
  if (found == positions.end()) return std::nullopt;
  return found->second;
}

// Whether the result-folder walk of a task collects the file: at the top of the folder or in one of its
// first-level folders, with no hidden segment, and outside the folders of inputs and runs.
bool RelativeFile(std::string_view file) {
  // Refuses absolute paths in either slash style, and a colon at any place, which covers drive
  // prefixes such as "C:".
  if (file.empty() || file.front() == '/' || file.front() == '\\' ||
      file.find(':') != std::string_view::npos) {
    return false;
  }
  const std::string slashed = ReplaceAll(file, "\\", "/");
  // Looks at the segments before the path is cleaned, so "a/../b" is refused although it stays
  // inside the folder.
  for (std::string_view segment : Split(slashed, "/")) {
    if (segment == "..") return false;
  }
  const std::string clean = path::kSlash.Clean(slashed);
  if (clean == ".") return false;
  const std::vector<std::string_view> segments = Split(clean, "/");
  // One folder and a file name at most: "docs/PLAN.md" passes and "a/b/c.md" does not.
  if (segments.size() > 2) return false;
  for (std::string_view segment : segments) {
    if (segment.starts_with('.')) return false;
  }
  // The reserved names matter only as folders; a file at the top that is itself called "inputs"
  // passes.
  return segments.size() == 1 || (segments.front() != "inputs" && segments.front() != "runs");
}

std::string OpsList() {
  std::vector<std::string_view> ops(std::begin(kConditionOps), std::end(kConditionOps));
  return Join(ops, " ");
}

std::string VendorList() {
  std::vector<std::string_view> vendors;
  for (const VendorSuffix& entry : kVendorSuffixes) vendors.push_back(entry.Vendor);
  return Join(vendors, ", ");
}

Status ValidateLight(const Step& step) {
  static const Regex kOutputKind(R"(^[a-z_]{1,24}$)");
  // The first character may be neither a blank nor a hyphen, and up to 63 more without blanks may
  // follow, which makes the 64 of the error message.
  static const Regex kModel(R"(^[^\s-]\S{0,63}$)");
  if (step.Skill.empty()) return Error("a light step names a skill");
  if (!step.Output) return Error("a light step declares its output");
  if (!kOutputKind.Matches(step.Output->Kind)) return Error("the output kind must match ^[a-z_]{1,24}$");
  if (!RelativeFile(step.Output->File)) {
    return Error("the output file must be a relative path inside the result folder");
  }
  // No vendors means an ordinary step and passes. A list of one is refused, because a fan-out
  // starts at two.
  if (step.Vendors.size() == 1 || step.Vendors.size() > kMaxVendors) {
    return Errorf("a fan-out step needs 2 to {} vendors, not {}", kMaxVendors, step.Vendors.size());
  }
  for (const std::string& vendor : step.Vendors) {
    if (SuffixOf(vendor).empty()) return Errorf("vendor {} is not one of {}", Quoted(vendor), VendorList());
    const auto model = step.Models.find(vendor);
    // A vendor without an entry and one with an empty model are treated alike: no model was given.
    const std::string_view given = model == step.Models.end() ? std::string_view() : model->second;
    if (!given.empty() && !kModel.Matches(given)) {
      return Errorf("the model of vendor {} must be one word of at most 64 characters", Quoted(vendor));
    }
    // An empty model has no slash either, so pi without a model is refused here, while the other
    // vendors may leave it out.
    if (vendor == "pi" && given.find('/') == std::string_view::npos) {
      return Error("vendor pi needs a model named provider/id");
    }
  }
  return {};
}

// A jump target of a condition: "end", or a step at any position.
Status CheckTarget(const Positions& positions, std::string_view word, std::string_view target) {
  // Tests whether a position was found, not its value, so the first step at position 0 is a valid
  // target.
  if (target == kEnd || PositionOf(positions, target)) return {};
  return Errorf("{} {} is not a step of the template (or {})", word, Quoted(target), Quoted(kEnd));
}

bool PointsBack(const Positions& positions, std::string_view target, size_t position) {
  if (target == kEnd) return false;
  const auto at = PositionOf(positions, target);
  // A condition that names itself counts as pointing back. An unknown target gives false, so
  // callers run CheckTarget first to report it.
  return at && *at <= position;
}

Status ValidateCondition(const Definition& definition, const Positions& positions, const Step& step,
                         size_t position) {
  if (step.Match != "all" && step.Match != "any") return Error("match must be all or any");
  if (step.Rules.size() > kMaxRules) return Errorf("a condition has at most {} rules", kMaxRules);
  for (size_t i = 0; i < step.Rules.size(); ++i) {
    const Rule& rule = step.Rules[i];
    const size_t number = i + 1;
    if (std::find(std::begin(kConditionOps), std::end(kConditionOps), rule.Op) == std::end(kConditionOps)) {
      return Errorf("rule {}: op must be one of {}", number, OpsList());
    }
    // A loop rule needs no further check: its field is not looked at.
    if (rule.Source == "loop") continue;
    if (rule.Source == "workflow") {
      if (rule.Field != "cost_usd")
        return Errorf("rule {}: the workflow source has the field cost_usd", number);
      continue;
    }
    const auto [prefix, key, has_colon] = Cut(rule.Source, ":");
    if (!has_colon || prefix != "step") {
      return Errorf("rule {}: source must be step:<key>, loop or workflow", number);
    }
    const auto at = PositionOf(positions, key);
    // The missing key is tested first, since the position is dereferenced right after. The source
    // may stand before or after the condition, but it must run a task, as a condition has no
    // outcome to read.
    if (!at || definition[*at].Kind == kCondition) {
      return Errorf("rule {}: source {} is not a task step of the template", number, Quoted(rule.Source));
    }
    if (rule.Field.empty()) {
      return Errorf("rule {}: a step source names a field (outcome or a front-matter key)", number);
    }
    // Facts hold one outcome and one set of fields per step key, which cannot represent several
    // vendors' results.
    if (!definition[*at].Vendors.empty()) {
      return Errorf("rule {}: source {} fans out to several vendors; a condition cannot read it", number,
                    Quoted(rule.Source));
    }
  }
  // Zero stands for an unset budget and passes here; it is refused below once a target points
  // back.
  if (step.MaxIterations < 0 || step.MaxIterations > kMaxIterations) {
    return Errorf("max_iterations is 1 to {}", kMaxIterations);
  }
  if (step.Then.empty()) return Errorf("a condition names its then step (or {})", Quoted(kEnd));
  // Records whether then or else can jump back, because the check of exhausted depends on it.
  bool loops = false;
  for (const auto& [word, target] : {std::pair<std::string_view, const std::string&>{"then", step.Then},
                                     std::pair<std::string_view, const std::string&>{"else", step.Else}}) {
    // Only else can be empty at this point, since an empty then has already been refused.
    if (target.empty()) continue;
    TRY(CheckTarget(positions, word, target));
    if (PointsBack(positions, target, position)) {
      loops = true;
      if (step.MaxIterations == 0) {
        return Errorf("{} {} points back: a loop needs max_iterations (1 to {})", word, Quoted(target),
                      kMaxIterations);
      }
    }
  }
  if (!step.Exhausted.empty()) {
    if (!loops) return Error("exhausted is only for a condition that loops");
    TRY(CheckTarget(positions, "exhausted", step.Exhausted));
    // A way out that led back could keep the walk among conditions without reaching a task. At
    // position 1 a target at 1 or 0 is refused, and one at 2 or "end" passes.
    if (PointsBack(positions, step.Exhausted, position)) {
      return Errorf("exhausted {} must point forward", Quoted(step.Exhausted));
    }
  }
  return {};
}

Status ValidateStep(const Definition& definition, const Positions& positions, size_t position) {
  static const Regex kKey(R"(^[a-z][a-z0-9_]{0,23}$)");
  const Step& step = definition[position];
  if (!kKey.Matches(step.Key)) return Error("the key must match ^[a-z][a-z0-9_]{0,23}$");
  if (step.Key == kEnd || step.Key == kDeliver || step.Key == kStart) {
    return Errorf("the key {} is reserved", Quoted(step.Key));
  }
  // The index keeps the first position of a key. With the keys a, b, a the third step finds 0
  // instead of 2 and is refused. The lookup cannot miss, because Validate has entered each key
  // beforehand.
  if (positions.at(step.Key) != position) return Error("the key is used by an earlier step");

  if (step.Kind == kLight) {
    TRY(ValidateLight(step));
  } else if (step.Kind == kCoding) {
    if (step.ReviewRounds < 0 || step.ReviewRounds > kMaxReviewRounds) {
      return Errorf("review_rounds is 0 to {}", kMaxReviewRounds);
    }
  } else if (step.Kind == kCondition) {
    TRY(ValidateCondition(definition, positions, step, position));
  } else {
    return Error("the kind must be light, coding or condition");
  }

  if ((step.Kind == kLight || step.Kind == kCoding) && !step.Next.empty() && step.Next != kEnd) {
    const auto at = PositionOf(positions, step.Next);
    if (!at) return Errorf("next {} is not a step of the template (or {})", Quoted(step.Next), Quoted(kEnd));
    // With task steps limited to forward moves, a loop has to pass through a condition and its
    // budget.
    if (*at <= position) {
      return Errorf("next {} points back: only a condition with max_iterations may loop", Quoted(step.Next));
    }
  }
  if (utf8::Count(step.Label) > kMaxLabel) return Errorf("the label is at most {} characters", kMaxLabel);
  if (utf8::Count(step.Instructions) > kMaxInstructions) {
    return Errorf("instructions are at most {} characters", kMaxInstructions);
  }
  if (step.Signoff != "never" && step.Signoff != "always" && step.Signoff != "if_option") {
    return Error("signoff must be always, never or if_option");
  }
  if (step.Contract && (step.Contract->WordCap < 0 || step.Contract->MaxFenceLines < 0)) {
    return Error("word_cap and max_fence_lines cannot be negative");
  }
  // An input may come from a later step, unlike allowlist_from below; only the step itself and
  // steps without an output are refused.
  for (const std::string& input : step.Inputs) {
    const auto at = PositionOf(positions, input);
    if (!at || *at == position || !definition[*at].Output) {
      return Errorf("input {} is not another step with an output", Quoted(input));
    }
  }
  if (!step.AllowlistFrom.empty()) {
    const auto at = PositionOf(positions, step.AllowlistFrom);
    if (!at || *at >= position || !definition[*at].Output) {
      return Errorf("allowlist_from {} is not an earlier step with an output", Quoted(step.AllowlistFrom));
    }
    // The position was proven valid just above, so the contract can be read. It must exist and
    // require the field.
    const auto& source_contract = definition[*at].Contract;
    if (!source_contract || !source_contract->Requires("files_to_touch")) {
      return Errorf("allowlist_from {}: that step's contract must require files_to_touch",
                    Quoted(step.AllowlistFrom));
    }
    if (std::find(step.Inputs.begin(), step.Inputs.end(), step.AllowlistFrom) == step.Inputs.end()) {
      return Errorf(
          "allowlist_from {} must also be one of the step's inputs (the allow-list is read from them)",
          Quoted(step.AllowlistFrom));
    }
  }
  return {};
}

}  // namespace

Status Validate(const Definition& definition) {
  if (definition.empty() || definition.size() > kMaxSteps) {
    return Errorf("a template has 1 to {} steps, not {}", kMaxSteps, definition.size());
  }
  Positions positions;
  // Enters all keys before the first step is checked, so forward references resolve. A repeated
  // key does not replace the earlier position, which is how ValidateStep notices it.
  for (size_t i = 0; i < definition.size(); ++i) positions.try_emplace(definition[i].Key, i);
  for (size_t i = 0; i < definition.size(); ++i) {
    // Adds the place to the bare message, counting from 1: the second step gives a text that
    // starts with "step 2" and its quoted key.
    if (Status status = ValidateStep(definition, positions, i); !status) {
      return Errorf("step {} {}: {}", i + 1, Quoted(definition[i].Key), status.error().Message());
    }
  }
  return {};
}

}  // namespace qv::workflow
