/*
 * Reads a repository's non-transcript memories in one query, runs four checks over them and stores
 * the surviving findings as a report. The checks append to one list, and the identical-text check
 * has to run before the similarity check, because the pairs it records are what the later one
 * skips. Lint, prune and dismiss all change the stored report through UpdateLintReport, which
 * locks the row, lets a callback edit the decoded report and writes it back only when told to.
 * Fingerprints link the passes: a dismissed one is carried from report to report as long as the
 * same finding comes up again.
 */
#include "knowledge/upkeep/lint.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "knowledge/memory/facts.h"
#include "platform/events/events.h"
#include "platform/settings/store.h"

namespace qv::upkeep {
namespace {

constexpr std::string_view kDuplicate = "duplicate";
constexpr std::string_view kOutdatedFact = "outdated_fact";
constexpr std::string_view kFlagged = "flagged";
constexpr std::string_view kStale = "stale";
constexpr size_t kQuotedChars = 80;
constexpr int kNeighbours = 5;
// Shared words divided by all distinct words of both texts; a pair at exactly 0.5 still passes.
constexpr double kMinWordOverlap = 0.5;

// One memory as the pass sees it, read once.
struct LintRow {
  int64_t ID = 0;
  std::string Kind;
  std::string Content;
  json::Object Meta;
  std::optional<std::string> Flag;
  std::optional<std::string> FlagReason;
  int64_t Recall = 0;
  int64_t Helpful = 0;
  Time Created;
  bool Superseded = false;
  bool Invalidated = false;
  bool Archived = false;

  // Binds by position, so this order must match the SELECT list in Lint column for column.
  static void Columns(auto& self, auto&& read) {
    read(self.ID, self.Kind, self.Content, self.Meta, self.Flag, self.FlagReason, self.Recall, self.Helpful,
         self.Created, self.Superseded, self.Invalidated, self.Archived);
  }

