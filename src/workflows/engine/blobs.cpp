/*
 * Turns a file store under a root directory into a blob reader that opens by hash and passes on
 * the size limit.
 */
#include "workflows/engine/blobs.h"

#include "artifacts/store/blob_store.h"

namespace qv::workflows {

BlobReader FileBlobs(std::string root) {
  return [store = artifacts::store::FSBlobStore(std::move(root))](
             std::string_view hash, size_t limit) mutable -> Result<std::string> {
    std::unique_ptr<artifacts::store::BlobReader> reader = TRY(store.Open(hash));
    return reader->ReadAll(limit);
  };
}

}  // namespace qv::workflows
