#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// Drops the corpus generations that are no longer needed, partition and rows: failed ones, builds abandoned
// for two hours, and complete ones that are not published beyond the newest `keep`.
namespace qv::corpus {

// The setting corpus_generation_keep, 1 when absent, and never below 0.
int64_t KeepCount(const Context& ctx, db::Pool& pool);

// Prunes every repository and kind; returns how many generations were dropped. Failures are logged.
int64_t GenerationGC(const Context& ctx, db::Pool& pool);

struct Pruned {
  int64_t Dropped = 0;
  std::optional<Error> Failure;  // The first, after every candidate was tried.
};

// Prunes one repository and kind under the repository's lock.
Pruned PruneGenerations(const Context& ctx, db::Pool& pool, const logging::Logger& log, int64_t repo_id,
                        std::string_view kind, int64_t keep);

// Detaches and drops one generation's partition, then deletes its row unless it is published. A drop that
// stopped half-way is finished. `conn` is outside any transaction.
Status DropGeneration(const Context& ctx, db::Conn& conn, int64_t generation_id);

}  // namespace qv::corpus
