#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "workflows/artifactgate/contract.h"

// The workflow language: a definition is an ordered list of steps that the engine turns into tasks one step
// at a time. A light step runs a skill and leaves one output document, a coding step works on the
// repository, and a condition chooses where the workflow goes next. This package holds the language alone:
// no storage, no clock, no logging. Definitions are passed through Clean and then Validate before they are
// stored; the other operations assume a cleaned, valid definition.
namespace qv::workflow {

inline constexpr std::string_view kLight = "light";
inline constexpr std::string_view kCoding = "coding";
inline constexpr std::string_view kCondition = "condition";

inline constexpr std::string_view kEnd = "end";
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kDeliver = "deliver";

inline constexpr size_t kMaxSteps = 24;

struct Output {
  std::string Kind;  // Such as "plan" or "file".
  std::string File;  // Relative to the task's result folder.

  bool operator==(const Output&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("kind", self.Kind);
    field("file", self.File);
  }
};

// One test of a condition. Source is "step:<key>", "loop" or "workflow".
struct Rule {
  std::string Source;
  std::string Field;
  std::string Op;
  std::string Value;

  bool operator==(const Rule&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("source", self.Source);
    field("field", self.Field);
    field("op", self.Op);
    field("value", self.Value);
  }
};

struct Step {
  std::string Key;
  std::string Label;
  std::string Kind;
  std::string Skill;
  std::string Instructions;
  std::optional<workflow::Output> Output;
  std::vector<std::string> Inputs;
  std::optional<artifactgate::Contract> Contract;
  std::string Signoff;  // "always", "never" or "if_option".
  std::string AllowlistFrom;
  std::string Next;                           // A step key or "end"; empty: the step after this one.
  std::vector<std::string> Vendors;           // A fan-out: one task per vendor.
  std::map<std::string, std::string> Models;  // By vendor.
  int64_t ReviewRounds = 0;
  std::vector<Rule> Rules;
  std::string Match;  // "all" or "any".
  std::string Then;
  std::string Else;
  std::string Exhausted;
  int64_t MaxIterations = 0;

  bool operator==(const Step&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("key", self.Key);
    field("label", self.Label);
    field("kind", self.Kind);
    field("skill", self.Skill);
    field("instructions", self.Instructions);
    field("output", self.Output);
    field("inputs", self.Inputs);
    field("contract", self.Contract);
    field("signoff", self.Signoff);
    field("allowlist_from", self.AllowlistFrom);
    field("next", self.Next, json::kOmitEmpty);
    field("vendors", self.Vendors, json::kOmitEmpty);
    field("models", self.Models, json::kOmitEmpty);
    field("review_rounds", self.ReviewRounds, json::kOmitEmpty);
    field("rules", self.Rules, json::kOmitEmpty);
    field("match", self.Match, json::kOmitEmpty);
    field("then", self.Then, json::kOmitEmpty);
    field("else", self.Else, json::kOmitEmpty);
    field("exhausted", self.Exhausted, json::kOmitEmpty);
    field("max_iterations", self.MaxIterations, json::kOmitEmpty);
  }
};

using Definition = std::vector<Step>;

// Normalises every step in place: trims, fills defaults and drops what the step's kind does not use.
void Clean(Definition& definition);

// The first fault of a cleaned definition, such as `step 2 "plan": a light step names a skill`.
Status Validate(const Definition& definition);

// The step with that key, or null.
const Step* Find(const Definition& definition, std::string_view key);

// Whether a workflow status is final: "done", "failed" or "cancelled".
bool Terminal(std::string_view status);

// Whether the coding steps share one worktree: there are two or more, or the only one lies inside a loop.
bool SharedCoding(const Definition& definition);

// The default label of a key: "merge_findings" gives "Merge findings".
std::string Label(std::string_view key);

// The vendor of a name or an alias, lower-cased: "Claude" gives "anthropic". Unknown names stay.
std::string CleanVendor(std::string_view name);

}  // namespace qv::workflow
