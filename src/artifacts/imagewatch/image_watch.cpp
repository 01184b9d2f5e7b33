/*
 * Ties the runner's task events to the set of running watches. StartWatch and ResumeWatches both
 * read the state saved in the task's result folder, build a watch on a database host and hand it
 * to the set, which StopWatches later empties of running work. TurnImages stands apart from the
 * set: it reads the unread turns that the host stored and maps their paths to files on disk.
 */
#include "artifacts/imagewatch/image_watch.h"

#include "artifacts/imagewatch/db_host.h"
#include "base/json.h"
#include "base/path.h"
#include "os/env.h"
#include "os/fs.h"
#include "runner/core/paths.h"

namespace qv::imagewatch {
namespace {

std::string ThisHost() { return os::Hostname().value_or(""); }

// The file of the attachment folder that a stored path names by its last element.
std::optional<std::string> AttachedFile(std::string_view folder, std::string_view stored) {
  const std::string name = path::Base(path::ToSlash(stored));
  // These names would lead to the folder itself or out of it.
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  std::string file = path::Join(folder, name);
  // Lstat does not follow a symbolic link, so a link in the folder is refused as not regular,
  // whatever it points to.
  const Result<os::FileInfo> info = os::Lstat(file);
  if (!info || !info->IsRegular()) return std::nullopt;
  return file;
}

}  // namespace

std::shared_ptr<Watch> ImageWatch::Make(const runner::Runner& runner, WatchState state) const {
  return std::make_shared<Watch>(std::move(state), std::make_unique<DbWatchHost>(runner), runner.Log);
}

Status ImageWatch::StartWatch(const Context& ctx, const runner::Runner& runner,
                              const runner::WatchStart& start) {
  // Checked before the parameters, so a running watch is not disturbed by bad ones.
  if (start.Skill != kSkill || set_.Get(start.TaskKey)) return {};
  // Built even when a saved state will replace it: it checks the parameters and gives the folder
  // in the cleaned form that is compared below.
  WatchState fresh = TRY(NewWatchState({.TaskID = start.TaskID,
                                        .TaskKey = start.TaskKey,
                                        .Params = start.Params,
                                        .ResultDir = start.ResultDir,
                                        .Now = ctx.Now(),
                                        .Host = ThisHost()}));
  Result<WatchState> saved = LoadWatchState(start.ResultDir);
  if (saved && saved->Folder == fresh.Folder && saved->Host == fresh.Host) {
    if (!saved->Stopped.empty()) return {};
    // The saved mode, limit and start time win over the new parameters, so a restart does not
    // extend the limit.
    fresh = std::move(*saved);
  } else {
    fresh.Baseline = TRY(FolderBaseline(fresh.Folder));
  }
  const std::shared_ptr<Watch> watch = Make(runner, std::move(fresh));
  // Saved before the set takes over, since ResumeWatches finds a watch only by its state file.
  watch->Save(ctx);
  set_.Start(watch);
  return {};
}

void ImageWatch::ResumeWatches(const Context& ctx, const runner::Runner& runner) {
  const Result<std::vector<std::string>> keys = runner.Pool.Query<std::string>(
      ctx,
      "SELECT t.task_key FROM tasks t JOIN skills s ON s.id = t.skill_id WHERE s.name = $1 AND "
      "t.status NOT IN ('cancelled', 'done', 'retired') ORDER BY t.id",
      kSkill);
  if (!keys) {
    runner.Log.Warn("image2text: could not list the watches to resume", {{"err", keys.error()}});
    return;
  }
  const std::string host = ThisHost();
  for (const std::string& key : *keys) {
    Result<WatchState> state = LoadWatchState(runner::ResultFolder(key));
    // The key is compared too, so a state file that belongs to another task is not picked up from
    // this folder.
    if (!state || !state->Stopped.empty() || state->Host != host || state->TaskKey != key) continue;
    const std::shared_ptr<Watch> watch = Make(runner, std::move(*state));
    if (LimitPassed(watch->State(), ctx.Now())) {
      // One direct tick ends the watch and leaves its note; it never enters the set.
      watch->Tick(ctx);
    } else {
      set_.Start(watch);
    }
  }
}

void ImageWatch::StopWatches(Duration grace) { set_.StopAll(grace); }

std::vector<std::string> ImageWatch::TurnImages(const Context& ctx, const runner::Runner& runner,
                                                std::string_view task_key) {
  // Reading does not mark the messages as read. A message without images, such as a stop note,
  // counts as an empty list.
  const Result<std::vector<std::string>> rows = runner.Pool.Query<std::string>(
      ctx,
      "SELECT COALESCE(payload->'images', '[]'::jsonb)::text FROM task_messages WHERE to_task_key = $1 AND "
      "read_at IS NULL AND payload->>'origin' = $2 ORDER BY id",
      task_key, kSkill);
  if (!rows) return {};
  const std::string folder = runner::AttachmentsFolder(task_key);
  std::vector<std::string> files;
  for (const std::string& row : *rows) {
    const Result<std::vector<std::string>> paths = json::Decode<std::vector<std::string>>(row);
    // One element that is no string drops the whole message, but not the others.
    if (!paths) continue;
    for (const std::string& stored : *paths) {
      if (std::optional<std::string> file = AttachedFile(folder, stored)) files.push_back(std::move(*file));
    }
  }
  return files;
}

}  // namespace qv::imagewatch
