#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings/agents.h"

// The models that a coding run may fall back through. Everything here is pure.
namespace qv::runner {

struct RunStep {
  std::string Vendor;
  std::string Model;
  std::string Billing;

  // An empty model is the one that the vendor's program chooses itself.
  std::string Label() const {
    return Vendor + " · " + (Model.empty() ? "default model" : Model) + " · " + Billing;
  }
  auto operator<=>(const RunStep&) const = default;
};

struct StepPlan {
  std::vector<RunStep> Steps;  // Never empty.
  size_t Index = 0;            // Of the step in use.
};

// The steps of a task without a profile: its own, then its backup if that is another model.
std::vector<RunStep> LegacySteps(const RunStep& own, std::string_view backup_vendor,
                                 std::string_view backup_model);

// Starts at the profile's step that equals `own`, else at the first with its vendor and model. When there is
// none, `own` is put in front.
StepPlan ProfileSteps(const RunStep& own, std::span<const settings::RotationStep> profile);

struct StepSkip {
  size_t Index = 0;
  RunStep Step;
  std::string Reason;
};

struct StepChoice {
  std::optional<size_t> Index;
  std::vector<StepSkip> Skipped;
};

// Says why a step cannot be used, or nothing when it can.
using StepObstacle = std::function<std::optional<std::string>(const RunStep& step)>;

// The first usable step after the one in use, going round, and never that one itself.
StepChoice NextStep(const StepPlan& plan, const StepObstacle& obstacle);

}  // namespace qv::runner
