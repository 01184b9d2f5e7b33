#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "runner/admission/admission_rules.h"
#include "runner/core/runner.h"

namespace qv::runner {

struct AdmissionRequest {
  int64_t TaskID = 0;
  Peer Task;
  int64_t RepoID = 0;
  std::string RepoName;
  std::string Provider;
  std::vector<std::string> WorkspaceKeys;  // Reserved where they are free, and never waited for.
};

struct AdmissionResult {
  enum class Verdict { kAdmitted, kWait, kCancelled };
  Verdict State = Verdict::kAdmitted;
  std::string Reason;
  std::function<void()> Release = [] {};  // Gives up the locks that were claimed.
};

// Decides, sets the task running and claims its locks in one transaction, which no other admission to the
// same repository overlaps in any worker. A database failure makes the task wait.
AdmissionResult Admit(const Context& ctx, const Runner& runner, const AdmissionRequest& request);

}  // namespace qv::runner
