/*
 * Builds a new corpus generation from a repository folder and publishes it as a whole. Ingest
 * walks the files in order; a file whose hash matches the base generation is copied by ReuseFile,
 * any other is chunked, embedded and stored by PersistFile in a transaction of its own. Searches
 * keep reading the published generation until PublishGeneration succeeds, so stopping midway
 * leaves them untouched. The digest gathered on the way is compared with a second reading of the
 * disk before publishing, and pruning comes last.
 */
#include "knowledge/corpus/ingest.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/ranges.h>

#include "base/crypto.h"
#include "base/scope_exit.h"
#include "knowledge/corpus/gc.h"
#include "knowledge/corpus/generations.h"
#include "os/fs.h"

namespace qv::corpus {
namespace {

constexpr size_t kEmbedBatch = 64;

// Returns exactly one entry for each chunk, in order. An entry stays empty when there is no valid
// embedder or when a batch comes back short, and PersistFile stores such a chunk without a vector.
std::vector<embed::Vector> EmbedChunks(const Context& ctx, embed::Embedder* embedder,
                                       const embed::Identity& identity, const std::vector<Chunk>& chunks) {
  std::vector<embed::Vector> vectors(chunks.size());
  if (embedder == nullptr || !identity.Valid()) return vectors;
  for (size_t start = 0; start < chunks.size(); start += kEmbedBatch) {
    // For 130 chunks the batches are 0-64, 64-128 and 128-130.
    const size_t end = std::min(start + kEmbedBatch, chunks.size());
    std::vector<std::string> texts;
    for (size_t i = start; i < end; ++i) texts.push_back(chunks[i].Content);
    std::vector<embed::Vector> batch = embedder->EmbedBatch(ctx, texts);
    for (size_t i = start; i < end && i - start < batch.size(); ++i) vectors[i] = std::move(batch[i - start]);
  }
  return vectors;
}

// pgvector's text form, each component in its shortest form.
std::string VectorLiteral(const embed::Vector& vector) {
  return fmt::format("[{}]", fmt::join(vector, ", "));
}

// For failures reported without a generation id or counts; fail_with in Ingest keeps both.
IngestResult Failed(std::string_view kind, std::string_view error) {
  return {.Kind = std::string(kind), .Error = std::string(error)};
}

}  // namespace

Status PersistFile(const Context& ctx, const Source& source, const report::CorpusGeneration& generation,
                   const File& file, std::string_view kind, std::string_view file_sha, std::string_view text,
                   const std::vector<Chunk>& chunks) {
  // A document is keyed by its content's hash, so a text that an earlier generation already stored
  // conflicts and is left as it is.
  constexpr std::string_view kDocument = R"(
      INSERT INTO corpus_documents (repo_id, document_id, source_revision, content)
      VALUES ($1::bigint, $2, $3, $4) ON CONFLICT DO NOTHING)";
  // One statement a table for all the chunks of the file, rather than one a chunk.
  constexpr std::string_view kEvidence = R"(
      INSERT INTO corpus_evidence (repo_id, chunk_id, source_revision, document_id, evidence)
      SELECT $1::bigint, chunk_id, $2, $3, evidence::jsonb FROM unnest($4::text[], $5::text[]) AS c(chunk_id, evidence)
      ON CONFLICT DO NOTHING)";
  // The three arrays run in parallel, one element a chunk. WITH ORDINALITY counts from 1, so idx -
  // 1 gives the chunk its zero-based place.
  constexpr std::string_view kChunks = R"(
      INSERT INTO corpus_generation_chunks (repo_id, kind, path, language, chunk_idx, content, file_sha, embedding,
                                            evidence, generation_id)
      SELECT $1::bigint, $2, $3, $4, c.idx - 1, c.content, $5, c.embedding::vector, c.evidence::jsonb, $6::bigint
      FROM unnest($7::text[], $8::text[], $9::text[]) WITH ORDINALITY AS c(content, embedding, evidence, idx))";

  // Embedding happens before the transaction begins, so no connection or lock is held while the
  // embedder works.
  const std::vector<embed::Vector> vectors = EmbedChunks(ctx, source.Embedder, generation.Identity, chunks);
  std::vector<std::string> ids;
  std::vector<std::string> contents;
  std::vector<std::string> evidence;
  std::vector<std::optional<std::string>> embeddings;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const embed::Vector& vector = vectors[i];
    // Refuses the file before anything is written; the check on the partition would reject such a
    // vector as well. An empty vector is allowed and becomes NULL.
    if (!vector.empty() && static_cast<int64_t>(vector.size()) != generation.Identity.Dimension) {
      return Errorf("embedding dimension differs from generation");
    }
    ids.push_back(chunks[i].Evidence.ChunkID);
    contents.push_back(chunks[i].Content);
    evidence.push_back(json::Encode(chunks[i].Evidence));
    embeddings.push_back(vector.empty() ? std::nullopt : std::optional(VectorLiteral(vector)));
  }
  const std::string document_id = DocumentID(kind, file.Rel);
  const std::string revision = Hash(text);
  db::Tx tx = TRY(source.Pool->Begin(ctx));
  TRY(tx.Exec(ctx, kDocument, source.RepoID, document_id, revision, text));
  // A file without chunks still gets its document and its file row, so a later build can reuse it
  // and it is not counted as pruned.
  if (!chunks.empty()) {
    TRY(tx.Exec(ctx, kEvidence, source.RepoID, revision, document_id, ids, evidence));
    TRY(tx.Exec(ctx, kChunks, source.RepoID, kind, file.Rel, file.Lang, file_sha, generation.ID, contents,
                embeddings, evidence));
  }
  TRY(tx.Exec(
      ctx, "INSERT INTO corpus_generation_files (generation_id, path, file_sha) VALUES ($1::bigint, $2, $3)",
      generation.ID, file.Rel, file_sha));
  return tx.Commit(ctx);
}

