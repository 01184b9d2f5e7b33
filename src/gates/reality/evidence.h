#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "gitops/ops.h"
#include "runner/core/seam_records.h"

// The four sources of evidence that the reality gate weighs before an agent starts on a task. Each answers
// with one Evidence and never fails: what goes wrong is a degraded source.
namespace qv::reality {

struct Evidence {
  std::string Source;
  bool OK = false;     // False means degraded.
  double Signal = 0;   // 0 to 1; 1 means no concern.
  std::string Note;    // One line of what the source found.
  double Weight = 0;   // Filled in by the gate; 0 for a degraded source.
  json::Object Extra;  // Counts of the source's own, merged into its map.

  // "source", "ok", "signal", "note" and "weight", then the entries of Extra.
  json::Object ToMap() const;
};

inline constexpr std::string_view kRepoMap = "repo_map";
inline constexpr std::string_view kRecentCommits = "recent_commits";
inline constexpr std::string_view kPRCollision = "pr_collision";
inline constexpr std::string_view kHistory = "history";

// The sources in their slot order, with their base shares of the score, which add up to 1.
struct Source {
  std::string_view Name;
  double BaseWeight;
};
inline constexpr std::array<Source, 4> kSources{{
    {kRepoMap, 0.4},
    {kRecentCommits, 0.2},
    {kPRCollision, 0.15},
    {kHistory, 0.25},
}};

using Tokens = std::set<std::string>;

// The names and file-like words of the task's text, in their own case.
Tokens TokenizeTask(std::string_view title, std::string_view description, std::string_view acceptance);

// A memory recalled for the history source.
struct PastMemory {
  std::string MemoryType;
  std::string Content;
};

// At most `limit` memories of the repository similar to `query`, best first.
using RecallFunc =
    std::function<std::vector<PastMemory>(const Context& ctx, std::string_view query, int64_t limit)>;

Evidence CheckRepoMap(std::string_view repo_map, const Tokens& tokens);
Evidence CheckRecentCommits(const Context& ctx, std::string_view worktree, const Tokens& tokens);
Evidence CheckPRCollision(const Context& ctx, const gitops::Ops& git, const runner::RealityGateArgs& args);
// An empty `recall` remembers nothing.
Evidence CheckHistory(const Context& ctx, std::string_view query, const RecallFunc& recall);

// 1 as "1.0", 0.471 as "0.471".
std::string FloatString(double value);
// A decoded JSON value as text: null as "None", 42.0 as "42", a text as itself.
std::string NumString(const json::Value& value);

}  // namespace qv::reality
