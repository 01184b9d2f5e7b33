#include "sessions/usage/limits.h"

#include "os/fs.h"
#include "sessions/gemini/gemini.h"

namespace qv::sessions {
json::Value GetGeminiUsageLimits(const Rows& rows) {
  std::vector<std::string> paths;
  for (const Row& row : rows) {
    if (paths.size() >= kTranscriptsLooked) break;
    const json::Value& id = row["session_id"];
    if (!id.IsString() || !IsSessionID(id.String())) continue;
    std::string transcript = GeminiTranscriptPath(id.String());
    if (os::Exists(transcript) && !os::IsDir(transcript)) paths.push_back(std::move(transcript));
  }
  const Time now = Clock::System().Now();
  return usage::LimitHitUsage(usage::DetectLimitHit(paths, now), now);
}

json::Value VendorLimits::SessionUsageLimits(const Context& ctx, db::Pool*, std::string_view vendor,
                                             const Rows& rows) const {
  if (vendor == "codex" || vendor == "pi") return {};
  if (vendor == "gemini") return GetGeminiUsageLimits(rows);
  return GetClaudeUsageLimits(ctx);
}

json::Value VendorLimits::VendorUsageLimits(const Context& ctx, std::string_view vendor) const {
  if (vendor == "pi" || vendor == "openai" || vendor == "google") return {};
  return GetClaudeUsageLimits(ctx);
}

}  // namespace qv::sessions
