#pragma once

#include "runner/core/seams.h"

namespace qv::app {

// What the higher areas supply to the lower ones.
struct Wiring {
  runner::Capabilities RunnerCaps;
};

Wiring Wire();

}  // namespace qv::app