  bool Active() const { return !Superseded && !Invalidated && !Archived; }
  // The part of a memory that a fingerprint depends on. Editing the text or changing the flag
  // brings a dismissed finding back; a new flag reason or recall count does not.
  std::string Version() const { return Content + '\0' + Flag.value_or(""); }
};

// A missing key and a value that is not a string both give "", so a fact whose object is the
// number 8080 reads as having no object and OutdatedFacts passes over it.
std::string MetaString(const json::Object& meta, std::string_view key) {
  const json::Value* value = meta.Find(key);
  return value != nullptr && value->IsString() ? value->String() : std::string();
}

// Subject and predicate are both canonicalised, so "Database" / "runs  on" meets "database" /
// "runs on". The NUL between them keeps ("a b", "c") apart from ("a", "b c").
std::string FactKey(const LintRow& row) {
  return memory::CanonicalPredicate(MetaString(row.Meta, "subject")) + '\0' +
         memory::CanonicalPredicate(MetaString(row.Meta, "predicate"));
}

std::string QuotedCut(std::string_view text) { return Quoted(Cap(text, kQuotedChars)); }

// Takes the members by value because it sorts them: the same set of memories gives the same
// fingerprint whatever order a check lists them in.
std::string Fingerprint(std::string_view kind, std::vector<const LintRow*> members) {
  std::ranges::sort(members, {}, &LintRow::ID);
  crypto::Hasher hasher;
  hasher.Update(kind);
  for (const LintRow* row : members) {
    // The length is given explicitly; built from the bare literal, the view would end at the NUL
    // and be empty, and ids and texts would run together in the hash.
    hasher.Update(std::string_view("\0", 1));
    hasher.Update(std::to_string(row->ID));
    hasher.Update(std::string_view("\0", 1));
    hasher.Update(row->Version());
  }
  // Twelve bytes of the digest become 24 hexadecimal digits.
  return HexEncode(std::string_view(hasher.Digest()).substr(0, 12));
}

struct Settings {
  int64_t StaleDays = 120;
  double DuplicateSimilarity = 0.95;
};

struct Found {
  LintFinding Finding;
  std::vector<int64_t> Checked;  // The ids that must still be active when the report is stored.
};

// Builds a finding and decides which ids must still be active when it is stored. A flagged fact is
// listed under FactIDs, so those ids are checked too. An outdated_fact finding names a superseded
// or invalidated fact there, and checking it would discard every such finding.
Found Make(std::string_view kind, std::string_view severity, std::vector<int64_t> memory_ids,
           std::vector<int64_t> fact_ids, std::string summary, std::vector<const LintRow*> members) {
  Found found{.Finding = {.Kind = std::string(kind),
                          .Severity = std::string(severity),
                          .MemoryIDs = std::move(memory_ids),
                          .FactIDs = std::move(fact_ids),
                          .Summary = std::move(summary),
                          .Fingerprint = Fingerprint(kind, std::move(members))}};
  found.Checked = found.Finding.MemoryIDs;
  if (kind == kFlagged)
    found.Checked.insert(found.Checked.end(), found.Finding.FactIDs.begin(), found.Finding.FactIDs.end());
  return found;
}

using Pair = std::pair<int64_t, int64_t>;

void IdenticalText(const std::vector<LintRow>& rows, std::vector<Found>& out, std::set<Pair>& reported) {
  std::map<std::string, std::vector<const LintRow*>> groups;
  for (const LintRow& row : rows) {
    // Kind is part of the key, so a note and a gotcha with the same text are not duplicates of
    // each other.
    if (row.Active()) groups[row.Kind + '\0' + NormalizedHash(row.Content)].push_back(&row);
  }
  std::vector<std::vector<const LintRow*>> duplicates;
  for (auto& [key, members] : groups) {
    if (members.size() >= 2) duplicates.push_back(std::move(members));
  }
  // Rows are read in id order, so a group's first member is its lowest id.
  std::ranges::sort(duplicates, {}, [](const auto& members) { return members.front()->ID; });
  for (const auto& members : duplicates) {
    std::vector<int64_t> ids;
    for (const LintRow* row : members) ids.push_back(row->ID);
    std::ranges::sort(ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      // Records every pair of the group, lower id first: ids 1, 2, 3 give (1,2), (1,3) and (2,3).
      // NearIdentical looks pairs up in that same order, so a reversed pair would not be
      // recognised.
      for (size_t j = i + 1; j < ids.size(); ++j) reported.emplace(ids[i], ids[j]);
    }
    out.push_back(Make(kDuplicate, "info", ids, {},
                       fmt::format("{} {} memories with identical text: {}", members.size(),
                                   members.front()->Kind, QuotedCut(members.front()->Content)),
                       members));
  }
}

// Size of the intersection over size of the union. {a, b, c} and {b, c, d} share 2 of 3 + 3 - 2 =
// 4 words, which gives 0.5. An empty set scores 0, which also avoids dividing zero by zero when
// both are empty.
double Jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  size_t shared = 0;
  for (const std::string& word : a) shared += b.contains(word) ? 1 : 0;
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

// Finds pairs of one kind whose embeddings are close and whose wording overlaps too. The inner
// query takes the nearest active neighbours of each memory, and the outer one keeps those at or
// above the threshold. Requiring a.id < n.id reports a pair once, but it applies after the limit,
// so neighbours with lower ids also use up places.
Status NearIdentical(const Context& ctx, db::Execer& db, int64_t repo_id, double threshold,
                     const std::unordered_map<int64_t, const LintRow*>& by_id, std::vector<Found>& out,
                     std::set<Pair>& reported) {
  const auto pairs = TRY((db.Query<std::tuple<int64_t, int64_t, double>>(
      ctx,
      "SELECT a.id, n.id, 1 - n.distance FROM repo_memories a CROSS JOIN LATERAL ("
      " SELECT b.id, b.embedding <=> a.embedding AS distance FROM repo_memories b"
      " WHERE b.repo_id = a.repo_id AND b.memory_type = a.memory_type AND b.embedding IS NOT NULL"
      " AND b.superseded_by IS NULL AND b.archived_at IS NULL AND b.invalidated_at IS NULL AND b.id <> a.id"
      " ORDER BY b.embedding <=> a.embedding LIMIT $3) n "
      "WHERE a.repo_id = $1 AND a.memory_type <> 'transcript' AND a.embedding IS NOT NULL"
      " AND a.superseded_by IS NULL AND a.archived_at IS NULL AND a.invalidated_at IS NULL"
      " AND a.id < n.id AND 1 - n.distance >= $2 "
      "ORDER BY a.id, n.distance",
      repo_id, threshold, kNeighbours)));
  // Word sets are cached by id because a memory can occur in several pairs. References into an
  // unordered_map survive later insertions, so two results of words_of can be used in one
  // expression.
  std::unordered_map<int64_t, std::set<std::string>> words;
  const auto words_of = [&](int64_t id) -> const std::set<std::string>& {
    // An id that the earlier read did not return keeps an empty set, scores 0 against anything and
    // so drops out at the overlap test.
    auto [at, added] = words.try_emplace(id);
    if (added) {
      if (const auto row = by_id.find(id); row != by_id.end())
        at->second = LintWords(ToLower(row->second->Content));
    }
    return at->second;
  };
  for (const auto& [a, b, similarity] : pairs) {
    // Skips pairs that IdenticalText has already put in a group.
    if (reported.contains({a, b})) continue;
    if (Jaccard(words_of(a), words_of(b)) < kMinWordOverlap) continue;
    const auto first = by_id.find(a);
    const auto second = by_id.find(b);
    if (first == by_id.end() || second == by_id.end()) continue;
    reported.emplace(a, b);
    out.push_back(Make(kDuplicate, "info", {a, b}, {},
                       fmt::format("two {} memories say nearly the same thing (cosine {:.2f})",
                                   first->second->Kind, similarity),
                       {first->second, second->second}));
  }
  return {};
}

// Looks for active memories that still contain the object of a replaced fact. It needs an active
// fact with the same key to compare with, so a fact that was withdrawn without a successor yields
// nothing.
void OutdatedFacts(const std::vector<LintRow>& rows, std::vector<Found>& out) {
  std::unordered_map<std::string, const LintRow*> current;
  for (const LintRow& row : rows) {
    // Rows come in id order and a later assignment overwrites, so of several active facts with one
    // key the highest id counts as current.
    if (row.Active() && row.Kind == "fact") current[FactKey(row)] = &row;
  }
  for (const LintRow& old : rows) {
    // Being archived alone does not make a fact outdated; it has to be superseded or invalidated.
    if (old.Kind != "fact" || !(old.Superseded || old.Invalidated)) continue;
    const auto now = current.find(FactKey(old));
    if (now == current.end()) continue;
    const std::string object = std::string(Trim(MetaString(old.Meta, "object")));
    // Very short objects such as "v1" would match unrelated text. An object that differs from the
    // current one only in case has not changed.
    if (utf8::Count(object) < 3 || EqualFold(object, Trim(MetaString(now->second->Meta, "object")))) continue;
    const std::string needle = ToLower(object);
    for (const LintRow& row : rows) {
      // A case-insensitive substring test, so "PostgreSQL 15" is found inside "we test against
      // postgresql 15 locally". Other facts are left out of the search.
      if (!row.Active() || row.Kind == "fact" || !ToLower(row.Content).contains(needle)) continue;
      out.push_back(Make(kOutdatedFact, "warning", {row.ID}, {old.ID, now->second->ID},
                         fmt::format("says {} for {} {}; the current fact says {}", Quoted(object),
                                     MetaString(old.Meta, "subject"), MetaString(old.Meta, "predicate"),
                                     Quoted(MetaString(now->second->Meta, "object"))),
                         {&row, &old, now->second}));
    }
  }
}

// The two tests are independent: one memory can be reported both as flagged and as stale.
void FlagsAndStaleness(const std::vector<LintRow>& rows, int64_t stale_days, Time now,
                       std::vector<Found>& out) {
  const Time cutoff = now - std::chrono::days(stale_days);
  for (const LintRow& row : rows) {
    if (!row.Active()) continue;
    if (row.Flag) {
      std::string summary = "flagged " + *row.Flag;
      if (row.FlagReason && !row.FlagReason->empty()) summary += ": " + *row.FlagReason;
      const bool fact = row.Kind == "fact";
      // A flagged fact goes into the fact ids and any other kind into the memory ids, which is why
      // Make checks both lists for this kind.
      out.push_back(Make(kFlagged, *row.Flag == "wrong" ? "high" : "warning",
                         fact ? std::vector<int64_t>{} : std::vector{row.ID},
                         fact ? std::vector{row.ID} : std::vector<int64_t>{}, std::move(summary), {&row}));
    }
    // A limit below 1 turns the staleness check off. Otherwise the memory must have neither a
    // recall nor a helpful vote and be strictly older than the cutoff.
    if (stale_days >= 1 && row.Recall == 0 && row.Helpful == 0 && row.Created < cutoff) {
      // Whole days, rounded down: 49 hours count as 2 days.
      const int64_t days = std::chrono::duration_cast<std::chrono::hours>(now - row.Created).count() / 24;
      out.push_back(Make(kStale, "info", {row.ID}, {},
                         fmt::format("never recalled in {} days: {}", days, QuotedCut(row.Content)), {&row}));
    }
  }
}

// Answers which of the ids named by the findings are active now. Lint calls it inside the storing
// transaction, because its rows were read before that transaction began.
Result<std::set<int64_t>> ActiveIDs(const Context& ctx, db::Execer& db, int64_t repo_id,
                                    const std::vector<Found>& found) {
  std::vector<int64_t> ids;
  for (const Found& one : found) ids.insert(ids.end(), one.Checked.begin(), one.Checked.end());
  if (ids.empty()) return std::set<int64_t>{};
  const std::vector<int64_t> active =
      TRY(db.Query<int64_t>(ctx,
                            "SELECT id FROM repo_memories WHERE repo_id = $1 AND id = ANY($2) "
                            "AND superseded_by IS NULL AND archived_at IS NULL AND invalidated_at IS NULL",
                            repo_id, ids));
  return std::set<int64_t>(active.begin(), active.end());
}

// Names every kind up front, so a report shows a zero for a kind without findings instead of
// lacking the key.
std::map<std::string, int64_t> ZeroCounts() {
  return {{std::string(kDuplicate), 0},
          {std::string(kOutdatedFact), 0},
          {std::string(kFlagged), 0},
          {std::string(kStale), 0}};
}

// Creates the repository's row if there is none; on an existing row it sets just the report and
// the update time.
Status WriteLintReport(const Context& ctx, db::Execer& db, int64_t repo_id, const LintReport& report) {
  TRY(db.Exec(ctx,
              "INSERT INTO repo_memory (repo_id, lint_report, updated_at) VALUES ($1, $2::jsonb, NOW()) "
              "ON CONFLICT (repo_id) DO UPDATE SET lint_report = EXCLUDED.lint_report, updated_at = NOW()",
              repo_id, json::Raw{json::Encode(report)}));
  return {};
}

// The one read-modify-write of a stored report, under the row's lock. `edit` answers whether to write.
using Edit = std::function<Result<bool>(db::Tx& tx, LintReport& report, bool stored)>;

// When `edit` answers false the function returns without writing or committing. A stored report
// that cannot be decoded ends the call with that error before `edit` runs.
Status UpdateLintReport(const Context& ctx, db::Execer& db, int64_t repo_id, const Edit& edit) {
  db::Tx tx = TRY(db.Begin(ctx));
  const auto row = TRY((tx.QueryOptional<std::optional<json::Raw>>(
      ctx, "SELECT lint_report FROM repo_memory WHERE repo_id = $1 FOR UPDATE", repo_id)));
  LintReport report;
  // Both levels matter: the row may be absent, or present with a null lint_report. In either case
  // `edit` gets an empty report and `stored` is false.
  const bool stored = row && *row;
  if (stored) report = TRY(json::Decode<LintReport>((**row).Text));
  if (!TRY(edit(tx, report, stored))) return {};
  TRY(WriteLintReport(ctx, tx, repo_id, report));
  return tx.Commit(ctx);
}

// Lowers the count of a kind with each finding it drops, so Counts keeps matching Findings.
// `removed` is added to, not reset, so the caller starts it at zero.
void Remove(LintReport& report, const std::function<bool(const LintFinding&)>& drop, int64_t& removed) {
  std::erase_if(report.Findings, [&](const LintFinding& finding) {
    if (!drop(finding)) return false;
    --report.Counts[finding.Kind];
    ++removed;
    return true;
  });
}

Result<LintReport> Lint(const Context& ctx, db::Execer& db, int64_t repo_id, const Settings& settings) {
  const std::vector<LintRow> rows = TRY(db.Query<LintRow>(
      ctx,
      "SELECT id, memory_type, content, COALESCE(metadata, '{}'::jsonb), flag, flag_reason, recall_count, "
      "helpful_count, created_at, superseded_by IS NOT NULL, invalidated_at IS NOT NULL, "
      "archived_at IS NOT NULL FROM repo_memories WHERE repo_id = $1 AND memory_type <> 'transcript' "
      "ORDER BY id",
      repo_id));
  // These pointers, and the ones the checks collect, point into `rows`, which is const and
  // outlives them all.
  std::unordered_map<int64_t, const LintRow*> by_id;
  for (const LintRow& row : rows) by_id.emplace(row.ID, &row);

  std::vector<Found> found;
  std::set<Pair> reported;
  IdenticalText(rows, found, reported);
  TRY(NearIdentical(ctx, db, repo_id, settings.DuplicateSimilarity, by_id, found, reported));
  OutdatedFacts(rows, found);
  // One reading of the clock serves both the staleness cutoff and the report's timestamp.
  const Time now = ctx.Now();
  FlagsAndStaleness(rows, settings.StaleDays, now, found);

  LintReport result;
  TRY(UpdateLintReport(ctx, db, repo_id, [&](db::Tx& tx, LintReport& report, bool) -> Result<bool> {
    const std::set<int64_t> active = TRY(ActiveIDs(ctx, tx, repo_id, found));
    // Must be copied before the next statement replaces the whole report, dismissals included.
    const std::set<std::string> dismissed(report.Dismissed.begin(), report.Dismissed.end());
    report = {.GeneratedAt = FormatRFC3339(now), .Counts = ZeroCounts()};
    for (const Found& one : found) {
      if (dismissed.contains(one.Finding.Fingerprint)) {
        // Only fingerprints that came up again are carried over, so a dismissal disappears once
        // its finding does and the list cannot grow without end.
        report.Dismissed.push_back(one.Finding.Fingerprint);
        continue;
      }
      // Drops a finding if any memory it relies on was merged, archived or invalidated since the
      // rows were read.
      if (!std::ranges::all_of(one.Checked, [&](int64_t id) { return active.contains(id); })) continue;
      report.Findings.push_back(one.Finding);
      ++report.Counts[one.Finding.Kind];
    }
    result = report;
    return true;
  }));
  return result;
}

}  // namespace

// Lower-cases the text and reduces each run of whitespace to one space, so " A  b\n" and "a b"
// hash alike. Punctuation still counts: "a b." is a different text.
std::string NormalizedHash(std::string_view text) {
  return crypto::Sha256Hex(Join(Fields(ToLower(text)), " "));
}

// Does not change case; NearIdentical lower-cases the text first so that "Make" and "make" count
// as one word.
std::set<std::string> LintWords(std::string_view text) {
  std::set<std::string> words;
  for (std::string_view word : FieldsFunc(text, [](char32_t rune) { return !utf8::IsLetterOrDigit(rune); })) {
    words.emplace(word);
  }
  return words;
}

Result<LintReport> LintRepo(const Context& ctx, db::Pool& pool, const logging::Logger& log, int64_t repo_id) {
  const settings::Values values =
      settings::GetMany(ctx, &pool, {"memory_lint_duplicate_similarity", "memory_lint_stale_days"});
  const Settings settings{.StaleDays = values.Int("memory_lint_stale_days", 120),
                          .DuplicateSimilarity = values.Float("memory_lint_duplicate_similarity", 0.95)};
  LintReport report = TRY(Lint(ctx, pool, repo_id, settings));
  // Reached only after the report has been stored; a failed lint emits no event.
  events::EmitOn(ctx, &pool, log, std::nullopt, 0, "memory_lint_completed",
                 {{"repo_id", repo_id}, {"counts", json::Value(report.Counts)}});
  return report;
}

int64_t LintAllRepos(const Context& ctx, db::Pool& pool, const logging::Logger& log) {
  if (!settings::GetBool(ctx, &pool, "memory_lint_enabled", true)) return 0;
  const auto rows = pool.QueryRows(
      ctx, "SELECT DISTINCT repo_id FROM repo_memories WHERE repo_id IS NOT NULL ORDER BY repo_id");
  // A failed listing answers 0, the same as when the lint is switched off.
  if (!rows) return 0;
  int64_t linted = 0;
  for (const int64_t repo_id : rows->Readable<int64_t>()) {
    if (const Result<LintReport> report = LintRepo(ctx, pool, log, repo_id); report) {
      ++linted;
    } else {
      log.Warn("memory lint failed", {{"repo", repo_id}, {"err", report.error()}});
    }
  }
  return linted;
}

// Reads without a lock. A missing row and a null column both give the empty report, while text
// that does not decode is an error.
Result<LintReport> ReadLintReport(const Context& ctx, db::Execer& db, int64_t repo_id) {
  const auto row = TRY((db.QueryOptional<std::optional<json::Raw>>(
      ctx, "SELECT lint_report FROM repo_memory WHERE repo_id = $1", repo_id)));
  if (!row || !*row) return LintReport{};
  return json::Decode<LintReport>((**row).Text);
}

Status PruneLintFindings(const Context& ctx, db::Pool& pool, int64_t repo_id, std::span<const int64_t> ids) {
  const std::set<int64_t> gone(ids.begin(), ids.end());
  return UpdateLintReport(ctx, pool, repo_id, [&](db::Tx&, LintReport& report, bool stored) -> Result<bool> {
    // Without this, pruning a repository that was never linted could go on to create a report for
    // it.
    if (!stored) return false;
    int64_t removed = 0;
    Remove(
        report,
        [&](const LintFinding& finding) {
          const auto named = [&](int64_t id) { return gone.contains(id); };
          // A finding goes as a whole if either list names one of the ids, even when its other
          // memories remain. An empty `ids` matches nothing and so writes nothing.
          return std::ranges::any_of(finding.MemoryIDs, named) || std::ranges::any_of(finding.FactIDs, named);
        },
        removed);
    return removed > 0;
  });
}

Result<bool> DismissLintFinding(const Context& ctx, db::Pool& pool, int64_t repo_id,
                                std::string_view fingerprint) {
  bool found = false;
  TRY(UpdateLintReport(ctx, pool, repo_id, [&](db::Tx&, LintReport& report, bool) -> Result<bool> {
    int64_t removed = 0;
    Remove(report, [&](const LintFinding& finding) { return finding.Fingerprint == fingerprint; }, removed);
    if (removed == 0) return false;
    // Added only after a finding was actually removed, so an unknown or already dismissed
    // fingerprint never enters the list.
    report.Dismissed.emplace_back(fingerprint);
    found = true;
    return true;
  }));
  // True also means the change was committed, since a failed write has already returned through
  // TRY.
  return found;
}

}  // namespace qv::upkeep
