/*
 * Archives the output of a task's runs as overlapping transcript chunks that can be searched like
 * other memories. Each output is redacted whole, cut, and compared with the chunk ids already
 * stored; the new chunks of all runs are then embedded in one batch and inserted one by one.
 * Because an id depends only on the task, run and position, the archive can be called again after
 * each run and adds just what is not yet there.
 */
#include "knowledge/memory/transcript.h"

#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/utf8.h"
#include "knowledge/memory/kb.h"
#include "platform/events/events.h"

namespace qv::memory {
namespace {

struct RunRow {
  int64_t ID = 0;
  int64_t Attempt = 0;
  std::string Status;
  std::string Output;
  std::optional<std::string> SessionID;
};

// A chunk waiting for the batch of vectors. Run leads back to its output, so that redactions can
// be counted per run.
struct Pending {
  CleanText Chunk;
  json::Object Meta;
  size_t Run = 0;  // Its index among the runs read.
};

// A failed query gives an empty set, so every chunk is tried again; the insert then skips the ones
// that conflict with stored rows.
std::set<std::string, std::less<>> StoredChunkIDs(const Context& ctx, db::Pool& pool, int64_t repo_id,
                                                  int64_t task_id) {
  std::set<std::string, std::less<>> ids;
  const Result<db::Rows> rows = pool.QueryRows(ctx,
                                               "SELECT metadata->>'chunk_id' FROM repo_memories "
                                               "WHERE repo_id = $1 AND task_id = $2 "
                                               "AND memory_type = 'transcript' AND metadata ? 'chunk_id'",
                                               repo_id, task_id);
  if (!rows) return ids;
  for (std::optional<std::string>& id : rows->Readable<std::optional<std::string>>()) {
    if (id && !id->empty()) ids.insert(std::move(*id));
  }
  return ids;
}

}  // namespace

std::vector<std::string> ChunkText(std::string_view text) {
  if (IsBlank(text)) return {};
  // The text with each invalid byte replaced, and where each of its characters begins.
  std::string clean;
  // Maps character positions to byte offsets in `clean`, so that a cut never splits a character.
  // For "é" and one invalid byte it holds 0, 2 and 5: two bytes for the letter, three for the
  // replacement, then the end.
  std::vector<size_t> starts;
  for (size_t at = 0; at < text.size();) {
    const utf8::Decoded decoded = utf8::Decode(text.substr(at));
    starts.push_back(clean.size());
    if (decoded.Valid()) {
      clean.append(text.substr(at, decoded.Size));
    } else {
      clean.append(utf8::kReplacementText);
    }
    at += decoded.Size;
  }
  // The end offset closes the last character, which lets starts[end] work when end equals count.
  starts.push_back(clean.size());

  const size_t count = starts.size() - 1;
  std::vector<std::string> chunks;
  for (size_t begin = 0;;) {
    const size_t end = std::min(begin + kTranscriptChunk, count);
    chunks.emplace_back(clean.substr(starts[begin], starts[end] - starts[begin]));
    // Must come before the step back: otherwise the last 256 characters would be cut as a chunk
    // again and again.
    if (end == count) break;
    // Each chunk begins 2000 - 256 = 1744 characters after the one before. A text of 2001
    // characters gives 0 to 2000 and 1744 to 2001. The overlap must stay smaller than the chunk,
    // or the loop would not advance.
    begin = end - kTranscriptOverlap;
  }
  return chunks;
}

// The whole output is redacted before it is cut, so that no secret is split across two chunks and stored in
// halves that no rule recognises.
int64_t RepoKB::ArchiveTranscript(const Context& ctx, int64_t task_id, std::string_view task_key) const {
  if (Pool == nullptr) return 0;
  const Result<std::vector<RunRow>> runs =
      Pool->Query<RunRow>(ctx,
                          "SELECT id, attempt, status, claude_output, session_id FROM task_runs "
                          "WHERE task_id = $1 AND claude_output IS NOT NULL ORDER BY id",
                          task_id);
  if (!runs) {
    Log.Error("archive_transcript query failed", {{"err", runs.error()}});
    return 0;
  }
  if (runs->empty()) return 0;

  const auto stored = StoredChunkIDs(ctx, *Pool, RepoID, task_id);
  std::vector<Pending> pending;
  std::vector<int64_t> run_hits(runs->size());
  for (size_t r = 0; r < runs->size(); ++r) {
    const RunRow& run = (*runs)[r];
    CleanText output = RedactForMemory(run.Output);
    run_hits[r] = output.Hits;
    const std::vector<std::string> chunks = ChunkText(output.Text);
    for (size_t j = 0; j < chunks.size(); ++j) {
      // The text is not part of the id, so a position already stored is skipped even if redaction
      // would now give other text. Changing this format would archive old runs a second time.
      std::string chunk_id = crypto::Sha256Hex(fmt::format("{}:{}:{}", task_id, run.ID, j));
      if (stored.contains(chunk_id)) continue;
      json::Object meta{{"chunk_id", std::move(chunk_id)},
                        {"task_id", task_id},
                        {"task_key", task_key},
                        {"attempt", run.Attempt},
                        {"run_id", run.ID},
                        {"run_status", run.Status},
                        {"session_id", run.SessionID},
                        {"chunk_idx", static_cast<int64_t>(j)},
                        {"n_chunks", static_cast<int64_t>(chunks.size())}};
      // The chunk carries 0 hits because the output's hits are kept in run_hits and added once per
      // run below.
      pending.push_back({.Chunk = {chunks[j], 0}, .Meta = std::move(meta), .Run = r});
    }
  }
  // Returns before any event, so a repeated call leaves no trace.
  if (pending.empty()) return 0;

  std::vector<std::string> texts;
  texts.reserve(pending.size());
  for (const Pending& chunk : pending) texts.push_back(chunk.Chunk.Text);
  // Without an embedder there is still one empty vector per text, since the insert loop takes them
  // by the same index as the chunks.
  const std::vector<embed::Vector> vectors =
      Embed ? Embed->EmbedBatch(ctx, texts) : std::vector<embed::Vector>(texts.size());

  int64_t count = 0;
  int64_t hits = 0;
  std::vector<bool> run_stored(runs->size());
  for (size_t i = 0; i < pending.size(); ++i) {
    // Embedded is set even for an empty vector, which keeps InsertMemory from asking a failing
    // service again for each chunk.
    const Result<Inserted> inserted = InsertMemory(ctx, {.TaskID = task_id,
                                                         .Kind = "transcript",
                                                         .Content = std::move(pending[i].Chunk),
                                                         .Metadata = RedactMetadata(pending[i].Meta),
                                                         .Embedding = vectors.at(i),
                                                         .Embedded = true});
    if (!inserted) {
      Log.Error("transcript chunk insert failed", {{"err", inserted.error()}});
      // One failed insert does not stop the others. Its id stays unstored, so a later call tries
      // that chunk again.
      continue;
    }
    if (inserted->ID == 0) continue;
    ++count;
    hits += inserted->Hits;
    run_stored[pending[i].Run] = true;
  }
  for (size_t r = 0; r < runs->size(); ++r) {
    // A run counts once if at least one of its chunks was stored: 3 hits in an output of two
    // chunks add 3, not 6.
    if (run_stored[r]) hits += run_hits[r];
  }
  NoteRedacted(ctx, task_id, "transcript", hits);
  // The number of runs covers all that were read, including those that gave no new chunk.
  events::EmitOn(ctx, Pool, Log, task_id, 0, "transcript_archived",
                 {{"chunks", count}, {"runs", static_cast<int64_t>(runs->size())}});
  return count;
}

}  // namespace qv::memory
