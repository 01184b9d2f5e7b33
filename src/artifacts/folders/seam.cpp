/*
 * Hands the runner's pool, log and the current blob store on to the functions that harvest,
 * restore and prepare artifacts.
 */
#include "artifacts/folders/seam.h"

#include "artifacts/folders/harvest.h"
#include "artifacts/folders/inputs.h"
#include "artifacts/store/blob_store.h"

namespace qv::artifacts::folders {

void ArtifactSeam::HarvestArtifacts(const Context& ctx, const runner::Runner& runner,
                                    const runner::ArtifactHarvest& harvest) {
  Harvest(ctx, runner.Pool, runner.Log, harvest);
}

Result<std::vector<std::string>> ArtifactSeam::PrepareArtifactInputs(const Context& ctx,
                                                                     const runner::Runner& runner,
                                                                     int64_t task_id, std::string_view folder,
                                                                     bool restore) {
  store::FSBlobStore blobs = store::FSBlobStore::Current();
  // The count is dropped, so the result depends on the pins alone. Both calls use the same store
  // value and thus the same blobs.
  if (restore) RestoreArtifactHeads(ctx, runner.Pool, blobs, task_id, folder);
  return ResolveArtifactInputs(ctx, runner.Pool, blobs, task_id, folder);
}

}  // namespace qv::artifacts::folders
