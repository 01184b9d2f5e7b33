#pragma once

#include "app/wiring.h"
#include "app/worker.h"

namespace qv::app {

// Gives the routes the corpus ingestions and an embedding client; the ingestions end when the worker closes.
void StartCorpus(Worker& worker, const Wiring& wiring);

}  // namespace qv::app
