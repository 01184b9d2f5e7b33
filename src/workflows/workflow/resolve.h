#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "workflows/workflow/definition.h"

// Walking a definition to the next step that runs a task, through any conditions on the way.
namespace qv::workflow {

// A looping condition spent its budget and names no exhausted step. The engine parks the workflow.
inline constexpr ErrorKind kErrLoopExhausted{"workflow: loop exhausted"};

using Counters = std::map<std::string, int64_t>;
// By step key: "succeeded", "gate_pass" or "failed".
using Outcomes = std::map<std::string, std::string>;
// By step key, the front matter of the step's output document.
using StepFields = std::map<std::string, std::map<std::string, std::string>>;

struct Facts {
  Outcomes StepOutcomes;
  StepFields Fields;
  Counters Loops;
  double CostUSD = 0;
};

struct Resolution {
  std::string Next;                // A light or coding step, or "end".
  Counters Loops;                  // The counters after the walk.
  std::string Looped;              // The last condition that jumped back in this walk.
  std::vector<std::string> Edges;  // Each hop as "from>to".
  std::string Exhausted;           // Set with kErrLoopExhausted only.
};

struct ResolveResult {
  Resolution Walk;
  // kErrLoopExhausted comes with the walk as far as it went; with any other error the walk means nothing.
  std::optional<Error> Err;
};

// From the step whose task has just finished, or from the start with an empty `from`.
ResolveResult Resolve(const Definition& definition, std::string_view from, const Facts& facts);

// Numbers compare as numbers, anything else as bytes; both sides are trimmed.
bool Compare(std::string_view value, std::string_view op, std::string_view want);

}  // namespace qv::workflow
