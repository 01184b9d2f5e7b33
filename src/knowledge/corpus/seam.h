#pragma once

#include <memory>

#include "knowledge/corpus/jobs.h"
#include "runner/core/seams.h"

namespace qv::corpus {

// Re-indexes a repository's folder after a successful coding run, while the setting corpus_auto_index holds.
std::shared_ptr<runner::CorpusIndexer> NewCorpusIndexer(std::shared_ptr<Indexer> indexer);

}  // namespace qv::corpus
