/*
 * Serves an image watch from the worker's database, the message bus and the runner's control
 * functions. Send stores a turn as a bus message, and its id is what Unsend takes to delete it.
 * LatestRunID gives a run id that can serve as the lower bound of Finished, so that only runs with
 * a higher id count. The host keeps nothing between calls but a reference to the runner, which
 * must outlive it.
 */
#include "artifacts/imagewatch/db_host.h"

#include <tuple>

#include "artifacts/imagewatch/texts.h"
#include "base/time.h"
#include "messaging/bus/bus.h"
#include "runner/control/continuation.h"
#include "runner/control/enqueue.h"

namespace qv::imagewatch {
namespace {

constexpr std::string_view kTurnSubject = "Image watch";
constexpr std::string_view kNoteSubject = "Image watch stopped";

// The bus points into the runner's pool, so it must not outlive the runner.
bus::Bus BusOf(const runner::Runner& runner) {
  return {.Pool = &runner.Pool, .Log = runner.Log, .Notify = runner.Notify};
}

}  // namespace

Status DbWatchHost::Enqueue(const Context& ctx, int64_t task_id) {
  return runner::EnqueueViaWeb(ctx, task_id);
}

std::optional<FinishedRun> DbWatchHost::Finished(const Context& ctx, int64_t task_id, int64_t after) {
  // Of several finished runs only the newest is given: with after = 5, runs 6 and 7 finished and 8
  // still open, the answer is 7.
  const auto row = runner_.Pool.QueryOptional<std::tuple<int64_t, std::string>>(
      ctx,
      "SELECT id, COALESCE(claude_output, '') FROM task_runs WHERE task_id = $1 AND id > $2 AND finished_at "
      "IS "
      "NOT NULL ORDER BY id DESC LIMIT 1",
      task_id, after);
  // To the caller a failed query looks the same as no finished run.
  if (!row || !*row) return std::nullopt;
  return FinishedRun{.RunID = std::get<0>(**row), .Output = std::get<1>(**row)};
}

void DbWatchHost::Harvest(const Context& ctx, int64_t task_id, int64_t run_id, std::string_view task_key,
                          std::string_view result_dir) {
  runner::ArtifactHarvest harvest{
      .TaskID = task_id, .RunID = run_id, .TaskKey = std::string(task_key), .Dir = std::string(result_dir)};
  const auto task = runner_.Pool.QueryOptional<std::tuple<std::string, std::string, std::optional<int64_t>>>(
      ctx, "SELECT COALESCE(agent_vendor, ''), COALESCE(claude_model, ''), repo_id FROM tasks WHERE id = $1",
      task_id);
  // The order of the tie must match the SELECT. A failed lookup or a missing task leaves these
  // fields at their defaults, and the harvest still goes ahead.
  if (task && *task) std::tie(harvest.Vendor, harvest.Model, harvest.RepoID) = **task;
  runner_.Caps.SeamSet.OrFree().Artifacts->HarvestArtifacts(ctx, runner_, harvest);
}

int64_t DbWatchHost::LatestRunID(const Context& ctx, int64_t task_id) {
  // MAX over no rows is NULL, hence the COALESCE; a failed query gives 0 as well. Unfinished runs
  // count here, unlike in Finished.
  return runner_.Pool
      .QueryOne<int64_t>(ctx, "SELECT COALESCE(MAX(id), 0) FROM task_runs WHERE task_id = $1", task_id)
      .value_or(0);
}

void DbWatchHost::Note(const Context& ctx, std::string_view task_key, std::string_view text) {
  const Result<bus::Sent> sent = BusOf(runner_).SendMessage(ctx, {.From = std::string(bus::kOperator),
                                                                  .To = std::string(task_key),
                                                                  .Body = std::string(text),
                                                                  .Subject = std::string(kNoteSubject),
                                                                  .Kind = "note",
                                                                  .Payload = {{"origin", kSkill}}});
  if (!sent)
    runner_.Log.Warn("image2text: could not post the stop note", {{"task", task_key}, {"err", sent.error()}});
}

Status DbWatchHost::Reopen(const Context& ctx, std::string_view task_key) {
  return runner::ReopenAsContinuation(ctx, runner_.Pool, task_key);
}

Result<int64_t> DbWatchHost::Send(const Context& ctx, const WatchState& state,
                                  std::span<const ImageFile> batch) {
  // The three arrays run in parallel: index i is the same image in each. TurnImages reads the
  // images array back from the payload.
  json::Array images;
  json::Array files;
  json::Array captured;
  for (const ImageFile& image : batch) {
    images.emplace_back(image.Path);
    files.emplace_back(ImageDisplayName(image.Name));
    captured.emplace_back(FormatRFC3339(image.CapturedAt));
  }
  const bus::Sent sent =
      TRY(BusOf(runner_).SendMessage(ctx, {.From = std::string(bus::kOperator),
                                           .To = state.TaskKey,
                                           .Body = TurnMessage(state, batch),
                                           .Subject = std::string(kTurnSubject),
                                           .Kind = "request",
                                           .Payload = {{"origin", kSkill},
                                                       {"images", std::move(images)},
                                                       {"files", std::move(files)},
                                                       {"captured_at", std::move(captured)}}}));
  return sent.ID;
}

Result<std::string> DbWatchHost::TaskStatus(const Context& ctx, int64_t task_id) {
  // A failed query comes back as an error, so it can be told from a missing task; a NULL status
  // cannot.
  const std::optional<std::string> status = TRY(runner_.Pool.QueryOptional<std::string>(
      ctx, "SELECT COALESCE(status, '') FROM tasks WHERE id = $1", task_id));
  return status.value_or("");
}

void DbWatchHost::Unsend(const Context& ctx, int64_t message_id) {
  // The row goes whether or not it was read; a failed delete is dropped.
  runner_.Pool.Exec(ctx, "DELETE FROM task_messages WHERE id = $1", message_id).Ignore();
}

}  // namespace qv::imagewatch
