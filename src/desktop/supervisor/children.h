#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "desktop/process/run.h"
#include "desktop/supervisor/record.h"

// Starting and stopping the supervised children. Called on the supervisor's thread alone, which lives as
// long as the shell, so that each child's parent-death signal holds for the shell's whole life.
namespace qv::supervisor {

// Runs one blocking job of the host, such as a stop or the schema step. An exception that escapes it is
// logged as "[Supervisor] <job> failed: <what>" and its text is returned: a failed job is the supervisor's
// to handle, never the end of the shell. The line holds the stack unless the job of that name threw in its
// last run as well; then it ends in " (again; stack not repeated)".
std::optional<std::string> ContainJob(std::string_view job, const std::function<void()>& work);
// The same guard for a job of another part of the shell: "[<tag>] <job> failed: <what>", under the log target
// of that part's module.
std::optional<std::string> ContainJobOf(std::string_view tag, std::string_view module, std::string_view job,
                                        const std::function<void()>& work);

// Hands the pids of the spawned children to the host's record of them. A record that throws is logged and
// otherwise left to the host: the supervisor does not look at how it went.
void RecordLiveChildren(SupervisorRecord& record);

// Starts the command as the child of that kind, in a process group of its own that SIGTERM reaches when
// the shell ends. Its wait reports ChildExited to the supervisor's queue. Fails with "cannot start the
// <kind>: <reason>" and then changes nothing.
Status StartChild(SupervisorRecord& record, const process::ShellCommand& command, ChildKind kind);

// Asks the child of that kind to end, gives it the kind's grace, then kills its group and waits 5 s more.
// Removes its entry and rewrites the children's list; a kind without an entry is left as it is.
void StopChild(const Context& ctx, SupervisorRecord& record, ChildKind kind);

}  // namespace qv::supervisor
