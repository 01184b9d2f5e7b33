/*
 * Passes log records to the one sink of the process and provides a sink that writes them to a
 * file. Log copies the shared pointer to the sink and calls it outside the lock, so records from
 * several threads can reach a sink at once and the sink has to do its own locking. The file sink
 * does so with one mutex around output, rotation and append.
 */
#include "desktop/frame/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/path.h"
#include "base/time.h"
#include "os/fs.h"

namespace qv::frame {
namespace {

constexpr int64_t kFileLimit = 40'000;
// The files kept before the current one, "desktop.log.1" the newest: enough for the starts of a while.
constexpr int kEarlierFiles = 9;

Guarded<std::shared_ptr<const LogSink>>& CurrentSink() {
  static Guarded<std::shared_ptr<const LogSink>> sink;
  return sink;
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
  }
  return "INFO";
}

}  // namespace

std::string Target(std::string_view module) { return fmt::format("{}::{}", kTarget, module); }

void SetLogSink(LogSink sink) {
  // An empty function is stored as a null pointer, which is what Log tests before it builds a
  // record.
  auto shared = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  *CurrentSink().Lock() = std::move(shared);
}

void Log(LogLevel level, std::string_view target, std::string_view message) {
  // The copy keeps the sink alive for this call even if SetLogSink replaces it meanwhile.
  const std::shared_ptr<const LogSink> sink = *CurrentSink().Lock();
  if (!sink) return;
  (*sink)(LogRecord{.Level = level, .Target = std::string(target), .Message = std::string(message)});
}

std::string FormatLogLine(const LogRecord& record, Time time) {
  return fmt::format("{}[{}][{}] {}", FormatTime(time, "[%Y-%m-%d][%H:%M:%S]", LocalOffset(time)),
                     LevelName(record.Level), record.Target, record.Message);
}

LogSink FileLogSink(std::string folder) {
  // Held by shared pointer because a LogSink can be copied: all copies then use the same mutex.
  struct File {
    std::string Path;
    std::mutex Mutex;
  };
  auto file = std::make_shared<File>();
  file->Path = path::Join(folder, "desktop.log");
  os::MkdirAll(folder).Ignore();
  return [file](const LogRecord& record) {
    std::string line = FormatLogLine(record, Clock::System().Now());
    line += '\n';
    const std::scoped_lock lock(file->Mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    const auto info = os::Stat(file->Path);
    // The line about to be added counts: with 39,500 bytes in the file, a line of 500 still fits
    // and one of 501 rotates first. Without a current file there is nothing to rotate.
    if (info && info->Size + static_cast<int64_t>(line.size()) > kFileLimit) {
      // The oldest file goes; each other moves one number up, the current one to ".1".
      for (int n = kEarlierFiles - 1; n >= 1; --n) {
        // Runs from 8 down to 1, so each target name has been vacated before a file moves to it;
        // counting up would put ".1" over ".2" and lose it.
        os::Rename(fmt::format("{}.{}", file->Path, n), fmt::format("{}.{}", file->Path, n + 1)).Ignore();
      }
      os::Rename(file->Path, file->Path + ".1").Ignore();
    }
    os::AppendFile(file->Path, line, os::kPrivateFile).Ignore();
  };
}

}  // namespace qv::frame
