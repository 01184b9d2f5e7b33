#pragma once

#include <cstdint>
#include <span>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"

// Changes of many memories at once, or on the operator's word: merging, invalidating, archiving what proved
// useless, and the periodic sweep that archives and then lints.
namespace qv::upkeep {

inline constexpr ErrorKind kErrNotAllActive{"every id must be an active memory of this repository"};

// Folds the listed active memories of one kind into the most helpful, then most recalled, then oldest of
// them, which gains their counters; the others are archived and superseded by it. All or nothing. Answers
// the kept memory's id.
Result<int64_t> MergeMemories(const Context& ctx, db::Pool& pool, int64_t repo_id,
                              std::span<const int64_t> ids);

// Whether the memory of the repository was live and is now invalidated.
Result<bool> InvalidateRepoMemory(const Context& ctx, db::Execer& db, int64_t repo_id, int64_t memory_id);

// Archives, across every repository, the memories older than memory_archive_days that never helped and were
// never recalled or thrice not helpful. Answers how many; 0 when the setting is off or the update fails.
int64_t ArchiveStaleMemories(const Context& ctx, db::Pool& pool);

// The maintenance job: archives, then lints every repository. Answers the count archived.
int64_t MemorySweep(const Context& ctx, db::Pool& pool);

}  // namespace qv::upkeep
