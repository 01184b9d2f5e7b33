#pragma once

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::test {

// Cuts a test process off from the machine it runs on. The environment is built from nothing: home, state
// root, temporary and working folder are fresh, there is no proxy and no login, and PATH finds git, node,
// the shells and the plain tools but no agent program. Only PG_BIN_DIR, QUORVANTELISK_TEST_* and the
// settings of the sanitizers and the test framework pass through.
class Isolation {
 public:
  Isolation();

 private:
  TempDir dir_;
  ScopedWorkingDir working_dir_;
};

}  // namespace qv::test
