/*
 * Adapts the runner's interfaces for context, recall and transcripts to the knowledge store. Each
 * method builds a RepoKB through KBFor, converts the runner's argument types to those of the store
 * where they differ, and passes the call on. The classes hold no state of their own, so the
 * repository, task and runner come in with every call.
 */
#include "knowledge/seams/seams.h"

#include <vector>

#include "knowledge/upkeep/digest.h"
#include "platform/config/config.h"
#include "platform/settings/store.h"

namespace qv::seams {

// The pool is borrowed from the runner by address, so the returned object must not be used after
// the runner is gone. The embedder's URL is read from the current configuration on each call, so a
// changed setting applies from the next call on.
memory::RepoKB KBFor(const runner::Runner& runner, int64_t repo_id) {
  return {.Pool = &runner.Pool,
          .Embed = embed::New(config::Current()->EmbeddingSidecarURL, runner.Log),
          .Log = runner.Log,
          .RepoID = repo_id};
}

runner::Candidates MemoryContext::ContextCandidates(const Context& ctx, const runner::Runner& runner,
                                                    int64_t repo_id,
                                                    std::span<const int64_t> readable_repo_ids,
                                                    std::string_view query, int64_t limit) {
  memory::RepoKB kb = KBFor(runner, repo_id);
  // Copies the span into a vector owned by the memory object. This is the one place here that sets
  // Allowed; the other calls leave it as KBFor returns it.
  kb.Allowed = std::vector<int64_t>(readable_repo_ids.begin(), readable_repo_ids.end());
  memory::ContextCandidates found = kb.ContextCandidates(ctx, query, limit);
  return {.Items = std::move(found.Items), .Retrieval = std::move(found.Retrieval)};
}

void MemoryRecaller::Remember(const Context& ctx, const runner::Runner& runner, int64_t repo_id,
                              int64_t task_id, const runner::MemoryNote& note) {
  KBFor(runner, repo_id).StoreMemory(ctx, task_id, note.Content, note.Kind, note.Metadata, note.Topic);
}

void MemoryRecaller::RememberFailure(const Context& ctx, const runner::Runner& runner, int64_t repo_id,
                                     int64_t task_id, const runner::FailureLesson& lesson) {
  // Copied field by field because the runner and the memory store each have their own lesson type;
  // a field added to one has to be added here too or it is dropped silently.
  KBFor(runner, repo_id)
      .RecordFailureLesson(ctx, task_id,
                           {.TaskKey = lesson.TaskKey,
                            .Title = lesson.Title,
                            .ErrorClass = lesson.ErrorClass,
                            .Hint = lesson.Hint,
                            .Attempts = lesson.Attempts,
                            .ErrorText = lesson.ErrorText,
                            .Topic = lesson.Topic,
                            .Cancelled = lesson.Cancelled});
}

std::string MemoryRecaller::WakeDigest(const Context& ctx, const runner::Runner& runner, int64_t repo_id,
                                       bool force) {
  return upkeep::WakeUpDigest(ctx, KBFor(runner, repo_id), force);
}

void TranscriptArchive::ArchiveTranscript(const Context& ctx, const runner::Runner& runner, int64_t repo_id,
                                          int64_t task_id, std::string_view task_key) {
  // An unset setting counts as on, through the default of true. The check comes before KBFor, so a
  // switched-off archive builds no embedder and stores nothing.
  if (!settings::GetBool(ctx, &runner.Pool, "memory_verbatim_transcripts", true)) return;
  KBFor(runner, repo_id).ArchiveTranscript(ctx, task_id, task_key);
}

}  // namespace qv::seams
