#pragma once

#include "workflows/workflow/definition.h"

namespace qv::test {

// Two reviews by two programs side by side, then one step that merges what both wrote.
inline workflow::Definition ReviewsThenMerge() {
  return {{.Key = "review",
           .Kind = "light",
           .Skill = "workflow-plan",
           .Output = workflow::Output{"file", "REVIEW.md"},
           .Vendors = {"anthropic", "google"}},
          {.Key = "merge",
           .Kind = "light",
           .Skill = "workflow-plan",
           .Output = workflow::Output{"file", "MERGED.md"},
           .Inputs = {"review"}}};
}

}  // namespace qv::test
