#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "dictation/log.h"

namespace qv::dictation::engine {

// One line of the engine's log: "2026-01-31T09:05:07Z INFO message", in UTC to the second.
std::string LogLine(Time now, logging::Level level, std::string_view message);

// Writes the records of this system's own modules at INFO and above to standard error, a whole line at a
// time.
LogSink StderrLog();

// The whole of quorvantelisk-stt: the arguments after the program's name in, the exit code out. Serves
// until the process is asked to stop.
int RunEngine(const std::vector<std::string>& args);

}  // namespace qv::dictation::engine
