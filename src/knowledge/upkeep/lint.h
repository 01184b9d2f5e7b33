#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The memory lint: a report-only pass over one repository's memories that finds duplicates, memories that
// repeat a fact that has since changed, flagged memories and memories never recalled. The report is kept in
// the repository's repo_memory row; the operator dismisses single findings, which stay away while they recur.
namespace qv::upkeep {

struct LintFinding {
  std::string Kind;  // "duplicate", "outdated_fact", "flagged" or "stale".
  std::string Severity;
  std::vector<int64_t> MemoryIDs;
  std::vector<int64_t> FactIDs;
  std::string Summary;
  std::string Fingerprint;  // 24 hexadecimal digits over the kind and the members' ids, texts and flags.

  static void Fields(auto& self, auto&& field) {
    field("kind", self.Kind);
    field("severity", self.Severity);
    field("memory_ids", self.MemoryIDs, json::kOmitEmpty);
    field("fact_ids", self.FactIDs, json::kOmitEmpty);
    field("summary", self.Summary);
    field("fingerprint", self.Fingerprint);
  }
};

struct LintReport {
  std::string GeneratedAt;  // UTC to the second; "" before the first lint.
  std::vector<LintFinding> Findings;
  std::map<std::string, int64_t> Counts;
  std::vector<std::string> Dismissed;  // Fingerprints that are left out while they recur.

  static void Fields(auto& self, auto&& field) {
    field("generated_at", self.GeneratedAt);
    field("findings", self.Findings);
    field("counts", self.Counts);
    field("dismissed", self.Dismissed, json::kOmitEmpty);
  }
};

// Lints one repository and stores the report, whatever memory_lint_enabled says.
Result<LintReport> LintRepo(const Context& ctx, db::Pool& pool, const logging::Logger& log, int64_t repo_id);

// Lints every repository that has memories, unless memory_lint_enabled is off. A failure is logged and the
// others go on. Answers how many were linted.
int64_t LintAllRepos(const Context& ctx, db::Pool& pool, const logging::Logger& log);

// The stored report; the empty one before the first lint.
Result<LintReport> ReadLintReport(const Context& ctx, db::Execer& db, int64_t repo_id);

// Drops the findings that name any of the memories, after they were merged or invalidated.
Status PruneLintFindings(const Context& ctx, db::Pool& pool, int64_t repo_id, std::span<const int64_t> ids);

// Drops the findings with exactly this fingerprint and keeps it out of later reports while it recurs.
// Answers false, and changes nothing, when the report holds none.
Result<bool> DismissLintFinding(const Context& ctx, db::Pool& pool, int64_t repo_id,
                                std::string_view fingerprint);

// The parts of the pass that stand on their own.
std::string NormalizedHash(std::string_view text);
std::set<std::string> LintWords(std::string_view text);

}  // namespace qv::upkeep
