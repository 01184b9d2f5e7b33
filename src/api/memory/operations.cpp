/*
 * Gives an operator control over the stored memories of a repository: redacting, listing, linting,
 * merging and invalidating them. These handlers begin with OperatorReady or OperatorRepo, which
 * settle the right to act and the presence of a database, and then leave the work to the knowledge
 * and upkeep code. Merge and Invalidate prune the lint report and emit an event once their change
 * is done, and failures of those steps don't alter the answer. WakeDigest is registered apart and
 * asks for a known repository instead of an operator.
 */
#include "api/memory/operations.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/memory/write_errors.h"
#include "api/scope/scope.h"
#include "base/ascii.h"
#include "base/text.h"
#include "knowledge/memory/kb.h"
#include "knowledge/memory/memory.h"
#include "knowledge/upkeep/digest.h"
#include "knowledge/upkeep/lint.h"
#include "knowledge/upkeep/sweeps.h"
#include "platform/config/config.h"
#include "platform/db/outage_watch.h"
#include "platform/events/events.h"

namespace qv::api::memory {
namespace {

namespace knowledge = qv::memory;

// One row of List. The row is read by Columns and written by JSON, so a new column needs a field,
// a place in both and a place in the SELECT.
struct MemoryListItem {
  int64_t ID = 0;
  std::string Kind;
  std::string Content;
  std::optional<std::string> Topic;
  Time CreatedAt;
  int64_t RecallCount = 0;
  int64_t HelpfulCount = 0;
  int64_t NotHelpfulCount = 0;
  std::optional<std::string> Flag;
  std::optional<std::string> FlagReason;
  json::Object Metadata;
  int64_t Total = 0;  // Of every row that the filters match; not written.

  // Read by position: the order here has to match the SELECT list in List, down to the window
  // count at the end.
  static void Columns(auto& self, auto&& read) {
    read(self.ID, self.Kind, self.Content, self.Topic, self.CreatedAt, self.RecallCount, self.HelpfulCount,
         self.NotHelpfulCount, self.Flag, self.FlagReason, self.Metadata, self.Total);
  }

