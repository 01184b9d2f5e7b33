/*
 * Passes on the corpus handle; the close hook keeps its own copy, not `wiring`.
 */
#include "app/corpus.h"

#include "knowledge/corpus/jobs.h"

namespace qv::app {

void StartCorpus(Worker& worker, const Wiring& wiring) {
  worker.Deps.Corpus = wiring.Corpus;
  worker.OnClose([corpus = wiring.Corpus] { corpus->Stop(); });
}

}  // namespace qv::app
