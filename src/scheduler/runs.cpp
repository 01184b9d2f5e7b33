#include "scheduler/runs.h"

#include <cstddef>
#include <tuple>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/strutil/task_key.h"
#include "vault/redactor.h"

namespace qv::scheduler {
namespace {

// Read beyond the part that is kept, so that a secret that the cut would halve is still whole to the
// redactor.
constexpr size_t kRedactionMargin = 64 << 10;
constexpr std::string_view kRunsPrefix = "runs/";
constexpr std::string_view kResultFile = "RESULT.md";
constexpr size_t kSummaryBytes = 2048;

bool IsSingleElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && !ContainsAnyChar(name, "/\\") &&
         path::kWindows.VolumeName(name).empty();
}

Status CopyBeneath(const std::string& root, const std::string& relative, const std::string& target) {
  os::File source = TRY(os::File::OpenBeneath(root, relative));
  os::File copy = TRY(os::File::Create(target, os::kPublicFile));
  TRY(os::CopyContent(source, copy));
  return copy.Close();
}

// Hidden entries, earlier copies and the run's inputs stay behind. The agent wrote the folder: only regular
// files are copied, each opened without following a link.
Status CopyResultFolder(const std::string& from, const std::string& to) {
  TRY(os::MkdirAll(to));
  return os::Walk(from, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (entry.Name.starts_with('.') || entry.Relative == "runs" || entry.Relative == "inputs") {
      return os::WalkStep::kSkipDir;
    }
    const std::string target = path::Join(to, entry.Relative);
    if (entry.IsDir()) TRY(os::MkdirAll(target));
    // One put in place of the file meanwhile is left behind.
    if (const Status copied = entry.IsRegular() ? CopyBeneath(from, entry.Relative, target) : Status();
        !copied && !copied.Is(os::kErrNotRegular)) {
      return copied.error();
    }
    return os::WalkStep::kContinue;
  });
}

// The run dir of the copy, or "" when the task has no result folder. A result folder or a "runs" folder that
// the agent replaced by a link leads elsewhere: the first is not copied, the second is taken away first.
Result<std::string> SnapshotResults(std::string_view task_key, int64_t run_id, Time fired_at,
                                    bool succeeded) {
  const std::string results = ResultFolder(task_key);
  const Result<os::FileInfo> folder = os::Lstat(results);
  if (task_key.empty() || !folder || !folder->IsDir()) return "";
  const std::string runs = path::Join(results, kRunsPrefix.substr(0, kRunsPrefix.size() - 1));
  if (const Result<os::FileInfo> info = os::Lstat(runs); info && !info->IsDir()) {
    TRY(os::Remove(runs).Wrap("snapshot result folder"));
  }
  TRY(os::MkdirAll(runs).Wrap("snapshot result folder"));
  // The run folder is one made here, never one found in its place: the agent may have left a link to a
  // folder elsewhere at a name that it foresaw, and the copy would be written there.
  std::string run_dir = RunDirName(fired_at);
  if (!os::Mkdir(path::Join(results, run_dir))) {
    run_dir += fmt::format("-{}", run_id);
    if (!os::Mkdir(path::Join(results, run_dir))) {
      const std::string made =
          TRY(os::MkdirTemp(runs, path::Base(run_dir) + "-*").Wrap("snapshot result folder"));
      run_dir = fmt::format("{}{}", kRunsPrefix, path::Base(made));
    }
  }
  TRY(CopyResultFolder(results, path::Join(results, run_dir)).Wrap("snapshot result folder"));
  // A run that did not succeed may have written no result, and must not show that of the run before it.
  const Result<os::FileInfo> result = os::Lstat(path::Join(results, kResultFile));
  if (!succeeded && result && result->ModTime < fired_at) {
    os::Remove(path::Join(results, run_dir, kResultFile)).Ignore();
  }
  return run_dir;
}

std::string ReadSummary(std::string_view task_key, std::string_view result_dir) {
  const std::string text = ReadRunFile(task_key, result_dir, kResultFile, kSummaryBytes).value_or("");
  return CapBytes(vault::Redact(text).Text, kSummaryBytes);
}

}  // namespace

std::string ResultFolder(std::string_view task_key) {
  return path::Join(ResultFoldersRoot(), strutil::TaskDiskName(task_key));
}

std::string ResultFoldersRoot() {
  const auto settings = config::Current();
  return Or(settings->SkillWorkDir, path::Join(settings->LogRoot(), "skill-work"));
}

std::string RunDirName(Time fired_at) {
  return std::string(kRunsPrefix) + FormatTime(fired_at, "%Y%m%dT%H%M%SZ");
}

