#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "desktop/process/run.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/status.h"

// The shell's side of the supervised children: their commands, their polite stops and the worker's
// handover to the dashboard.
namespace qv::host {

// The command of that child, or nothing when the supervisor does not run it: the database server only when
// the plan says the supervisor starts the private cluster. Building the worker's removes the handover
// marker first, so that a marker left from an earlier handover cannot make this worker's exit one.
std::optional<process::ShellCommand> ChildCommand(const startup::ShellContext& shell,
                                                  supervisor::ChildKind kind);

// Why the worker or the dashboard cannot have its port: another program listens there, named where it can
// be told, with the setting that moves the port; for the private cluster's server that the supervisor
// starts, HeldClusterPort's. Nothing for a free port, and for a database that the supervisor does not start.
std::optional<std::string> HeldPort(const Context& ctx, const startup::ShellContext& shell,
                                    supervisor::ChildKind kind);

// The private database through pg_ctl, or by a signal to its server while that is still starting; any other
// child by asking its process tree to end, which leaves it
// the supervisor's grace for an orderly shutdown.
void StopProcess(const Context& ctx, const startup::ShellContext& shell, supervisor::ChildKind kind,
                 uint32_t pid);

// A child the supervisor does not run: the dashboard's worker after a handover is released, and a private
// database that an earlier shell started is stopped. Anything else is left alone.
void StopForeign(const Context& ctx, startup::ShellContext& shell, supervisor::ChildKind kind);

// Whether the dashboard has asked to run the worker itself.
bool HandoverRequested(const startup::ShellContext& shell);

}  // namespace qv::host
