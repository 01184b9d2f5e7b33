/*
 * Appends redacted text to a task's log file, through a file kept open or one opened for each
 * write. Both factories wrap their way of appending in a function that Write calls after
 * redaction; a default TaskLog has none, so its text is dropped.
 */
#include "runner/core/task_log.h"

#include <memory>

#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "runner/core/paths.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

Result<os::File> OpenToAppend(std::string_view file) {
  TRY(os::MkdirAll(path::Dir(file)));
  return os::File::Append(file, os::kPrivateFile);
}

Status AppendOnce(std::string_view file, std::string_view text) {
  os::File opened = TRY(OpenToAppend(file));
  TRY(opened.Write(text));
  // Closed explicitly, so that an error that shows only on closing is reported too.
  return opened.Close();
}

}  // namespace

TaskLog TaskLog::Open(const logging::Logger& log, std::string_view task_key) {
  const std::string path = TaskLogPath(task_key);
  Result<os::File> opened = OpenToAppend(path);
  if (!opened) {
    log.Warn("could not open task log", {{"task", task_key}, {"path", path}, {"err", opened.error()}});
    return {};
  }
  // std::function needs a copyable target, so the file is held by a shared pointer and closes with
  // the last copy.
  return TaskLog([file = std::make_shared<os::File>(std::move(*opened))](std::string_view text) {
    file->Write(text).Ignore();
  });
}

TaskLog TaskLog::PerWrite(const logging::Logger& log, std::string_view task_key) {
  return TaskLog([log = log.With({{"task", task_key}}), path = TaskLogPath(task_key)](std::string_view text) {
    if (const Status written = AppendOnce(path, text); !written) {
      log.Error("could not write task log", {{"err", written.error()}});
    }
  });
}

void TaskLog::Write(std::string_view text) const {
  if (append_) append_(vault::Redact(text).Text);
}

void TaskLog::Banner(std::string_view title) const {
  Print("\n{0}\n{1}\n{0}\n", std::string(60, '='), title);
}

std::string NowISO(Time now) {
  // Rounds down to microseconds: 250 ms and 999 ns print as ".25".
  const std::string text =
      FormatRFC3339Nano(std::chrono::floor<std::chrono::microseconds>(now), LocalOffset(now));
  // An offset of zero is formatted as "Z", and the banners want it in numbers.
  return ReplaceAll(text, "Z", "+00:00");
}

}  // namespace qv::runner
