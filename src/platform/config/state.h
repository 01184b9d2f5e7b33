#pragma once

#include <memory>
#include <mutex>

#include "base/guarded.h"
#include "platform/config/config.h"

namespace qv::config {

// What the process remembers of its configuration. Only for this package and its test fixture.
struct State {
  State() { Record.Store(std::shared_ptr<const Settings>()); }

  Snapshot<Values> FileLayer;
  Snapshot<Values> VaultLayer;
  Snapshot<Settings> Record;  // Null until the first successful Load.
  std::mutex Loading;         // Keeps a slow Load from publishing over a newer one. Readers never take it.
};

State& ProcessState();

}  // namespace qv::config
