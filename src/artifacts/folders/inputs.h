#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/store/blob_store.h"
#include "base/context.h"
#include "base/result.h"
#include "os/file_info.h"
#include "platform/db/db.h"

// What a task builds on: the artifacts its `input_artifacts` pins, copied read-only into the "inputs" folder
// of its result folder, and on a continuation its own earlier artifacts.
namespace qv::artifacts::folders {

// Rebuilds <folder>/inputs from the pins' current bytes and returns the copies' paths in pin order. A task
// without pins keeps the folder as it is. A pin of no live artifact fails before anything is touched.
Result<std::vector<std::string>> ResolveArtifactInputs(const Context& ctx, db::Pool& pool,
                                                       store::BlobStore& store, int64_t task_id,
                                                       std::string_view folder);

// Puts back each of the task's artifacts whose path in the folder is free, and counts them. Nothing is
// replaced, and a link on the way counts as taken. The final message, the harness's files and whatever lay
// under "inputs" stay out.
int64_t RestoreArtifactHeads(const Context& ctx, db::Pool& pool, store::BlobStore& store, int64_t task_id,
                             std::string_view folder);

// Writes the blob to a new file at `target`, creating its folder, and gives it `mode`.
Status CopyBlob(store::BlobStore& store, std::string_view hash, std::string_view target, os::Mode mode);

}  // namespace qv::artifacts::folders
