#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "platform/logging/logger.h"

namespace qv::runner {

// Appends a text to a task's log as it stands. The caller supplies the line ends.
using LogWriter = std::function<void(std::string_view text)>;

// The text file that collects the progress of all runs of a task, readable by its owner alone. Each write is
// redacted, but a text that is to be cut must be redacted before that. Copies share the file, and one serves
// as a LogWriter. A failure never disturbs the run.
class TaskLog {
 public:
  // Drops what is written.
  TaskLog() = default;
  // Keeps the file open while a copy lives. When it cannot be opened, that is logged once.
  static TaskLog Open(const logging::Logger& log, std::string_view task_key);
  // Opens the file for each write, and logs each that fails.
  static TaskLog PerWrite(const logging::Logger& log, std::string_view task_key);

  void operator()(std::string_view text) const { Write(text); }
  void Write(std::string_view text) const;

  template <class... Args>
  void Print(fmt::format_string<Args...> format, Args&&... args) const {
    Write(fmt::vformat(format, fmt::make_format_args(args...)));
  }

  // `title` between two rules, after an empty line.
  void Banner(std::string_view title) const;

 private:
  explicit TaskLog(LogWriter append) : append_(std::move(append)) {}

  LogWriter append_;
};

// The local time as the banners show it: "2026-03-02T13:00:00.25+01:00".
std::string NowISO(Time now);

}  // namespace qv::runner
