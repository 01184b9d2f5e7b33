/*
 * Gathers what a run leaves into one list of candidates and saves them one by one in the artifact
 * registry. A harvest with a Dir is filed from that folder; one without is treated as a coding
 * run, which looks up its newest task_runs row and reads the deliverables folder. The order of the
 * list counts: the runner's own files come first, so a folder's file of the same path is saved
 * after them and its content prevails.
 */
#include "artifacts/folders/harvest.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "artifacts/folders/result_folder.h"
#include "artifacts/store/blob_store.h"
#include "artifacts/store/registry.h"
#include "backends/vendors/registry.h"
#include "base/text.h"

namespace qv::artifacts::folders {
namespace {

constexpr std::string_view kFinalMessagePath = "final_message.md";

// A run stores what its agent program printed, which for most programs is a record around the answer.
std::string FinalAnswer(std::string_view vendor, std::string output) {
  // There is no parser for an unknown vendor, so its output is taken whole.
  if (!vendors::IsKnownVendor(vendor)) return output;
  std::string answer = vendors::Get(vendor).ParseOutput(output, "").Result;
  // A blank answer gives way to the raw output. A record whose "result" is "coded it" yields just
  // those words.
  return Trim(answer).empty() ? output : answer;
}

// The task's newest run, and its agent's answer when the runner handed no final message.
void LatestCodingRun(const Context& ctx, db::Pool& pool, runner::ArtifactHarvest& harvest) {
  const auto newest = pool.QueryOptional<std::tuple<int64_t, std::optional<std::string>>>(
      ctx, "SELECT id, claude_output FROM task_runs WHERE task_id = $1 ORDER BY id DESC LIMIT 1",
      harvest.TaskID);
  // A failed query and a task without runs end alike: the harvest goes on with the run id and
  // message it came with.
  if (!newest || !*newest) return;
  const auto& [id, output] = **newest;
  harvest.RunID = id;
  // A message from the runner takes precedence over the stored output.
  if (harvest.FinalMessage.empty() && output) harvest.FinalMessage = FinalAnswer(harvest.Vendor, *output);
}

// Files hold up to 5 MiB each, so they are moved, never copied.
void MoveAll(std::vector<ArtifactFile>& into, std::vector<ArtifactFile> more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

void Harvest(const Context& ctx, db::Pool& pool, const logging::Logger& log,
             runner::ArtifactHarvest harvest) {
  store::FSBlobStore blobs = store::FSBlobStore::Current();
  store::ArtifactRegistry registry(pool, blobs);
  std::vector<ArtifactFile> candidates = std::move(harvest.Files);
  bool has_result = false;
  if (!harvest.Dir.empty()) {
    std::vector<ArtifactFile> found = ResultFolderFiles(harvest.Dir);
    // Looked up before the list is moved away. The whole path must match, so a RESULT.md in a
    // subfolder does not count.
    has_result =
        std::ranges::any_of(found, [](const ArtifactFile& file) { return file.LogicalPath == "RESULT.md"; });
    MoveAll(candidates, std::move(found));
  } else {
    LatestCodingRun(ctx, pool, harvest);
    // A RESULT.md among the deliverables leaves has_result false, so a coding run's final message
    // is filed beside it.
    if (!harvest.Deliverables.empty()) MoveAll(candidates, ResultFolderFiles(harvest.Deliverables));
  }
  if (!has_result && !Trim(harvest.FinalMessage).empty()) {
    candidates.push_back({.LogicalPath = std::string(kFinalMessagePath),
                          .Kind = std::string(store::kKindFinalMessage),
                          .Title = "Final message",
                          .Data = std::move(harvest.FinalMessage)});
  }
  // An earlier harvest of the task may have filed a final message before there was a RESULT.md.
  // The row is deleted outright, not marked with deleted_at, and a failure to do so does not keep
  // the files from being saved.
  if (has_result) {
    const Result<int64_t> dropped =
        pool.Exec(ctx, "DELETE FROM artifacts WHERE task_id = $1 AND logical_path = $2", harvest.TaskID,
                  kFinalMessagePath);
    if (!dropped) {
      log.Warn("could not drop the stale final message",
               {{"task", harvest.TaskKey}, {"err", dropped.error()}});
    }
  }
  for (ArtifactFile& file : candidates) {
    // The file is moved into `write`, which is why the warning below takes the path from there.
    store::ArtifactWrite write = ToWrite(std::move(file), harvest.TaskID, harvest.RepoID);
    write.RunID = harvest.RunID;
    write.Vendor = harvest.Vendor;
    write.Model = harvest.Model;
    const Result<store::ArtifactSaved> saved = registry.Save(ctx, write);
    if (!saved) {
      log.Warn("could not file artifact",
               {{"task", harvest.TaskKey}, {"path", write.LogicalPath}, {"err", saved.error()}});
    }
  }
}

}  // namespace qv::artifacts::folders
