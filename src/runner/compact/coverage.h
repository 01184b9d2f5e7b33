#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "context/contextselect/contextselect.h"

// What a summary was made from, and the form in which it is stored.
namespace qv::runner::compact {

// In characters, for the prompt and for the stored summary alike.
inline constexpr size_t kMaxChars = 64000;

struct Coverage {
  std::vector<int64_t> RunIDs;  // Newest first.
  int64_t TotalRuns = 0;
  int64_t RunLimit = 0;
  int64_t OutputCap = 0;
  std::string Omissions;
  std::string Retrieval;
  std::string PreviousVersion;
  std::vector<contextselect::Entry> Sources;
  std::string TaskConstraints;

  static void Fields(auto& self, auto&& field) {
    field("covered_run_ids", self.RunIDs);
    field("total_runs", self.TotalRuns);
    field("run_limit", self.RunLimit);
    field("output_cap", self.OutputCap);
    field("omissions", self.Omissions);
    field("retrieval_pointer", self.Retrieval);
    field("previous_source_version", self.PreviousVersion);
    field("sources", self.Sources);
    field("task_constraints_source", self.TaskConstraints);
  }
};

// The previous summary is carried along as it stands, so that it is never summarised a second time.
Result<std::string> RenderSummary(std::string_view previous, std::string_view answer,
                                  const Coverage& coverage);

}  // namespace qv::runner::compact
