#pragma once

#include <memory>

#include "runner/core/seams.h"

namespace qv::corpus {
class Indexer;
}

namespace qv::app {

// What the higher areas supply to the lower ones.
struct Wiring {
  runner::Capabilities RunnerCaps;
  std::shared_ptr<corpus::Indexer> Corpus;  // Shared by the corpus routes and the re-index after a run.
};

Wiring Wire();

}  // namespace qv::app
