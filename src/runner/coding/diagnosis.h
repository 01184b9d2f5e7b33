#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/classify/classify.h"
#include "runner/coding/run.h"
#include "runner/rotation/rotation.h"

namespace qv::runner::coding {

// Names a run's failures, turns them into feedback for the next prompt, and notices when they repeat.
class Diagnosis {
 public:
  struct Finding {
    classify::ErrorClass Class;
    int64_t Repeat = 0;  // How often the model in use has failed so.
    std::string Text;    // Without secrets.

    bool Escalates() const { return Repeat >= 2 || Class.Severity == classify::kHard; }
  };

  Diagnosis(const CodingRun& run, AgentState& agent) : run_(run), agent_(agent) {}

  // Sets the agent's error context. Null for a failure of no known class; else valid until the next call.
  const Finding* Classify(std::string_view failure);
  // The event "error_classified".
  void Report(const Finding& finding, int64_t run_id, std::string_view source = {}) const;
  void LogEscalation(std::string_view message, const Finding& finding) const;

  const std::optional<Finding>& Last() const { return last_; }

 private:
  const CodingRun& run_;
  AgentState& agent_;
  std::optional<Finding> last_;
};

}  // namespace qv::runner::coding
