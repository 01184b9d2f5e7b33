// The input is what an agent program printed. Every vendor's backend reads it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/vendors/json_view.h"
#include "backends/vendors/registry.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz/harness.h"
#include "platform/catalog/models.h"

namespace qv::fuzz {
namespace {

constexpr Time kNow = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1);

void CheckResult(const vendors::Backend& backend, std::string_view output) {
  const vendors::AgentResult result = backend.ParseOutput(std::string(output), "session");
  RequireEqual(result.RawOutput, output);
  Require(!result.SessionID.empty());
  Require(result.CostUSD >= 0 && result.CostUSD <= vendors::kMaxCostUSD);
  Require(result.NumTurns >= 0 && result.NumTurns <= vendors::kMaxTurnCount);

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

bool IsASCII(char c) { return static_cast<unsigned char>(c) < 0x80; }

// A view finds in an object what the whole object, decoded, holds.
void CheckView(const vendors::JSONView& view, const json::Value& value) {
  Require(view.empty() == value.Members().empty());
  for (const auto& [key, member] : value.Members()) {
    RequireEqual(json::Encode(view.Get(key)), json::Encode(member));
    Require(view.Has(key) == !member.IsNull());
    RequireEqual(view.Text(key), member.IsString() ? member.String() : "");
    if (member.IsString() && std::ranges::all_of(member.String(), IsASCII)) {
      Require(view.TextIs(key, member.String()));
    }
    const vendors::JSONView* object = view.Object(key);
    Require((object != nullptr) == member.IsObject());
    if (object != nullptr) CheckView(*object, member);
  }
}

// Each line that is an object is seen, in the memory that the line before it used, as it decodes. A
// number too large for a double fails the decoding but not the view, which reads no number it skips.
void CheckLines(std::string_view output) {
  std::vector<std::optional<json::Value>> objects;
  for (const std::string_view line : Split(output, "\n")) {
    auto value = json::Parse(Trim(line));
    if (value && value->IsObject()) {
      objects.emplace_back(*std::move(value));
    } else if (!value && value.error().Is(json::kErrWrongType) && Trim(line).starts_with('{')) {
      objects.emplace_back(std::nullopt);
    }
  }
  size_t seen = 0;
  vendors::ForEachJSONLine(output, [&](const vendors::JSONView& view) {
    Require(seen < objects.size());
    if (const std::optional<json::Value>& value = objects[seen++]) CheckView(view, *value);
  });
  Require(seen == objects.size());
}

}  // namespace

void Run(std::string_view input) {
  CheckLines(input);
  for (const std::string_view vendor : catalog::kVendors) {
    CheckResult(vendors::Get(vendor), input);
    CheckLimits(vendors::Get(vendor), input);
  }
}

}  // namespace qv::fuzz
