#pragma once

#include "base/context.h"
#include "desktop/startup/context.h"

// A worker of an earlier run that still holds the worker's port: one started elevated, one the dashboard
// started in a handover, or one a previous shell left behind. Ours must own the port, with normal rights.
namespace qv::host {

// Asks the worker on the port to leave, stops what remains of ours, and removes the handover marker.
// Another user's worker is never stopped.
void ReleaseDashboardWorker(const Context& ctx, const startup::ShellContext& shell);

// Whether a worker holds the worker's port: a program of the worker's name, or one that answers the worker's
// health route as the worker does, naming itself.
bool EarlierWorkerHolds(const Context& ctx, const startup::ShellContext& shell);

// When a worker holds the port, releases it and waits up to 35 s for the port to stop answering.
void FreeWorkerPort(const Context& ctx, const startup::ShellContext& shell);

}  // namespace qv::host
