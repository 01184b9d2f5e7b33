#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backends/vendors/transcript.h"
#include "base/clock.h"
#include "base/collections.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "os/file.h"

// What the readers of the agent programs' session logs share: the row that every listing returns, the
// readers' error, the check of a session id, and the metadata cache of transcript heads.
namespace qv::sessions {

// One session as a listing shows it: "session_id", "kind", "label", "cwd", "git_branch", "version",
// "entrypoint", "model", "pid", "status", "live", "started_at", "last_activity", "idle_seconds",
// "size_bytes", "task_key", "task_id", "task_status", "repo_id", "repo_name", "origin" and "session_count".
using Row = json::Object;
using Rows = std::vector<Row>;

// A reader's row with what attribution fills in later: "origin" "unknown", and a null "task_status",
// "repo_id" and "repo_name".
Row Unattributed(Row row);

// The status with HTTP meaning (400, 404, 409, 500) that a reader's refusal carries; the message is its text.
struct SessionError {
  int Status = 500;
};
Error SessionErr(int status, std::string message);
// The status of a reader's refusal, or nothing for any other error.
std::optional<int> SessionErrStatus(const Error& error);

// A session id names files only in the textual UUID form, in either letter case.
bool IsSessionID(std::string_view id);

// Whether `path` lies inside `dir`, or is `dir`, once both have their links resolved. False when either
// cannot be resolved.
bool WithinDir(std::string_view path, std::string_view dir);
// WithinDir for a folder whose links are resolved already, as a walk that tests many paths has it.
bool WithinResolvedDir(std::string_view path, std::string_view resolved_dir);

// Seconds since the Unix epoch, with fraction.
double UnixFloat(Time time);
double NowFloat();
// Whole tenths, as the rows show idle times.
double Tenths(double seconds);

// The task key and the title that a prompt names on a line "Task: KEY - Title"; empty when it names none.
std::string TaskKeyFromPrompt(std::string_view text);
std::string TaskTitleFromPrompt(std::string_view text);

// A text that leaves the package as a row's label or a notice: redacted, then cut to `limit` characters.
std::string SafeLabel(std::string_view text, size_t limit);

using vendors::OpenTranscript;

// A transcript file with its time and size.
struct TranscriptFile {
  std::string Path;
  double Mtime = 0;
  int64_t Size = 0;
};

// What a reader took from the head of each transcript, kept while the file's time and size stay the same. It
// holds at most 512 entries, and is emptied whole when it would hold more. Texts are kept as written and
// redacted as each listing uses them: the redactor learns secrets as the process meets them, and a file that
// has not changed since must not show one learnt later.
class MetaCache {
 public:
  // Fills the metadata of a transcript from the lines among its first `bytes`, read at once: `take` sees
  // each line that is a JSON object, in order. A line cut at the end of the head is no JSON and is passed
  // over. A file that cannot be opened gives an empty map, which is not kept.
  using TakeLine = std::function<void(const json::Value& line, json::Object& meta)>;
  json::Object ReadHead(const TranscriptFile& file, size_t bytes, const TakeLine& take);

  std::optional<json::Object> Find(const std::string& path, double mtime, int64_t size) const;
  void Store(const std::string& path, double mtime, int64_t size, json::Object meta);
  void Erase(const std::string& path);

 private:
  struct Entry {
    double Mtime = 0;
    int64_t Size = 0;
    json::Object Meta;
  };
  Guarded<StringMap<Entry>> entries_;
};

// Newest first; files of the same time keep their order.
void SortNewestFirst(std::vector<TranscriptFile>& files);

}  // namespace qv::sessions