IngestResult Ingest(const Context& ctx, const Source& source, std::string_view root,
                    std::string_view given_kind, bool full) {
  // Counts the paths in corpus_search_chunks that have no file row in the new generation: files
  // that were deleted, or that are no longer indexable.
  constexpr std::string_view kPruned = R"(
      SELECT count(*) FROM (SELECT DISTINCT path FROM corpus_search_chunks WHERE repo_id = $1::bigint AND kind = $2) old
      WHERE NOT EXISTS (SELECT 1 FROM corpus_generation_files f WHERE f.generation_id = $3::bigint AND f.path = old.path))";
  const std::string kind = NormKind(given_kind);
  if (root.empty() || !os::IsDir(root)) return Failed(kind, "repo root not available");
  db::Pool& pool = *source.Pool;
  const Result<report::CorpusGeneration> begun =
      BeginGeneration(ctx, pool, source.Embedder, source.RepoID, kind);
  if (!begun) return Failed(kind, "could not create corpus generation; apply migrations first");
  const report::CorpusGeneration& generation = *begun;
  // Changes nothing once the generation is published.
  const ScopeExit fail([&] { FailGeneration(pool, generation.ID); });

  const Result<std::map<std::string, std::string>> reusable = ReusableFiles(ctx, pool, generation);
  if (!reusable) return Failed(kind, "could not read corpus generation");
  const Result<std::vector<File>> files = WalkFiles(root, kind);
  if (!files) return Failed(kind, "could not enumerate corpus files");

  IngestResult result{.GenerationID = generation.ID, .Kind = kind};
  const auto fail_with = [&](std::string_view error) {
    result.Error = error;
    return result;
  };
  RevisionDigest digest;
  std::set<std::string> visited;
  for (const File& file : *files) {
    if (ctx.Done())
      return fail_with("corpus ingestion ran out of time before the whole repository was indexed");
    // Recorded before the content is looked at, so FilesOnDisk also counts files that are then
    // skipped as not indexable.
    visited.insert(file.Rel);
    const Result<std::string> text = os::ReadFile(file.FullPath);
    if (!text) return Failed(kind, "could not read corpus file");
    if (!Indexable(*text)) continue;
    const std::string sha = crypto::Sha256Hex(*text);
    // Added before the choice between reuse and chunking, because the revision covers the whole
    // file set and not just what changed.
    digest.Add(file.Rel, sha);
    // `full` turns reuse off, so each indexable file is chunked and embedded again. Reused files
    // do not count towards FilesIndexed or ChunksWritten.
    if (const auto found = reusable->find(file.Rel);
        !full && found != reusable->end() && found->second == sha) {
      if (!ReuseFile(ctx, pool, generation, file.Rel, sha)) return fail_with("could not reuse corpus file");
      continue;
    }
    std::vector<Chunk> chunks = ChunkFile(file.Rel, kind, file.Lang, *text);
    if (chunks.size() > kMaxFileChunks) {
      source.Log.Warn("corpus file exceeds per-file chunk cap; chunking by bytes only",
                      {{"path", file.Rel}, {"chunks", chunks.size()}, {"cap", kMaxFileChunks}});
      // A single span over the whole text drops the language's own boundaries.
      chunks = ChunkSpans(file.Rel, kind, file.Lang, *text, {{.Start = 0, .End = text->size()}});
    }
    if (const Status stored = PersistFile(ctx, source, generation, file, kind, sha, *text, chunks); !stored) {
      source.Log.Error("corpus file insert failed", {{"path", file.Rel}, {"err", stored.error()}});
      return fail_with("could not persist corpus evidence");
    }
    ++result.FilesIndexed;
    result.ChunksWritten += static_cast<int64_t>(chunks.size());
  }

  const Result<int64_t> pruned = pool.QueryOne<int64_t>(ctx, kPruned, source.RepoID, kind, generation.ID);
  if (!pruned) return fail_with("could not compare corpus generations");
  result.FilesPruned = *pruned;
  const std::string revision = digest.Revision();
  // Files are read one after another, so an edit during the loop could mix two states of the
  // folder. If the disk no longer gives the digest of what was stored, the generation is not
  // published and the guard above marks it failed.
  const Result<std::string> now = SourceRevision(ctx, root, kind);
  if (!now || *now != revision) return fail_with("corpus source changed during ingestion");
  // Also fails when another build has published since this one began; its generation then becomes
  // a candidate for pruning.
  if (!PublishGeneration(ctx, pool, source.RepoID, generation, revision)) {
    return fail_with("could not publish corpus generation");
  }
  // The new corpus is already live here, so a failed clean-up is only logged and the result stays
  // OK.
  const Pruned gc = PruneGenerations(ctx, pool, source.Log, source.RepoID, kind, KeepCount(ctx, pool));
  if (gc.Failure) {
    source.Log.Warn("corpus gc after publish incomplete",
                    {{"repo", source.RepoID}, {"kind", kind}, {"err", *gc.Failure}});
  }
  result.OK = true;
  result.FilesOnDisk = static_cast<int64_t>(visited.size());
  return result;
}

}  // namespace qv::corpus
