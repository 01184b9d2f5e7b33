/*
 * Builds the planning prompt, reads the agent's answer into a Plan, and writes a Plan out again as
 * a JSON object or as prompt text. ParsePlanOutput ends in one of two forms: Normalise fills the
 * fields and sets Parsed, while Unparsed keeps pieces of the text and a ParseError; ToMap chooses
 * its keys by Parsed. The key names in the prompt and in Normalise must agree, and preflight reads
 * files_to_touch back from the stored map.
 */
#include "gates/plan/plan.h"

#include <cmath>

#include <fmt/format.h>

#include "base/regex.h"
#include "base/text.h"
#include "gates/reality/evidence.h"

namespace qv::plan {
namespace {

constexpr size_t kSummaryChars = 200;
constexpr size_t kTailChars = 500;

// Values of other types are turned into text first, so a file given as the number 5 becomes "5"
// rather than being lost.
std::string Text(const json::Value& value) { return std::string(Trim(StringOf(value))); }

std::vector<std::string> TextList(const json::Value& value) {
  std::vector<std::string> texts;
  // A value that is no array, such as "risks": "none", counts as an empty list.
  if (!value.IsArray()) return texts;
  for (const json::Value& item : value.Items()) {
    if (std::string text = Text(item); !text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

Plan Normalise(const json::Value& object) {
  Plan plan{.Summary = Text(object["summary"]),
            .Approach = Text(object["approach"]),
            .AcceptanceCheck = Text(object["acceptance_check"]),
            .Parsed = true};
  if (plan.Summary.empty()) plan.Summary = "(no summary)";
  if (const json::Array* steps = object["steps"].AsArray()) {
    for (size_t i = 0; i < steps->size(); ++i) {
      const json::Value& step = (*steps)[i];
      // Counts each element, also those that are skipped: in ["a", null, "b"] the step "b" gets 3.
      const auto position = static_cast<int64_t>(i + 1);
      if (step.IsString()) {
        plan.Steps.push_back({position, std::string(Trim(step.String()))});
      } else if (step.IsObject()) {
        const json::Value& n = step["n"];
        // The agent's own number is cut toward zero, so 7.9 gives 7. A missing n or a 0 falls back
        // to the position, and the check below does the same for a fraction such as 0.5, which is
        // cut to 0.
        const int64_t number =
            n.IsNumber() && n.Double() != 0 ? static_cast<int64_t>(std::trunc(n.Double())) : position;
        plan.Steps.push_back({number == 0 ? position : number, Text(step["desc"])});
      }
    }
  }
  plan.FilesToTouch = TextList(object["files_to_touch"]);
  plan.Risks = TextList(object["risks"]);
  return plan;
}

// Keeps the start of the text as Summary and its end as RawTail, so the operator still sees what
// the agent said. Parsed stays false.
Plan Unparsed(std::string_view text, std::string error) {
  return {
      .Summary = Cap(text, kSummaryChars), .ParseError = std::move(error), .RawTail = Tail(text, kTailChars)};
}

json::Array Texts(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

}  // namespace

// Preflight also reads its allow-list entries through this, so a change here changes the paths it
// compares.
std::string StringOf(const json::Value& value) {
  switch (value.GetType()) {
    case json::Type::kNull:
      return "";
    case json::Type::kBool:
      return value.Bool() ? "True" : "False";
    case json::Type::kNumber:
      return reality::NumString(value);
    case json::Type::kString:
      return value.String();
    default:
      return json::Encode(value);
  }
}

json::Object Plan::ToMap() const {
  // Only this short form has _parse_error, and it has no files_to_touch. An empty answer leaves
  // raw_tail out.
  if (!Parsed) {
    json::Object map{{"_parse_error", ParseError}, {"summary", Summary}};
    if (!RawTail.empty()) map.Set("raw_tail", RawTail);
    return map;
  }
  json::Array steps;
  for (const PlanStep& step : Steps) steps.emplace_back(json::Object{{"n", step.N}, {"desc", step.Desc}});
  return {{"summary", Summary},        {"approach", Approach},
          {"steps", std::move(steps)}, {"files_to_touch", Texts(FilesToTouch)},
          {"risks", Texts(Risks)},     {"acceptance_check", AcceptanceCheck}};
}

Plan ParsePlanOutput(std::string_view text) {
  if (text.empty()) return {.Summary = "(empty)", .ParseError = "empty plan output"};
  // An answer that is one JSON object as a whole is taken at once; anything else, an array
  // included, goes on to the search for braces.
  if (const auto whole = json::Parse(text); whole && whole->IsObject()) return Normalise(*whole);
  // (?s) lets the dot cross line breaks, and the greedy match runs from the first { to the last }.
  // Prose or a code fence around one object is dropped, but two objects are taken together with
  // the text between them and fail to decode.
  static const Regex kObject("(?s)\\{.*\\}");
  const auto stretch = kObject.Find(text);
  if (!stretch) return Unparsed(text, "no JSON object found");
  const auto object = json::Parse((*stretch)[0]);
  if (!object) return Unparsed(text, "json decode: " + object.error().Message());
  if (!object->IsObject()) return Unparsed(text, "json decode: not an object");
  return Normalise(*object);
}

std::string BuildPlanPrompt(std::string_view repo_name, std::string_view task_key, std::string_view title,
                            std::string_view description, std::string_view acceptance) {
  // Doubled braces come out as single ones; fmt would read a lone brace as the start or end of a
  // placeholder.
  return fmt::format(R"(You are an autonomous coding agent in PLANNING MODE.

Repository: {}
Task: {} - {}

## Task Description
{}

## Acceptance Criteria
{}

## YOUR JOB RIGHT NOW
Do NOT modify any files. Your only job is to produce a JSON plan that a human will review.
A separate execution phase will write the code after the plan is approved.
Explore the repository (read files, grep, check dependencies), then output exactly one JSON object
of the shape below and nothing else:

```json
{{
  "summary": "one-sentence description of the change",
  "approach": "2-4 sentence description of how you intend to implement it",
  "steps": [
    {{"n": 1, "desc": "..."}},
    {{"n": 2, "desc": "..."}}
  ],
  "files_to_touch": ["relative/path/one.ext", "relative/path/two.ext"],
  "risks": ["short risk #1", "short risk #2"],
  "acceptance_check": "how you will know the acceptance criteria are satisfied"
}}
```

Constraints on the plan:
- files_to_touch MUST list every file you intend to create or modify. Anything not listed is considered scope creep during review.
- risks should call out anything non-obvious (breaking changes, migration dependencies, test gaps).
- Keep every field terse: it is for a human to skim.

Output the JSON and stop. No commentary, no prose around it, no markdown before or after the JSON block.)",
                     repo_name, task_key, title,
                     description.empty() ? "(no description provided)" : description,
                     acceptance.empty() ? "(none specified)" : acceptance);
}

// Summary and Approach are written even when empty; the other sections appear only when they hold
// something. An unparsed plan therefore gives those two lines alone below the heading, with the
// start of the answer as its summary.
std::string RenderPlanForImplementation(const Plan& plan) {
  std::vector<std::string> lines{"## Approved Implementation Plan (HUMAN-APPROVED CONTRACT)",
                                 "You previously produced this plan and a human reviewer approved it.",
                                 "You MUST implement exactly this plan. Do not expand scope, do not touch",
                                 "files not listed in files_to_touch.",
                                 "",
                                 "Summary: " + plan.Summary,
                                 "Approach: " + plan.Approach};
  if (!plan.Steps.empty()) {
    lines.insert(lines.end(), {"", "Steps:"});
    for (const PlanStep& step : plan.Steps) lines.push_back(fmt::format("  {}. {}", step.N, step.Desc));
  }
  if (!plan.FilesToTouch.empty()) {
    lines.insert(lines.end(), {"", "Files to touch (exhaustive allow-list):"});
    for (const std::string& file : plan.FilesToTouch) lines.push_back("  - " + file);
  }
  if (!plan.Risks.empty()) {
    lines.insert(lines.end(), {"", "Risks the reviewer is aware of:"});
    for (const std::string& risk : plan.Risks) lines.push_back("  - " + risk);
  }
  if (!plan.AcceptanceCheck.empty())
    lines.insert(lines.end(), {"", "Acceptance check: " + plan.AcceptanceCheck});
  return Join(lines, "\n");
}

}  // namespace qv::plan
