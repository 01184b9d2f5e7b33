#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "knowledge/embed/embed.h"
#include "knowledge/report/report.h"
#include "platform/db/db.h"

// A repository's corpus of one kind is built in generations, each in a partition of its own, and searches
// read the one generation that a publication row names. Publishing is one pointer switch in one transaction;
// the clean-up drops what is no longer published.
namespace qv::corpus {

inline constexpr ErrorKind kErrSuperseded{"corpus publication superseded"};
inline constexpr ErrorKind kErrNotBuilding{"generation is not building"};

// Creates a generation in state 'building' with its partition, and records as its base the generation
// published now. Nothing remains when it fails.
Result<report::CorpusGeneration> BeginGeneration(const Context& ctx, db::Pool& pool,
                                                 const embed::Embedder* embedder, int64_t repo_id,
                                                 std::string_view kind);

// The files of the base generation whose chunks can be copied: those of a complete base built under the same
// policy and embedding identity, and, when that identity has vectors, only files whose chunks all have one.
Result<std::map<std::string, std::string>> ReusableFiles(const Context& ctx, db::Pool& pool,
                                                         const report::CorpusGeneration& generation);

// Copies the chunks of one unchanged file from the base generation, and returns how many.
Result<int64_t> ReuseFile(const Context& ctx, db::Pool& pool, const report::CorpusGeneration& generation,
                          std::string_view path, std::string_view file_sha);

// Completes the generation and publishes it, unless another was published since it began
// (kErrSuperseded) or it no longer builds (kErrNotBuilding).
Status PublishGeneration(const Context& ctx, db::Pool& pool, int64_t repo_id,
                         const report::CorpusGeneration& generation, std::string_view revision);

// Marks a generation that still builds as failed, on a context of its own; a failure is left to the clean-up.
void FailGeneration(db::Pool& pool, int64_t generation_id);

// Fills the report's published generations, latest attempts, freshness and coverage. `kind` empty means
// both; `root` empty leaves freshness unknown. `tx` is a repeatable-read snapshot.
Status RetrievalState(const Context& ctx, db::Execer& tx, int64_t repo_id, std::string_view kind,
                      std::string_view root, report::Retrieval& retrieval);

// "empty", "none", "complete" or "partial".
std::string Coverage(int64_t chunks, int64_t embedded);

}  // namespace qv::corpus
