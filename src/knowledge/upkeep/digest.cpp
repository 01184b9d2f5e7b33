/*
 * Builds a short text about a repository from its tasks and memories and caches it in the
 * repository's repo_memory row. WakeUpDigest is the entry for callers: it serves the cached text
 * while that is fresh, otherwise calls BuildWakeDigest and stores or clears the cache by the
 * outcome. The helpers each read one kind of memory and return finished lines; when their query
 * fails they return none, so the section is simply left out.
 */
#include "knowledge/upkeep/digest.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "knowledge/memory/facts.h"
#include "platform/settings/store.h"

namespace qv::upkeep {
namespace {

constexpr size_t kDecisionChars = 200;

std::string Label(const Context& ctx, const memory::RepoKB& kb) {
  const auto name = kb.Pool->QueryOptional<std::optional<std::string>>(
      ctx, "SELECT name FROM repos WHERE id = $1", kb.RepoID);
  // The four tests peel off one layer each: the query worked, a row was found, the name is not
  // NULL, and it is not empty. Otherwise repository 7 is shown as "repo 7".
  if (name && *name && **name && !(***name).empty()) return ***name;
  return "repo " + std::to_string(kb.RepoID);
}

// Counts finished tasks only, so queued ones do not lower the rate: 3 done and 2 failed give 60%.
// One done and 7 failed give 12.5, which becomes 12%. With nothing finished the early return
// avoids a division by zero.
std::string SuccessRate(int64_t done, int64_t failed) {
  if (done + failed == 0) return "n/a";
  // Halves go to the even neighbour.
  const double rate = std::nearbyint(static_cast<double>(done) * 100.0 / static_cast<double>(done + failed));
  return std::to_string(static_cast<int64_t>(rate)) + "%";
}

// An empty section adds not even its header, which BuildWakeDigest relies on when it counts lines.
// The newline before the header becomes a blank line once the lines are joined.
void AddSection(std::vector<std::string>& lines, std::string_view header, std::vector<std::string> items) {
  if (items.empty()) return;
  lines.push_back("\n" + std::string(header));
  for (std::string& item : items) lines.push_back(std::move(item));
}

std::vector<std::string> Topics(const Context& ctx, const memory::RepoKB& kb) {
  // Topics are ordered by how many unarchived memories carry them, at most six. The order of
  // topics with equal counts is not fixed.
  const auto topics = kb.Pool->Query<std::string>(
      ctx,
      "SELECT topic FROM repo_memories WHERE repo_id = $1 AND topic IS NOT NULL AND archived_at IS NULL "
      "GROUP BY topic ORDER BY COUNT(*) DESC LIMIT 6",
      kb.RepoID);
  return topics ? *topics : std::vector<std::string>{};
}

std::vector<std::string> KnownFacts(const Context& ctx, const memory::RepoKB& kb) {
  std::vector<std::string> lines;
  for (const memory::Fact& fact :
       memory::QueryFacts(ctx, kb.Pool, kb.Log, kb.RepoID, "", "", false, 16, nullptr)) {
    // Skipped before the line count is tested, so a flagged fact does not use up one of the eight
    // lines.
    if (fact.Flag) continue;
    lines.push_back("- [" + fact.Lifecycle + " / " + fact.Provenance.Verification + "] " + fact.Subject +
                    " " + fact.Predicate + " " + fact.Object);
    if (lines.size() == 8) break;
  }
  return lines;
}

// A missing key, a value that is not a string and a string of mere whitespace all give an empty
// result, so callers need one test.
std::string TrimmedString(const json::Object& metadata, std::string_view key) {
  const json::Value* value = metadata.Find(key);
  return value != nullptr && value->IsString() ? std::string(Trim(value->String())) : std::string();
}

std::vector<std::string> Decisions(const Context& ctx, const memory::RepoKB& kb) {
  const auto rows = kb.Pool->Query<std::tuple<std::string, json::Object>>(
      ctx,
      "SELECT content, metadata FROM repo_memories WHERE repo_id = $1 AND memory_type = 'decision' "
      "AND archived_at IS NULL AND superseded_by IS NULL AND invalidated_at IS NULL "
      "ORDER BY created_at DESC LIMIT 5",
      kb.RepoID);
  std::vector<std::string> lines;
  if (!rows) return lines;
  for (const auto& [content, metadata] : *rows) {
    const std::string choice = TrimmedString(metadata, "choice");
    // Without a recorded choice the memory's own text is shown. Here the cap covers the content
    // alone, while below it covers the whole line with its "- chose " prefix.
    if (choice.empty()) {
      lines.push_back("- " + Cap(content, kDecisionChars));
      continue;
    }
    // A choice of " use pgvector " with the reasoning "already installed" becomes "- chose use
    // pgvector because already installed".
    std::string line = "- chose " + choice;
    if (const std::string reasoning = TrimmedString(metadata, "reasoning"); !reasoning.empty()) {
      line += " because " + reasoning;
    }
    lines.push_back(Cap(line, kDecisionChars));
  }
  return lines;
}

std::vector<std::string> NoLongerTrue(const Context& ctx, const memory::RepoKB& kb) {
  const auto rows = kb.Pool->QueryRows(
      ctx,
      "SELECT metadata->>'subject', metadata->>'predicate', metadata->>'object' FROM repo_memories "
      "WHERE repo_id = $1 AND memory_type = 'fact' AND invalidated_at IS NOT NULL "
      "ORDER BY invalidated_at DESC LIMIT 4",
      kb.RepoID);
  std::vector<std::string> lines;
  if (!rows) return lines;
  for (int i = 0; i < rows->Size(); ++i) {
    const auto row = rows->Read<std::tuple<std::string, std::string, std::string>>(i);
    // The strings in the tuple cannot hold NULL, so such a row fails to read. The query has
    // already applied its limit of 4, so a skipped row is not replaced by an older one.
    if (!row) continue;  // A NULL part.
    const auto& [subject, predicate, object] = *row;
    lines.push_back("- " + subject + " " + predicate + " " + object);
  }
  return lines;
}

void SetWakeDigest(const Context& ctx, const memory::RepoKB& kb, std::string_view digest) {
  // The row may or may not exist, hence the upsert; on conflict it changes just the digest and the
  // two timestamps. A failure is logged and goes no further, so the caller still returns the text
  // it built.
  const Result<int64_t> stored =
      kb.Pool->Exec(ctx,
                    "INSERT INTO repo_memory (repo_id, wake_digest, wake_digest_at, updated_at) "
                    "VALUES ($1, $2, NOW(), NOW()) ON CONFLICT (repo_id) DO UPDATE SET "
                    "wake_digest = EXCLUDED.wake_digest, wake_digest_at = NOW(), updated_at = NOW()",
                    kb.RepoID, std::string(digest));
  if (!stored) kb.Log.Debug("set_wake_digest failed", {{"repo", kb.RepoID}, {"err", stored.error()}});
}

// An empty digest clears the cache, so that what no longer holds is not served from it.
void ClearWakeDigest(const Context& ctx, const memory::RepoKB& kb) {
  // A plain update suffices, because a repository without a row has no cache to clear.
  const Result<int64_t> cleared = kb.Pool->Exec(ctx,
                                                "UPDATE repo_memory SET wake_digest = NULL, wake_digest_at = "
                                                "NULL, updated_at = NOW() WHERE repo_id = $1",
                                                kb.RepoID);
  if (!cleared) kb.Log.Debug("set_wake_digest failed", {{"repo", kb.RepoID}, {"err", cleared.error()}});
}

}  // namespace

Result<std::string> BuildWakeDigest(const Context& ctx, const memory::RepoKB& kb) {
  const std::string label = Label(ctx, kb);
  const auto counts = kb.Pool->Query<std::tuple<std::string, int64_t>>(
      ctx, "SELECT status, COUNT(*) FROM tasks WHERE repo_id = $1 GROUP BY status", kb.RepoID);
  // Of all the reads, this is the one whose failure ends the build. The error lets WakeUpDigest
  // tell a failed build from an empty one.
  if (!counts) {
    kb.Log.Debug("build_wake_digest failed", {{"repo", kb.RepoID}, {"err", counts.error()}});
    return counts.error();
  }
  int64_t total = 0;
  int64_t done = 0;
  int64_t failed = 0;
  for (const auto& [status, count] : *counts) {
    total += count;
    if (status == "done") done += count;
    // Blocked tasks count as failed. Any other status, such as queued, goes into the total alone,
    // so done and failed need not add up to it.
    if (status == "failed" || status == "blocked") failed += count;
  }
  std::vector<std::string> lines{"## Repo Memory Digest (wake-up)",
                                 "Repo: " + label + " \u2014 " + std::to_string(total) + " tasks (" +
                                     std::to_string(done) + " done, " + std::to_string(failed) + " failed, " +
                                     SuccessRate(done, failed) + " success)."};
  if (const std::vector<std::string> topics = Topics(ctx, kb); !topics.empty()) {
    lines.push_back("Active areas: " + Join(topics, ", ") + ".");
  }
  AddSection(lines, "Known facts:", KnownFacts(ctx, kb));
  AddSection(lines, "Recent decisions:", Decisions(ctx, kb));
  AddSection(lines, "No longer true (do not rely on):", NoLongerTrue(ctx, kb));
  // The title and the task line are present in every build, so two lines mean that no topic, fact
  // or decision was found. Task counts alone are thus not worth a digest.
  if (lines.size() <= 2) return std::string();
  return Join(lines, "\n");
}

std::string WakeUpDigest(const Context& ctx, const memory::RepoKB& kb, bool force) {
  if (kb.Pool == nullptr) return {};
  const int64_t ttl_hours = settings::GetInt(ctx, kb.Pool, "memory_digest_ttl_hours", 12);
  // Filled from the cache below unless the call is forced, so a forced call whose build fails
  // returns an empty string.
  std::string fallback;
  if (!force) {
    const auto cached = kb.Pool->QueryOptional<std::tuple<std::optional<std::string>, std::optional<Time>>>(
        ctx, "SELECT wake_digest, wake_digest_at FROM repo_memory WHERE repo_id = $1", kb.RepoID);
    if (cached && *cached) {
      const auto& [text, at] = **cached;
      if (text && !text->empty() && at) {
        // Kept before the age is tested, so that even an expired text can stand in when the build
        // fails.
        fallback = *text;
        // A lifetime of zero or less makes every cached text count as expired. The comparison is
        // strict: at 12 hours, a text 11 hours old is served and one exactly 12 hours old is
        // rebuilt.
        if (ttl_hours > 0 && ctx.Now() - *at < std::chrono::hours(ttl_hours)) return fallback;
      }
    }
  }
  const Result<std::string> built = BuildWakeDigest(ctx, kb);
  if (!built) return fallback;
  // Differs from the failure above: the build worked and found nothing, so the old text is
  // outdated and is removed rather than served.
  if (built->empty()) {
    ClearWakeDigest(ctx, kb);
    return {};
  }
  SetWakeDigest(ctx, kb, *built);
  return *built;
}

}  // namespace qv::upkeep
