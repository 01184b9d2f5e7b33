#pragma once

#include <string_view>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::test {

// Names the folder in which the scripts keep what they build once, and the worker's installs of the agent
// programs for the tests.
inline constexpr std::string_view kBuildCacheVariable = "QUORVANTELISK_TEST_CACHE_DIR";

// Names the folder, shared by every test program on the machine, in which FreePort claims the ports it hands
// out.
inline constexpr std::string_view kPortClaimsVariable = "QUORVANTELISK_TEST_PORT_CLAIMS";

// Cuts a test process off from the machine it runs on. The environment is built from nothing: home, state
// root, temporary and working folder are fresh, there is no proxy and no login, and PATH finds git, node,
// the shells and the plain tools but no agent program. Only PG_BIN_DIR, QUORVANTELISK_TEST_*, the
// certificates that Node.js adds for the package registry, and the settings of the sanitizers and the test
// framework pass through, and kBuildCacheVariable and kPortClaimsVariable are set. Killed, the process still
// leaves nothing behind: not its folder, not what it started, not its claims (support/leftovers.h).
class Isolation {
 public:
  Isolation();

 private:
  TempDir dir_;
  ScopedWorkingDir working_dir_;
};

}  // namespace qv::test
