#include "app/wiring.h"

#include <memory>

#include "artifacts/folders/seam.h"
#include "artifacts/imagewatch/image_watch.h"
#include "gates/budget/budget.h"
#include "gates/patches/patches.h"
#include "gates/preflight/preflight.h"
#include "knowledge/corpus/jobs.h"
#include "knowledge/corpus/seam.h"
#include "knowledge/seams/seams.h"
#include "runner/core/runner.h"
#include "vault/grants.h"
#include "workflows/engine/seam.h"

namespace qv::app {
namespace {

class VaultTaskEnv final : public runner::TaskEnv {
 public:
  StringMap<std::string> SecretEnv(const Context& ctx, const runner::Runner& runner, int64_t task_id,
                                   int64_t repo_id) override {
    return vault::TaskSecretEnv(ctx, &runner.Pool, runner.Log, task_id, repo_id);
  }
};

}  // namespace

Wiring Wire() {
  Wiring wiring;
  wiring.RunnerCaps.KelmLanes = true;
  wiring.RunnerCaps.SeamSet.Env = std::make_shared<VaultTaskEnv>();
  wiring.RunnerCaps.SeamSet.Context = std::make_shared<seams::MemoryContext>();
  wiring.RunnerCaps.SeamSet.Memory = std::make_shared<seams::MemoryRecaller>();
  wiring.RunnerCaps.SeamSet.Archive = std::make_shared<seams::TranscriptArchive>();
  wiring.Corpus = std::make_shared<corpus::Indexer>(logging::Default());
  wiring.RunnerCaps.SeamSet.Corpus = corpus::NewCorpusIndexer(wiring.Corpus);
  wiring.RunnerCaps.SeamSet.Artifacts = std::make_shared<artifacts::folders::ArtifactSeam>();
  wiring.RunnerCaps.Watch = std::make_shared<imagewatch::ImageWatch>();
  wiring.RunnerCaps.SeamSet.Workflow = std::make_shared<workflows::WorkflowSeam>();
  wiring.RunnerCaps.SeamSet.Preflight = std::make_shared<preflight::Preflighter>();
  wiring.RunnerCaps.SeamSet.Budget = std::make_shared<budget::Budget>();
  wiring.RunnerCaps.SeamSet.Patches = std::make_shared<patches::Patches>();
  return wiring;
}

}  // namespace qv::app
