#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "knowledge/memory/kb.h"
#include "runner/core/runner.h"
#include "runner/core/seams.h"

// Repository memory behind the runner's seams. Each call opens the repository's memory afresh, with an
// embedder of the configured service, so nothing of it outlives the call.
namespace qv::seams {

// The memory of one repository for a run, reaching what the repository's task scope reaches.
memory::RepoKB KBFor(const runner::Runner& runner, int64_t repo_id);

// Recalled memories as candidates of the prompt's context.
class MemoryContext final : public runner::ContextSelector {
 public:
  runner::Candidates ContextCandidates(const Context& ctx, const runner::Runner& runner, int64_t repo_id,
                                       std::span<const int64_t> readable_repo_ids, std::string_view query,
                                       int64_t limit) override;
};

// What a run leaves behind in memory: its notes, the lesson of a failure, and the repository's wake-up
// digest.
class MemoryRecaller final : public runner::Recaller {
 public:
  void Remember(const Context& ctx, const runner::Runner& runner, int64_t repo_id, int64_t task_id,
                const runner::MemoryNote& note) override;
  void RememberFailure(const Context& ctx, const runner::Runner& runner, int64_t repo_id, int64_t task_id,
                       const runner::FailureLesson& lesson) override;
  std::string WakeDigest(const Context& ctx, const runner::Runner& runner, int64_t repo_id,
                         bool force) override;
};

// Keeps the task's run outputs as searchable memory, unless the operator turned that off with
// memory_verbatim_transcripts.
class TranscriptArchive final : public runner::TranscriptArchiver {
 public:
  void ArchiveTranscript(const Context& ctx, const runner::Runner& runner, int64_t repo_id, int64_t task_id,
                         std::string_view task_key) override;
};

}  // namespace qv::seams
