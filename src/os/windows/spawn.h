#pragma once

#include "base/result.h"
#include "os/handle.h"
#include "os/process.h"
#include "os/windows/win32.h"

namespace qv::os {

// What a forced end leaves as the exit code, as taskkill does.
inline constexpr UINT kKilledExitCode = 1;

// The handles that become a child's standard streams; an empty one is the null device.
struct StandardStreams {
  const Handle& In;
  const Handle& Out;
  const Handle& Err;
};

struct Spawned {
  Pid ID = 0;
  Handle Process;
  Handle MainThread;
};

// Makes the job end every process in it when its last handle is closed. With `allow_breakaway`, a process
// that it holds may start one outside it, with CREATE_BREAKAWAY_FROM_JOB.
Status SetKillOnClose(const Handle& job, bool allow_breakaway = false);

// Starts the command without a console window, with the further creation `flags`. It inherits these three
// handles and no other.
Result<Spawned> Spawn(const Command& command, StandardStreams streams, DWORD flags);

}  // namespace qv::os
