#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"

// The shell's own log: records with a level, a target and a message, passed to one sink for the process.
// Records below information level are never made.
namespace qv::frame {

enum class LogLevel { kError, kWarn, kInfo };

struct LogRecord {
  LogLevel Level = LogLevel::kInfo;
  std::string Target;
  std::string Message;
};

using LogSink = std::function<void(const LogRecord& record)>;

// The library's own target, and that of one of its modules ("quorvantelisk_desktop_lib::paths").
inline constexpr std::string_view kTarget = "quorvantelisk_desktop_lib";
// The target of the warnings and errors that GLib and the libraries on it report.
inline constexpr std::string_view kGlibTarget = "glib";
std::string Target(std::string_view module);

// Replaces the sink; before one is set, records are dropped. Safe on any thread.
void SetLogSink(LogSink sink);

void Log(LogLevel level, std::string_view target, std::string_view message);
inline void Info(std::string_view target, std::string_view message) { Log(LogLevel::kInfo, target, message); }
inline void Warn(std::string_view target, std::string_view message) { Log(LogLevel::kWarn, target, message); }
inline void Error(std::string_view target, std::string_view message) {
  Log(LogLevel::kError, target, message);
}

// "[2026-12-29][09:05:00][INFO][quorvantelisk_desktop_lib] message", at the local time of `time`.
std::string FormatLogLine(const LogRecord& record, Time time);

// The file log: each line to standard output and appended to `<folder>/desktop.log`, which becomes
// `desktop.log.1` once it passes 40,000 bytes, the earlier ones moving up to `desktop.log.9` and the oldest
// going. The folder is made when missing.
LogSink FileLogSink(std::string folder);

}  // namespace qv::frame
