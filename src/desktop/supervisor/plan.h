#pragma once

#include <cstdint>
#include <string>
#include <variant>

// What the shell does about its private database cluster at a boot.
namespace qv::supervisor {

// No private cluster: the database is the one named by DATABASE_URL.
struct NoCluster {
  bool operator==(const NoCluster&) const = default;
};

// The data folder's server already runs. `Owned`: an earlier run of this shell started it.
struct AlreadyRunning {
  uint32_t Pid = 0;
  bool Owned = false;
  bool operator==(const AlreadyRunning&) const = default;
};

// The supervisor starts the server. `Fresh`: this boot created the cluster.
struct StartCluster {
  bool Fresh = false;
  bool operator==(const StartCluster&) const = default;
};

// No usable PostgreSQL, or the cluster could not be made; the shell runs without its database.
struct Unavailable {
  std::string Reason;
  bool operator==(const Unavailable&) const = default;
};

using DbPlan = std::variant<NoCluster, AlreadyRunning, StartCluster, Unavailable>;

}  // namespace qv::supervisor

namespace qv::supervisor {

// The database step's answer to a boot: go on, stop the services with a message, or the step itself failed.
struct Proceed {
  bool operator==(const Proceed&) const = default;
};
struct Refuse {
  std::string Message;
  bool operator==(const Refuse&) const = default;
};
struct StepFailed {
  std::string Error;
  bool operator==(const StepFailed&) const = default;
};

using DbStepOutcome = std::variant<Proceed, Refuse, StepFailed>;

}  // namespace qv::supervisor
