#include "support/raced_names.h"

#include <stdexcept>

namespace qv::test {

// Windows has no way for a process to hold another's calls as seccomp does.
void RaceNameChanges(const std::function<void()>& /*body*/, const RaceAt& /*race*/) {
  throw std::runtime_error(
      "a race with the calls that change a name is staged with seccomp, which Windows lacks");
}

}  // namespace qv::test
