#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "knowledge/corpus/chunk.h"
#include "knowledge/corpus/files.h"
#include "knowledge/embed/embed.h"
#include "knowledge/report/report.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// Turns the current files of a repository folder into a new published generation of one kind: unchanged
// files are copied from the published generation, changed ones chunked, embedded and stored, and the folder
// must not change meanwhile.
namespace qv::corpus {

// More chunks than this in one file, and it is cut by size alone.
inline constexpr size_t kMaxFileChunks = 2000;

struct IngestResult {
  int64_t GenerationID = 0;
  bool OK = false;
  std::string Kind;
  std::string Error;  // Says what failed, without the underlying message.
  int64_t FilesIndexed = 0;
  int64_t FilesOnDisk = 0;
  int64_t FilesPruned = 0;
  int64_t ChunksWritten = 0;
};

struct Source {
  db::Pool* Pool = nullptr;
  embed::Embedder* Embedder = nullptr;  // May be null.
  logging::Logger Log;
  int64_t RepoID = 0;
};

// `full` chunks and embeds every file again.
IngestResult Ingest(const Context& ctx, const Source& source, std::string_view root, std::string_view kind,
                    bool full);

// Embeds the chunks of one file before any transaction opens, then stores its document, evidence, chunks
// and file row in one transaction.
Status PersistFile(const Context& ctx, const Source& source, const report::CorpusGeneration& generation,
                   const File& file, std::string_view kind, std::string_view file_sha, std::string_view text,
                   const std::vector<Chunk>& chunks);

}  // namespace qv::corpus
