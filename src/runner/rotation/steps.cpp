#include "runner/rotation/steps.h"

#include <algorithm>
#include <utility>

#include "backends/billing/billing.h"
#include "backends/vendors/models.h"
#include "base/collections.h"
#include "base/text.h"
#include "platform/catalog/models.h"

namespace qv::runner {
namespace {

std::string DefaultBackupModel(const RunStep& own, std::string_view vendor) {
  if (vendor == own.Vendor) return own.Model;
  return catalog::DefaultModel(vendor);
}

bool SameModel(const RunStep& a, const RunStep& b) { return a.Vendor == b.Vendor && a.Model == b.Model; }

}  // namespace

std::vector<RunStep> LegacySteps(const RunStep& own, std::string_view backup_vendor,
                                 std::string_view backup_model) {
  const std::string vendor = Or(backup_vendor, own.Vendor);
  const RunStep backup{
      .Vendor = vendor,
      .Model = Or(vendors::ResolveModel(vendor, backup_model), DefaultBackupModel(own, vendor)),
      .Billing = vendor == catalog::kPi ? std::string(billing::kModeAPI) : own.Billing,
  };
  if (SameModel(backup, own)) return {own};
  return {own, backup};
}

StepPlan ProfileSteps(const RunStep& own, std::span<const settings::RotationStep> profile) {
  std::vector<RunStep> steps = Transform(profile, [](const settings::RotationStep& stored) {
    return RunStep{stored.Vendor, vendors::ResolveModel(stored.Vendor, stored.Model),
                   ToLower(stored.Billing)};
  });
  auto start = std::ranges::find(steps, own);
  if (start == steps.end()) start = std::ranges::find_if(steps, std::bind_front(SameModel, own));
  if (start == steps.end()) start = steps.insert(steps.begin(), own);
  const auto index = static_cast<size_t>(start - steps.begin());
  return {std::move(steps), index};
}

StepChoice NextStep(const StepPlan& plan, const StepObstacle& obstacle) {
  StepChoice choice;
  for (size_t ahead = 1; ahead < plan.Steps.size() && !choice.Index; ++ahead) {
    const size_t index = (plan.Index + ahead) % plan.Steps.size();
    if (std::optional<std::string> reason = obstacle(plan.Steps[index])) {
      choice.Skipped.push_back({index, plan.Steps[index], std::move(*reason)});
    } else {
      choice.Index = index;
    }
  }
  return choice;
}

}  // namespace qv::runner
