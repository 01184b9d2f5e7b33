#pragma once

#include <optional>
#include <string_view>

#include "runner/core/seams.h"

// Which combinations of vendor, model and billing mode are cooling down after a provider failure. Kept in the
// database, so that every run of every worker skips them until the cool-down ends.
namespace qv::health {

class ModelHealth final : public runner::ModelHealth {
 public:
  // The end of the cool-down when it lies ahead. A failed read counts as none.
  std::optional<Time> CoolingUntil(const Context& ctx, const runner::Runner& runner, std::string_view vendor,
                                   std::string_view model, std::string_view billing_mode) override;
  // The later of two ends wins, and every mark counts a hit. A failure is logged only.
  void MarkCooling(const Context& ctx, const runner::Runner& runner, std::string_view vendor,
                   std::string_view model, std::string_view billing_mode, std::string_view reason, Time until,
                   const vendors::GivenKey& refused) override;
};

}  // namespace qv::health
