#pragma once

#include <vector>

#include "base/context.h"
#include "desktop/process/identity.h"
#include "desktop/startup/context.h"

// A worker of an earlier run that still holds the worker's port: one started elevated, one the dashboard
// started in a handover, or one a previous shell left behind. Ours must own the port, with normal rights.
namespace qv::host {

// The processes that listen on the worker's port, and the worker of the shell's user that listens there
// unseen: a worker hides its descriptors from the other processes of its user, so that its socket is found
// by no look at the processes. It is taken for the holder of a socket of the shell's user on the port that no
// process is seen to hold: the worker that the children record names, while it runs as recorded and hides its
// descriptors, or else, where the port answers as a worker, the user's one worker that hides them, or the one
// of those that runs this installation's worker program.
// Another user's process or one of another program is never taken for it.
std::vector<process::ProcessInfo> WorkerPortListeners(const Context& ctx, const startup::ShellContext& shell);

// Asks the worker on the port to leave, stops what remains of ours, and removes the handover marker.
// Another user's worker is never stopped, and one of another user than the administrator is not asked, so
// that it never sees the token.
void ReleaseDashboardWorker(const Context& ctx, const startup::ShellContext& shell);

// Whether a worker holds the worker's port: a program of the worker's name, or one that answers the worker's
// health route as the worker does, naming itself; never while a program of another user than the
// administrator listens there.
bool EarlierWorkerHolds(const Context& ctx, const startup::ShellContext& shell);

// When a worker holds the port, releases it and waits up to 35 s for the port to stop answering.
void FreeWorkerPort(const Context& ctx, const startup::ShellContext& shell);

}  // namespace qv::host
