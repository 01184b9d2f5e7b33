#pragma once

#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "desktop/supervisor/record.h"

// The supervisor: one thread that takes its commands one at a time and runs each to its end, the boots of
// the services, and what it does when one of them fails. Its timers and ticker run on the context's clock.
namespace qv::supervisor {

// Zero for 0; else the base times 2^(n-1), at most the cap.
Duration BackoffDelay(const SupervisorSettings& settings, uint32_t attempt);

// The worker alone failed while the dashboard runs without it: restarts it after the back-off, or gives up
// on it after the limit.
void RestartPolicy(const Context& ctx, SupervisorRecord& record, const std::string& reason);
// The pair was stopped: boots again after the back-off, or gives up after the limit.
void ScheduleReboot(const Context& ctx, SupervisorRecord& record, const std::string& reason);
// Ends "crashed" with the reason and the ends of the services' logs.
void GiveUpRestarts(SupervisorRecord& record, const std::string& reason);
// A boot phase failed: stops web and worker and schedules a reboot, unless the shell is stopping.
void BootFailed(const Context& ctx, SupervisorRecord& record, const std::string& reason);
void NoteDbUnavailable(const Context& ctx, SupervisorRecord& record, const std::string& reason);
void NoteWorkerUnavailable(SupervisorRecord& record, const std::string& reason);

// One boot of the services, to its end.
void BootSequence(const Context& ctx, SupervisorRecord& record);

// Handles one command to its end.
void HandleCommand(const Context& ctx, SupervisorRecord& record, SupervisorCommand command);

// Takes the commands of the record's queue until it is closed and empty.
void SuperviseServices(const Context& ctx, SupervisorRecord& record);

// Sends Tick every period, the first one period after the start, until the queue is closed or the thread is
// asked to stop.
std::jthread StartTicker(const Context& ctx, Duration period, std::shared_ptr<CommandQueue> queue);

}  // namespace qv::supervisor
