// The input is what an agent program printed. Every vendor's backend reads it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>

#include "backends/vendors/registry.h"
#include "base/text.h"
#include "fuzz/harness.h"
#include "platform/catalog/models.h"

namespace qv::fuzz {
namespace {

constexpr Time kNow = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1);

void CheckResult(const vendors::Backend& backend, std::string_view output) {
  const vendors::AgentResult result = backend.ParseOutput(std::string(output), "session");
  RequireEqual(result.RawOutput, output);
  Require(!result.SessionID.empty() && std::isfinite(result.CostUSD));

  // A run adds up the counts of its attempts.
  vendors::TokenUsage usage = result.Usage;
  usage += result.Usage;
  Require(result.Usage.InputTokens < 0 || usage.InputTokens >= result.Usage.InputTokens);
  if (std::min({usage.InputTokens, usage.OutputTokens, usage.Cached()}) >= 0)
    Require(usage.Total() >= usage.InputTokens);
}

void CheckLimits(const vendors::Backend& backend, std::string_view output) {
  backend.IsRateLimitError(output, output, 1);
  for (const std::string_view line : Lines(output)) {
    const auto quota = backend.QuotaSignal(line, kNow);
    if (quota && quota->ResetAt) Require(*quota->ResetAt > kNow);
  }
}

}  // namespace

void Run(std::string_view input) {
  for (const std::string_view vendor : catalog::kVendors) {
    CheckResult(vendors::Get(vendor), input);
    CheckLimits(vendors::Get(vendor), input);
  }
}

}  // namespace qv::fuzz