std::string RunFolder(std::string_view task_key, std::string_view result_dir) {
  const std::optional<std::string_view> name = CutPrefix(result_dir, kRunsPrefix);
  if (task_key.empty() || !name || !IsSingleElement(*name)) return "";
  return path::Join(ResultFolder(task_key), result_dir);
}

Result<std::string> ReadRunFile(std::string_view task_key, std::string_view result_dir, std::string_view name,
                                size_t length) {
  if (RunFolder(task_key, result_dir).empty()) {
    return Errorf("the run's folder {} is not one of its task's: {}", Quoted(result_dir), os::kErrInvalid);
  }
  return os::ReadHeadBeneath(ResultFolder(task_key), fmt::format("{}/{}", result_dir, name),
                             length + kRedactionMargin);
}

Result<int64_t> OpenRun(const Context& ctx, db::Execer& db, int64_t schedule_id, int64_t task_id,
                        Time fired_at) {
  TRY(db.Exec(ctx, R"(
      UPDATE schedule_runs SET status = 'abandoned', finished_at = NOW()
      WHERE task_id = $1 AND finished_at IS NULL)",
              task_id));
  return db.QueryOne<int64_t>(ctx, R"(
      INSERT INTO schedule_runs (schedule_id, task_id, fired_at, status) VALUES ($1, $2, $3, 'running')
      RETURNING id)",
                              schedule_id, task_id, fired_at);
}

Result<std::optional<FinishedRun>> FinishRun(const Context& ctx, db::Execer* db, int64_t task_id,
                                             std::string_view task_key, std::string_view status) {
  if (!db) return std::nullopt;
  using Closed = std::tuple<int64_t, Time, std::string>;
  const std::optional<Closed> closed = TRY(db->QueryOptional<Closed>(ctx, R"(
      UPDATE schedule_runs r SET finished_at = NOW(), status = $2
      FROM schedules s
      WHERE s.id = r.schedule_id AND r.finished_at IS NULL
        AND r.id = (SELECT id FROM schedule_runs WHERE task_id = $1 AND finished_at IS NULL
                    ORDER BY fired_at DESC, id DESC LIMIT 1)
      RETURNING r.id, r.fired_at, s.name)",
                                                                     task_id, status));
  if (!closed) return std::nullopt;
  const auto& [id, fired_at, name] = *closed;
  FinishedRun run{.ID = id, .ScheduleName = name, .Status = std::string(status)};

  const Result<std::string> run_dir = SnapshotResults(task_key, id, fired_at, status == "success");
  if (!run_dir) run.SnapshotError = run_dir.error();
  if (!run_dir || run_dir->empty()) return run;

  run.ResultDir = *run_dir;
  run.Summary = ReadSummary(task_key, run.ResultDir);
  const Result<int64_t> stored =
      db->Exec(ctx, "UPDATE schedule_runs SET result_dir = $2, summary = $3 WHERE id = $1", id, run.ResultDir,
               NilIfEmpty(run.Summary));
  if (!stored) run.SnapshotError = stored.error();
  return run;
}

Result<int64_t> PruneScheduleRuns(const Context& ctx, db::Execer& db, const logging::Logger& log,
                                  int64_t keep) {
  struct Victim {
    int64_t ID = 0;
    std::string ResultDir;
    std::string TaskKey;
  };
  const std::vector<Victim> victims = TRY(db.Query<Victim>(ctx, R"(
      SELECT r.id, COALESCE(r.result_dir, ''), COALESCE(t.task_key, '')
      FROM (SELECT id, task_id, result_dir,
                   ROW_NUMBER() OVER (PARTITION BY schedule_id ORDER BY fired_at DESC, id DESC) AS rank
            FROM schedule_runs) r
      LEFT JOIN tasks t ON t.id = r.task_id
      WHERE r.rank > $1 ORDER BY r.id LIMIT 5000)",
                                                           keep));
  std::vector<int64_t> ids;
  for (const Victim& victim : victims) {
    const std::string folder = RunFolder(victim.TaskKey, victim.ResultDir);
    if (const Status removed = folder.empty() ? Status() : os::RemoveAll(folder)) {
      ids.push_back(victim.ID);
    } else {
      log.Warn("Retention sweep: could not remove run folder",
               {{"run", victim.ID}, {"err", removed.error()}});
    }
  }
  if (ids.empty()) return 0;
  return db.Exec(ctx, "DELETE FROM schedule_runs WHERE id = ANY($1)", ids);
}

}  // namespace qv::scheduler
