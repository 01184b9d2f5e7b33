/*
 * Reduces port numbers to the distinct valid ones, ascending; the sort comes first because unique
 * drops only neighbouring repeats: {443, 0, 80, 443} gives {80, 443}.
 */
#include "os/port_guard.h"

#include <algorithm>
#include <iterator>

namespace qv::os {

std::vector<int> GuardablePorts(const std::vector<int>& ports) {
  std::vector<int> kept;
  std::ranges::copy_if(ports, std::back_inserter(kept), [](int port) { return port >= 1 && port <= 65535; });
  std::ranges::sort(kept);
  const auto repeats = std::ranges::unique(kept);
  kept.erase(repeats.begin(), repeats.end());
  return kept;
}

}  // namespace qv::os
