#include "app/corpus.h"

#include "knowledge/corpus/jobs.h"
#include "knowledge/embed/embed.h"

namespace qv::app {

void StartCorpus(Worker& worker, const Wiring& wiring) {
  if (!worker.Deps.Embedder)
    worker.Deps.Embedder = embed::New(worker.Settings->EmbeddingSidecarURL, worker.Log);
  worker.Deps.Corpus = wiring.Corpus;
  worker.OnClose([corpus = wiring.Corpus] { corpus->Stop(); });
}

}  // namespace qv::app
