#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "runner/core/seams.h"

// Checks what an agent attempt changed on its task branch before the work is delivered: the HEAD
// author, secret file names, paths outside an approved plan, oversize files and secrets in the lines
// the branch added. Scope creep is recoverable and sends the agent back; everything else is hard.
namespace qv::preflight {

inline constexpr std::string_view kBadAuthor = "bad_author";
inline constexpr std::string_view kSecretLeak = "secret_leak";
inline constexpr std::string_view kScopeCreep = "scope_creep";
inline constexpr std::string_view kOversizeFile = "oversize_file";

inline constexpr std::string_view kHard = "hard";
inline constexpr std::string_view kRecoverable = "recoverable";

inline constexpr int64_t kMaxFileBytes = 1'000'000;

// The files an approved plan of an interactive task may touch; empty when there is no such plan.
std::vector<std::string> GetPreflightAllowlist(const Context& ctx, db::Pool& pool, int64_t task_id,
                                               std::string_view task_mode, std::string_view approved_plan);

// Checks the worktree's HEAD against `base_rev`. An absent allow-list switches the scope check off.
// Without a worktree, or when git cannot list the change, the result passes and says why in its stats.
runner::Preflight RunPreflight(const Context& ctx, std::string_view worktree, std::string_view base_rev,
                               const std::optional<std::vector<std::string>>& allowlist, bool is_local);

// The runner's preflight seam. An empty allow-list from the runner means that there is none.
class Preflighter : public runner::Preflighter {
 public:
  std::vector<std::string> GetPreflightAllowlist(const Context& ctx, const runner::Runner& runner,
                                                 int64_t task_id, std::string_view task_mode,
                                                 std::string_view approved_plan) override;
  std::optional<runner::Preflight> RunPreflight(const Context& ctx, const runner::Runner& runner,
                                                std::string_view worktree, std::string_view base_rev,
                                                std::span<const std::string> allowlist,
                                                bool is_local) override;
};

}  // namespace qv::preflight
