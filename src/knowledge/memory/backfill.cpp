/*
 * Applies the current redaction to memories already stored, for one repository or for all.
 * RedactStoredMemories pages through the rows by id, Redacted works out what changes in each, and
 * Update writes a page's changes in one transaction. The hits are summed by repository and noted
 * after the last page.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/memory/kb.h"

namespace qv::memory {
namespace {

constexpr int64_t kPage = 200;

struct StoredRow {
  int64_t ID = 0;
  std::optional<int64_t> RepoID;
  std::string Content;
  json::Object Metadata;
  std::optional<std::string> Topic;
};

struct Change {
  int64_t ID = 0;
  std::optional<int64_t> RepoID;
  json::Object Metadata;
  std::optional<std::string> Topic;
  int64_t Hits = 0;
  std::optional<std::string> Content;  // Only when it changed.
};

// Nothing when no part of the row had a hit, so that clean rows are not written. An absent topic
// stays absent, and Update writes it back as NULL.
std::optional<Change> Redacted(StoredRow row) {
  CleanText content = RedactForMemory(row.Content);
  CleanMeta metadata = RedactMetadata(row.Metadata);
  std::optional<CleanText> topic;
  if (row.Topic) topic = RedactTopic(*row.Topic);
  const int64_t hits = content.Hits + metadata.Hits + (topic ? topic->Hits : 0);
  if (hits == 0) return std::nullopt;
  Change change{.ID = row.ID,
                .RepoID = row.RepoID,
                .Metadata = std::move(metadata.Values),
                .Topic = topic ? std::optional(std::move(topic->Text)) : std::nullopt,
                .Hits = hits};
  // Left unset when the hits were in the metadata or topic alone; Update then keeps the row's
  // vector, which still fits its text.
  if (content.Text != row.Content) change.Content = std::move(content.Text);
  return change;
}

// A row whose text changed gets the new text's vector, or none, so that no vector of the secret survives.
Status Update(const Context& ctx, db::Pool& pool, embed::Embedder* embedder,
              const std::vector<Change>& changes) {
  std::vector<std::string> texts;
  for (const Change& change : changes) {
    if (change.Content) texts.push_back(*change.Content);
  }
  std::vector<embed::Vector> vectors(texts.size());
  // Asked before the transaction begins, so that a slow service does not hold it open. Without an
  // embedder the vectors stay empty.
  if (!texts.empty() && embedder != nullptr) vectors = embedder->EmbedBatch(ctx, texts);

  db::Tx tx = TRY(pool.Begin(ctx));
  // Counts only changes with new content, in the order in which `texts` was filled. If the second
  // of three changes has metadata alone, vectors 0 and 1 go to the first and the third.
  size_t next = 0;
  for (const Change& change : changes) {
    if (change.Content) {
      TRY(tx.Exec(ctx,
                  "UPDATE repo_memories SET content=$2, metadata=$3::jsonb, topic=$4, embedding=$5::vector "
                  "WHERE id=$1",
                  change.ID, *change.Content, change.Metadata, change.Topic, VecLiteral(vectors.at(next++))));
    } else {
      TRY(tx.Exec(ctx, "UPDATE repo_memories SET metadata=$2::jsonb, topic=$3 WHERE id=$1", change.ID,
                  change.Metadata, change.Topic));
    }
  }
  return tx.Commit(ctx);
}

}  // namespace

Result<BackfillCounts> RedactStoredMemories(const Context& ctx, db::Pool& pool, embed::Embedder* embedder,
                                            const logging::Logger& log, std::optional<int64_t> repo_id,
                                            BackfillCounts* progress) {
  BackfillCounts scratch;
  // Counting through the caller's object leaves the progress made so far readable there when a
  // later page fails.
  BackfillCounts& counts = progress != nullptr ? *progress : scratch;
  counts = {};
  std::map<int64_t, int64_t> hits_by_repo;
  int64_t last = 0;
  for (bool more = true; more;) {
    const std::vector<StoredRow> page = TRY(
        pool.Query<StoredRow>(ctx,
                              "SELECT id, repo_id, content, metadata, topic FROM repo_memories "
                              "WHERE id > $1 AND ($2::bigint IS NULL OR repo_id = $2) ORDER BY id LIMIT $3",
                              last, repo_id, kPage));
    // A full page may have more behind it: 400 rows take three queries, the last of them empty.
    more = std::cmp_equal(page.size(), kPage);
    std::vector<Change> changes;
    for (const StoredRow& row : page) {
      // Moves on for unchanged rows too; otherwise a page without changes would be read again
      // without end.
      last = row.ID;
      ++counts.Scanned;
      if (std::optional<Change> change = Redacted(row)) changes.push_back(std::move(*change));
    }
    if (changes.empty()) continue;
    TRY(Update(ctx, pool, embedder, changes));
    // Counted once the page is committed. A row without a repository counts as changed but adds to
    // no repository's hits.
    for (const Change& change : changes) {
      ++counts.Changed;
      if (change.RepoID) hits_by_repo[*change.RepoID] += change.Hits;
    }
  }
  for (const auto& [repo, hits] : hits_by_repo) {
    RepoKB{.Pool = &pool, .Log = log, .RepoID = repo}.NoteRedacted(ctx, 0, "backfill", hits);
  }
  return counts;
}

}  // namespace qv::memory
