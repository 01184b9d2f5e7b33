#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "desktop/frame/app.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/status.h"

// What the user sees of the supervisor's status: the window's event, the tray's tooltip, a notification for
// each newly degraded service, and the ends of the services' logs for a failure.
namespace qv::host {

// "Quorvantelisk", or "Quorvantelisk — <notes joined by ' · '>", at most 120 characters.
std::string TooltipText(const std::vector<std::string>& degraded);

void PublishStatus(frame::App& app, startup::ShellContext& shell, const supervisor::ShellStatus& status);

// The sizes of the tail's log files at one moment, by path; a file that is not there counts as empty.
using LogSizes = std::map<std::string, int64_t>;

// The sizes now, taken when the shell starts, so that a failure's tail shows only what that start wrote.
LogSizes MarkLogTailStart(const startup::ShellContext& shell);

// The last 50 non-blank lines of worker.log, web.log and the private cluster's logs, each "[<file>] <line>",
// with URL passwords masked and cut to 400 characters. Reads at most the last 64 KiB of each file, and only
// what was written after `since` (a file that has since shrunk was begun anew). The logs of the service that
// `failed` come first and keep their lines; the others fill what room is left.
std::vector<std::string> CollectLogTail(const startup::ShellContext& shell,
                                        std::optional<supervisor::ChildKind> failed = std::nullopt,
                                        const LogSizes& since = {});

}  // namespace qv::host
