#pragma once

#include <optional>

#include <sys/types.h>

#include "base/result.h"
#include "os/handle.h"
#include "os/process.h"

namespace qv::os {

// The descriptors that become a child's standard streams; -1 is the null device.
struct StandardStreams {
  int In = -1;
  int Out = -1;
  int Err = -1;
};

struct Spawned {
  pid_t ID = 0;
  // Readable once the process has exited.
  Handle Exit;
  // The program's own id. Where it runs under a guard, ID is the guard's, which passes its exit status on.
  pid_t Program = 0;
};

// Starts the command as the leader of a new session. The caller reaps it, or has ReapLater do so.
Result<Spawned> Spawn(const Command& command, StandardStreams streams);

// Reaps the child in the background whenever it ends.
void ReapLater(Spawned child);

}  // namespace qv::os