  json::Object JSON() const {
    // The optional fields are sent as null when unset, so each item has the same keys.
    return json::Object::Ordered({{"id", ID},
                                  {"kind", Kind},
                                  {"content", Content},
                                  {"topic", Topic ? json::Value(*Topic) : json::Value()},
                                  {"created_at", knowledge::FormatTimestamp(CreatedAt)},
                                  {"recall_count", RecallCount},
                                  {"helpful_count", HelpfulCount},
                                  {"not_helpful_count", NotHelpfulCount},
                                  {"flag", Flag ? json::Value(*Flag) : json::Value()},
                                  {"flag_reason", FlagReason ? json::Value(*FlagReason) : json::Value()},
                                  {"metadata", Metadata}});
  }
};

// Once this succeeds, deps.Pool is not null, and the handlers here dereference it on that ground.
// The operator is checked before the database, so a caller without the right gets 401 even when no
// database is configured.
Status OperatorReady(const Deps& deps, const Request& request) {
  if (!scope::MemoryOperator(request)) {
    // With no token configured no credentials could match it, so the answer explains how to set
    // one instead of just asking for it.
    if (config::Current()->InternalAPIToken.empty()) {
      return DetailErr(401,
                       "operator authentication required: INTERNAL_API_TOKEN is not set — store it in "
                       "Secrets (global/INTERNAL_API_TOKEN) or .env and restart the worker and web; here, "
                       "store it with `quorvantelisk-admin vault set`");
    }
    return DetailErr(401, "operator authentication required");
  }
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  return {};
}

// The operator check comes first, so a caller without the right can't learn from a 404 which
// repositories exist.
Result<int64_t> OperatorRepo(const Deps& deps, const Request& request) {
  TRY(OperatorReady(deps, request));
  return scope::RepoOr404(request.Ctx, deps, request);
}

// The steps after an action has committed: the action's event, which is best effort as every event is, and
// the lint report's pruning. An outage that takes either leaves the action done, so the answer still says
// that it was.
void LintAction(const Deps& deps, const Request& request, int64_t repo_id, std::string_view action,
                std::optional<std::vector<int64_t>> ids) {
  // Without ids, as for a dismissal, the event carries null, which differs from the empty list
  // that an action on no memories would give.
  events::EmitOn(
      request.Ctx, deps.Pool, deps.Log, std::nullopt, 0, "memory_lint_action",
      {{"repo_id", repo_id}, {"action", action}, {"ids", ids ? json::Value(*ids) : json::Value()}});
}

void PruneLint(const Deps& deps, const Request& request, int64_t repo_id, std::span<const int64_t> ids) {
  db::OutageWatch after_commit;
  after_commit.Survived();
  const Status pruned = upkeep::PruneLintFindings(request.Ctx, *deps.Pool, repo_id, ids);
  // Logged and then dropped: the memories have already changed, and an error answer would invite a
  // repeat of an action that is done.
  if (!pruned)
    deps.Log.Warn("lint report not pruned after memory action", {{"repo", repo_id}, {"err", pruned.error()}});
}

// Without a repo_id the backfill covers the memories of all repositories, and the answer then has
// no repo_id key.
Reply Redact(const Deps& deps, const Request& request, std::optional<int64_t> repo_id) {
  const Result<knowledge::BackfillCounts> counts =
      knowledge::RedactStoredMemories(request.Ctx, *deps.Pool, deps.Embedder.get(), deps.Log, repo_id);
  if (!counts) {
    // The cause goes to the log, and the client gets a fixed text.
    deps.Log.Error("memory redaction backfill failed", {{"err", counts.error()}});
    return DetailErr(500, "memory redaction backfill failed");
  }
  json::Object answer =
      json::Object::Ordered({{"ok", true}, {"scanned", counts->Scanned}, {"changed", counts->Changed}});
  if (repo_id) answer.Set("repo_id", *repo_id);
  return WriteJSON(200, answer);
}

Reply RedactAll(const Deps& deps, const Request& request) {
  TRY(OperatorReady(deps, request));
  return Redact(deps, request, std::nullopt);
}

Reply RedactRepo(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(OperatorRepo(deps, request));
  return Redact(deps, request, repo_id);
}

std::string EscapeLike(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    // The backslash is escaped too, because it is the escape character of LIKE itself. The text
    // 5%_a becomes 5\%\_a and so matches those characters and not a pattern.
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Builds one query from the filters present. Values from the request go into params, and the SQL
// text gets the placeholders that Add returns, so a further filter should be added in the same
// way.
Reply List(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(OperatorRepo(deps, request));
  const int64_t limit = scope::ClampLimit(request, 50, 200);
  const std::string offset_text = request.Query("offset");
  int64_t offset = 0;
  // A number too large for int64 doesn't parse but still consists of digits, so it is set to the
  // end of the range by its sign. Other text, such as abc, leaves the offset at 0.
  if (const std::optional<int64_t> parsed = ParseInt(offset_text)) {
    offset = *parsed;
  } else if (const bool sign = offset_text.starts_with('-') || offset_text.starts_with('+');
             ascii::IsDigits(std::string_view(offset_text).substr(sign ? 1 : 0))) {
    offset = offset_text.starts_with('-') ? INT64_MIN : INT64_MAX;  // Beyond the range.
  }
  // Negative offsets become 0, as PostgreSQL refuses them: -5 gives 0, and so does the INT64_MIN
  // from above. The answer reports this corrected value.
  offset = std::max<int64_t>(offset, 0);

  db::Params params;
  // COUNT(*) OVER () is computed before LIMIT applies, so each row carries the number of matches
  // over all pages. COALESCE gives rows without metadata an empty object to read. The three IS
  // NULL conditions keep superseded, archived and invalidated memories out.
  std::string sql =
      "SELECT id, memory_type, content, topic, created_at, recall_count, helpful_count, not_helpful_count, "
      "flag, flag_reason, COALESCE(metadata, '{}'::jsonb), COUNT(*) OVER () FROM repo_memories "
      "WHERE repo_id = " +
      params.Add(repo_id) + " AND superseded_by IS NULL AND archived_at IS NULL AND invalidated_at IS NULL";
  // Transcripts are left out unless asked for by kind, and a kind of blanks counts as none.
  if (const std::string kind = std::string(Trim(request.Query("kind"))); kind.empty()) {
    sql += " AND memory_type <> 'transcript'";
  } else {
    sql += " AND memory_type = " + params.Add(kind);
  }
  if (request.Query("flagged") == "true") sql += " AND flag IS NOT NULL";
  if (request.Query("failures") == "true") sql += " AND metadata->>'source' = 'task_failure'";
  // Trimmed and escaped before the wildcards are put around it, so those two are the only ones in
  // the pattern. The match ignores case.
  if (const std::string q = EscapeLike(Trim(request.Query("q"))); !q.empty()) {
    sql += " AND content ILIKE " + params.Add("%" + q + "%");
  }
  // Applies on top of the kind filter, so excluding the kind that was asked for gives an empty
  // list.
  if (const std::string exclude = std::string(Trim(request.Query("exclude"))); !exclude.empty()) {
    sql += " AND memory_type <> " + params.Add(exclude);
  }
  // The id breaks ties between equal creation times; without it, rows could move between pages and
  // be shown twice or not at all.
  sql += " ORDER BY created_at DESC, id DESC LIMIT " + params.Add(limit) + " OFFSET " + params.Add(offset);
  const Result<db::Rows> rows = deps.Pool->QueryRows(request.Ctx, sql, params);
  if (!rows) {
    deps.Log.Error("memory list failed", {{"repo", repo_id}, {"err", rows.error()}});
    return DetailErr(500, "failed to list memories");
  }
  json::Array items;
  int64_t total = 0;
  for (int i = 0; i < rows->Size(); ++i) {
    const Result<MemoryListItem> item = rows->Read<MemoryListItem>(i);
    // One unreadable row fails the whole request, so a list that arrives has no silent gaps.
    if (!item) return DetailErr(500, "failed to list memories");
    // The same number in each row, so it doesn't matter which one is kept. A page without rows
    // leaves it at 0.
    total = item->Total;
    items.emplace_back(item->JSON());
  }
  return WriteJSON(200, json::Object::Ordered({{"items", json::Value(std::move(items))},
                                               {"total", total},
                                               {"limit", limit},
                                               {"offset", offset},
                                               {"repo_id", repo_id}}));
}

Reply ReportAnswer(int64_t repo_id, const upkeep::LintReport& report) {
  return WriteJSON(200, json::Object::Ordered({{"repo_id", repo_id}, {"report", json::Value(report)}}));
}

// Reads the report that is stored and lints nothing; LintRun makes a new one. Both answer in the
// shape of ReportAnswer.
Reply LintReport(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(OperatorRepo(deps, request));
  const Result<upkeep::LintReport> report = upkeep::ReadLintReport(request.Ctx, *deps.Pool, repo_id);
  if (!report) return DetailErr(500, "failed to read the lint report");
  return ReportAnswer(repo_id, *report);
}

// Runs the lint within the request, so the answer waits for it and carries the new report.
Reply LintRun(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(OperatorRepo(deps, request));
  const Result<upkeep::LintReport> report = upkeep::LintRepo(request.Ctx, *deps.Pool, deps.Log, repo_id);
  if (!report) {
    deps.Log.Error("memory lint failed", {{"repo", repo_id}, {"err", report.error()}});
    return DetailErr(500, "memory lint failed");
  }
  return ReportAnswer(repo_id, *report);
}

struct DismissBody {
  std::string Fingerprint;
  static void Fields(auto& self, auto&& field) { field("fingerprint", self.Fingerprint); }
};

Reply LintDismiss(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(OperatorRepo(deps, request));
  // A body that can't be read and a blank fingerprint get the same 422.
  const DismissBody body = TRY(OrDetail(BindJSON<DismissBody>(request), 422, "fingerprint is required"));
  if (IsBlank(body.Fingerprint)) return DetailErr(422, "fingerprint is required");
  const Result<bool> found = upkeep::DismissLintFinding(request.Ctx, *deps.Pool, repo_id, body.Fingerprint);
  // The first test asks whether the call failed, the second whether it found anything: an error
  // gives 500, and a false result gives 404.
  if (!found) return DetailErr(500, "failed to dismiss the finding");
  if (!*found) return DetailErr(404, "no such finding in the current report");
  // Sent only after a finding was in fact dismissed. No pruning follows, since a dismissal changes
  // no memory.
  LintAction(deps, request, repo_id, "dismiss", std::nullopt);
  return WriteJSON(
      200, json::Object::Ordered({{"ok", true}, {"repo_id", repo_id}, {"fingerprint", body.Fingerprint}}));
}

struct MergeBody {
  std::vector<int64_t> MemoryIDs;
  static void Fields(auto& self, auto&& field) { field("memory_ids", self.MemoryIDs); }
};

Reply Merge(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(OperatorRepo(deps, request));
  const MergeBody body = TRY(OrDetail(BindJSON<MergeBody>(request), 400, "invalid json body"));
  // The list is passed on as it came, so what makes it a valid merge is for MergeMemories to
  // decide.
  const Result<int64_t> kept = upkeep::MergeMemories(request.Ctx, *deps.Pool, repo_id, body.MemoryIDs);
  if (!kept) {
    // Handled here to name the repository and answer 404; the remaining errors get their status
    // from WriteRecordError.
    if (kept.error().Is(upkeep::kErrNotAllActive)) {
      return DetailErr(404, "{} (repo {})", upkeep::kErrNotAllActive.Message(), repo_id);
    }
    return WriteRecordError(deps.Log, "merge memories", repo_id, kept.error());
  }
  // Given all the ids of the request, the kept one included, since findings about any of them
  // describe the state before the merge.
  PruneLint(deps, request, repo_id, body.MemoryIDs);
  LintAction(deps, request, repo_id, "merge", body.MemoryIDs);
  return WriteJSON(200, json::Object::Ordered({{"ok", true}, {"repo_id", repo_id}, {"kept", *kept}}));
}

Reply Invalidate(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(OperatorRepo(deps, request));
  const int64_t id = TRY(scope::PathInteger(request, "memory_id"));
  const Result<bool> done = upkeep::InvalidateRepoMemory(request.Ctx, *deps.Pool, repo_id, id);
  if (!done) return DetailErr(500, "failed to invalidate memory");
  // False covers both a memory that isn't in this repository and one that was invalidated before,
  // so a second identical request gets 404.
  if (!*done) return DetailErr(404, "memory {} not found in repo {} or already invalidated", id, repo_id);
  // Named because PruneLint takes a span, which needs the list to outlive the call, and the event
  // uses it again.
  const std::vector<int64_t> ids{id};
  PruneLint(deps, request, repo_id, ids);
  LintAction(deps, request, repo_id, "invalidate", ids);
  return WriteJSON(
      200, json::Object::Ordered({{"ok", true}, {"repo_id", repo_id}, {"id", id}, {"invalidated", true}}));
}

Reply WakeDigest(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(scope::RepoOr404(request.Ctx, deps, request));
  const knowledge::RepoKB kb{.Pool = deps.Pool, .Embed = deps.Embedder, .Log = deps.Log, .RepoID = repo_id};
  // Only the exact text "true" forces; other values count as no. The digest comes back as a plain
  // string, so there is no failure to turn into a status here.
  const std::string digest = upkeep::WakeUpDigest(request.Ctx, kb, request.Query("force") == "true");
  return WriteJSON(200, json::Object::Ordered({{"repo_id", repo_id}, {"digest", digest}}));
}

}  // namespace

// The routes are registered as open and the operator check sits in the handlers, so a handler
// added here has to begin with OperatorReady or OperatorRepo.
void RegisterOperations(Router& router, const Deps& deps) {
  router.Handle("POST /internal/memory/redact", Access::kOpen, std::bind_front(RedactAll, deps));
  router.Handle("POST /internal/repos/{repo_id}/memory/redact", Access::kOpen,
                std::bind_front(RedactRepo, deps));
  router.Handle("GET /internal/repos/{repo_id}/memory/list", Access::kOpen, std::bind_front(List, deps));
  router.Handle("GET /internal/repos/{repo_id}/memory/lint", Access::kOpen,
                std::bind_front(LintReport, deps));
  router.Handle("POST /internal/repos/{repo_id}/memory/lint", Access::kOpen, std::bind_front(LintRun, deps));
  router.Handle("POST /internal/repos/{repo_id}/memory/lint/dismiss", Access::kOpen,
                std::bind_front(LintDismiss, deps));
  router.Handle("POST /internal/repos/{repo_id}/memory/merge", Access::kOpen, std::bind_front(Merge, deps));
  router.Handle("POST /internal/repos/{repo_id}/memory/{memory_id}/invalidate", Access::kOpen,
                std::bind_front(Invalidate, deps));
}

// Separate from RegisterOperations, so that the digest can be offered without the operator's
// routes.
void RegisterWakeDigest(Router& router, const Deps& deps) {
  router.Handle("GET /internal/repos/{repo_id}/wake-digest", Access::kOpen,
                std::bind_front(WakeDigest, deps));
}

}  // namespace qv::api::memory
