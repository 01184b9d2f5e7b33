/*
 * Looks after RESULT.md by comparing the file's present state with the one seen at construction.
 */
#include "runner/light/result_file.h"

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"

namespace qv::runner::light {
namespace {

// Compares identity, size and time, never the content.
bool Unchanged(const os::FileInfo& before, const os::FileInfo& now) {
  return before.IsSameFile(now) && before.Size == now.Size && before.ModTime == now.ModTime;
}

}  // namespace

// earlier_ is read through path_, so path_ must stay declared before it.
ResultFile::ResultFile(const Task& task)
    : task_(task), path_(path::Join(task.ResultDir, "RESULT.md")), earlier_(os::Stat(path_).Optional()) {}

void ResultFile::Write(std::string_view text) const {
  if (const Status written = atomicfile::WriteMode(path_, Or(text, "(no output)"), os::kPublicFile);
      !written) {
    task_.Worker.Log.Error("could not write RESULT.md",
                           {{"task", task_.Row.TaskKey}, {"err", written.error()}});
  }
}

bool ResultFile::Stale() const {
  const Result<os::FileInfo> now = os::Stat(path_);
  // False if the file was missing then or is missing now.
  return now && earlier_ && Unchanged(*earlier_, *now);
}

void ResultFile::WriteUnlessFresh(std::string_view text) const {
  // A file left by an earlier run is overwritten; one that the agent has just written stays.
  if (!os::Exists(path_) || Stale()) Write(text);
}

void ResultFile::WriteIfAbsent(std::string_view text) const {
  if (!os::Exists(path_)) Write(text);
}

}  // namespace qv::runner::light
