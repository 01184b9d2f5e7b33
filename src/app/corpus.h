#pragma once

#include "app/wiring.h"
#include "app/worker.h"

namespace qv::app {

// Gives the routes the corpus ingestions, which end when the worker closes.
void StartCorpus(Worker& worker, const Wiring& wiring);

}  // namespace qv::app
