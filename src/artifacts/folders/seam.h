#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/core/runner.h"

// The runner's artifact seam: harvest after a run, pinned inputs before one. Both use the blob store on
// the current ARTIFACT_DIR. It holds no state, so one value serves every run.
namespace qv::artifacts::folders {

class ArtifactSeam final : public runner::ArtifactHarvester {
 public:
  void HarvestArtifacts(const Context& ctx, const runner::Runner& runner,
                        const runner::ArtifactHarvest& harvest) override;
  Result<std::vector<std::string>> PrepareArtifactInputs(const Context& ctx, const runner::Runner& runner,
                                                         int64_t task_id, std::string_view folder,
                                                         bool restore) override;
};

}  // namespace qv::artifacts::folders
