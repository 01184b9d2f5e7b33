#include "app/git.h"

#include <memory>

#include "gitops/lock.h"

namespace qv::app {

const gitops::Ops& NewGitOps(Worker& worker) {
  return worker.Own(std::make_unique<gitops::Ops>(
      gitops::FromConfig(*worker.Settings, worker.Log, gitops::GitAdvisoryLock(*worker.Pool, worker.Log))));
}

}  // namespace qv::app
