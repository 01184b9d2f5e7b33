#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/collections.h"
#include "base/guarded.h"
#include "base/sync.h"

namespace qv::vault {

class Service;

struct HiddenEntry {
  std::string Name;
  std::string Value;
};

// What the process remembers of the vault. Only for this package and its test fixtures.
struct State {
  Snapshot<Service> ActiveService{std::shared_ptr<const Service>()};  // Null before the first Init.
  Guarded<StringMap<HiddenEntry>> Hidden;                             // By reference.
  Guarded<StringSet> HiddenValues;                                    // Also those since replaced or deleted.
  Guarded<StringSet> WarnedPaths;
  // What the tiers held when the settings layer was last read from them; empty when that is unknown.
  Guarded<std::string> LayerStamp;

  // These keep a slow build, or a slow refresh of the settings layer, from publishing over a newer one.
  std::mutex Building;
  Mutex Refreshing;
};

State& ProcessState();

}  // namespace qv::vault
