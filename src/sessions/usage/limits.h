#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "sessions/usage.h"

// How much of a subscription's usage window is spent: for Claude Code from its usage endpoint with the login
// that Claude Code stored on this host, else, and for Antigravity always, from the limit notices that the
// agent programs write into their transcripts. Codex and Pi have no source.
namespace qv::sessions {

// How many of the newest transcripts are read for limit notices.
inline constexpr size_t kTranscriptsLooked = 12;

class VendorLimits final : public UsageLimits {
 public:
  json::Value SessionUsageLimits(const Context& ctx, db::Pool* pool, std::string_view vendor,
                                 const Rows& rows) const override;
  json::Value VendorUsageLimits(const Context& ctx, std::string_view vendor) const override;
};

// The endpoint's block, asked at most once a minute; else the notices of the newest Claude Code transcripts.
json::Value GetClaudeUsageLimits(const Context& ctx);
// The notices of these Antigravity sessions' transcripts, 12 at most.
json::Value GetGeminiUsageLimits(const Rows& rows);

// "2h 05m"; a negative span counts as none.
std::string HumanDuration(Duration span);

namespace usage {

// A limit notice found in a transcript.
struct LimitHit {
  std::string ResetsLabel;
  std::optional<Time> ResetsAt;
  Time SeenAt{};
};

// The newest notice in force among the first 12 transcripts, the latest seen winning.
std::optional<LimitHit> DetectLimitHit(const std::vector<std::string>& paths, Time now);
// The block of a notice, or null.
json::Value LimitHitUsage(const std::optional<LimitHit>& hit, Time now);
// The instant that "3pm" or "15:00" of `zone` (the local zone when unknown) names next after `seen`.
std::optional<Time> ParseResetInstant(std::string_view text, std::string_view zone, Time seen);

// Forgets what the endpoint answered, for tests.
void ResetClaudeUsageCache();

}  // namespace usage
}  // namespace qv::sessions
