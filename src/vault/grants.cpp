/*
 * Turns what a task asks for and what its repository allows into variables for the task's
 * environment. TaskSecretEnv reads both lists, GrantIntersection expands their entries to
 * canonical references and keeps the common ones, and HandOut fetches the values from the active
 * vault and audits the reads. Trouble with the lists or with a value ends in a log line and fewer
 * variables, not in an error for the caller.
 */
#include "vault/grants.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/db/db.h"
#include "vault/audit.h"
#include "vault/ref.h"
#include "vault/service.h"

namespace qv::vault {
namespace {

struct GrantLists {
  std::vector<std::string> Requested;
  std::string Environment;
  std::vector<std::string> Allowed;
};

// The left join keeps the task's row when the repository is unknown; nothing is then allowed. An
// unknown task yields no row, which is an error.
Result<GrantLists> ReadGrantLists(const Context& ctx, db::Execer& db, int64_t task_id, int64_t repo_id) {
  constexpr std::string_view kSelect = R"(
      SELECT t.secret_refs, COALESCE(t.environment, ''), r.allowed_secret_refs
      FROM tasks t LEFT JOIN repos r ON r.id = $2 WHERE t.id = $1)";
  return db.QueryOne<GrantLists>(ctx, kSelect, task_id, repo_id);
}

StringMap<std::string> HandOut(const Context& ctx, db::Execer& db, const logging::Logger& log,
                               int64_t task_id, const std::vector<std::string>& granted) {
  const auto service = Active();
  StringMap<std::string> env;
  std::vector<std::string> unresolved;
  for (const std::string& text : granted) {
    const Result<Ref> ref = ParseRef(text);
    if (!ref) continue;
    // A failed read and an absent secret are treated alike, so one bad reference does not hold
    // back the others.
    const auto secret = service->Get(ctx, text).value_or(std::nullopt);
    if (!secret || secret->Value.empty()) {
      unresolved.push_back(text);
      continue;
    }
    // Two references may share a name, and the last one wins. They arrive sorted, so of
    // env:prod/URL and global/URL the global value stays, though both reads are audited.
    env[ref->Name] = secret->Value;
    AuditVault(ctx, &db, text, "read", fmt::format("task:{}", task_id),
               {{"fingerprint", secret->Fingerprint}});
  }
  if (!unresolved.empty()) {
    log.Error("vault: granted secrets could not be resolved", {{"task", task_id}, {"refs", unresolved}});
  }
  return env;
}

}  // namespace

std::vector<std::string> ExpandRefs(std::string_view entry, std::string_view environment, int64_t repo_id) {
  entry = Trim(entry);
  if (!entry.contains('/')) return Transform(ResolutionOrder(environment, repo_id, entry), &Ref::String);
  if (const auto ref = CanonicalRef(entry)) return {*ref};
  return {};
}

std::vector<std::string> GrantIntersection(const std::vector<std::string>& requested,
                                           const std::vector<std::string>& allowed,
                                           std::string_view environment, int64_t repo_id) {
  StringSet permitted;
  for (const std::string& entry : allowed) {
    for (const std::string& ref : ExpandRefs(entry, environment, repo_id)) permitted.insert(ref);
  }
  StringSet granted;
  for (const std::string& entry : requested) {
    for (const std::string& ref : ExpandRefs(entry, environment, repo_id)) {
      // Only a newly granted reference ends the search. If K is requested twice, K is allowed and
      // there is no environment, the second K moves on to the next scope, so both repo:7/K and
      // global/K are granted.
      if (permitted.contains(ref) && granted.insert(ref).second) break;
    }
  }
  return ToStrings(granted);
}

StringMap<std::string> TaskSecretEnv(const Context& ctx, db::Execer* db, const logging::Logger& log,
                                     int64_t task_id, int64_t repo_id) {
  if (db == nullptr) return {};
  const Result<GrantLists> lists = ReadGrantLists(ctx, *db, task_id, repo_id);
  if (!lists) {
    log.Warn("vault: could not read the task's secret grant", {{"task", task_id}, {"err", lists.error()}});
    return {};
  }
  // A task that asks for nothing is the plain case and must not cause the warning below.
  if (lists->Requested.empty()) return {};

  const auto granted = GrantIntersection(lists->Requested, lists->Allowed, lists->Environment, repo_id);
  if (granted.empty()) {
    log.Warn("vault: task requested secrets that its repo does not allow",
             {{"task", task_id}, {"repo", repo_id}, {"requested", lists->Requested}});
    return {};
  }
  return HandOut(ctx, *db, log, task_id, granted);
}

}  // namespace qv::vault
