#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/rotation/steps.h"

namespace qv::runner {

struct HandoverStep {
  size_t Index = 0;  // From 1.
  RunStep Step;
  std::string Reason;  // Why the run left it; empty for the step in use.
};

struct HandoverInput {
  int64_t CapBytes = 0;  // Zero or less means no cap.
  std::vector<HandoverStep> History;
  std::string Changes;
  std::string Commits;
  std::string LastFailure;
  std::vector<std::string> DeliveredMessages;
};

// What a model that cannot resume its predecessor's session is told, without known secrets. Empty when there
// is nothing to tell.
std::string BuildHandover(const HandoverInput& input);

}  // namespace qv::runner
