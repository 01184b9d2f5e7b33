#pragma once

#include <cstdint>
#include <string_view>

#include "artifacts/store/blob_store.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// Removing the blobs that no live artifact uses any more.
namespace qv::artifacts::store {

// Removes the blob unless a live artifact uses it, under the lock that writers of the blob take.
Status DeleteUnsharedBlob(const Context& ctx, db::Pool& pool, BlobStore& store, std::string_view hash);

// Deals with the blobs of up to 500 artifacts whose tasks were deleted, oldest first, and counts the rows it
// marked purged. A file store is then swept of blobs that no live row names; other files in it stay.
int64_t PurgeArtifacts(const Context& ctx, db::Pool& pool, BlobStore& store, const logging::Logger& log);

// The sweep alone, over the files below `root`.
void SweepOrphanBlobs(const Context& ctx, db::Pool& pool, std::string_view root, const logging::Logger& log);

}  // namespace qv::artifacts::store
