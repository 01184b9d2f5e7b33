/*
 * Adapts the shared Indexer to the runner's CorpusIndexer interface, so that a runner's call
 * starts an automatic index of one repository unless a setting turns it off.
 */
#include "knowledge/corpus/seam.h"

#include <utility>

#include "platform/config/config.h"
#include "platform/settings/store.h"
#include "runner/core/runner.h"

namespace qv::corpus {
namespace {

class AutoIndexer final : public runner::CorpusIndexer {
 public:
  explicit AutoIndexer(std::shared_ptr<Indexer> indexer) : indexer_(std::move(indexer)) {}

  void CorpusIndex(const Context& ctx, const runner::Runner& runner, int64_t repo_id) override {
    // Read on every call, so a changed setting applies from the next run.
    if (!settings::GetBool(ctx, &runner.Pool, "corpus_auto_index", true)) return;
    // A new embedder for each call takes the service address from the configuration of that
    // moment.
    indexer_->AutoIndex(ctx, runner.Pool, embed::New(config::Current()->EmbeddingSidecarURL, runner.Log),
                        repo_id);
  }

 private:
  const std::shared_ptr<Indexer> indexer_;
};

}  // namespace

std::shared_ptr<runner::CorpusIndexer> NewCorpusIndexer(std::shared_ptr<Indexer> indexer) {
  return std::make_shared<AutoIndexer>(std::move(indexer));
}

}  // namespace qv::corpus
