#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/json.h"
#include "knowledge/embed/embed.h"
#include "knowledge/report/report.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "runner/core/background.h"

// The corpus ingestions of a worker: at most one per repository and kind at a time, each in the background
// under a time limit, with the time of the last success and the error of the last failure of each. The worker
// makes one at start-up; destroying it ends the ingestions and waits for them.
namespace qv::corpus {

inline constexpr Duration kIngestLimit = 15min;

struct KindStats {
  std::optional<Time> LastIndexed;
  int64_t Chunks = 0;
  int64_t Files = 0;
  std::optional<Time> LastIngestAt;
  std::string Error;
  std::optional<report::CorpusGeneration> Generation;
  std::string Coverage;
  std::optional<report::CoverageCounts> CoverageCounts;
  std::optional<report::CorpusGenerationAttempt> LatestAttempt;

  static void Fields(auto& self, auto&& field) {
    field("last_indexed", self.LastIndexed);
    field("chunks", self.Chunks);
    field("files", self.Files);
    field("last_ingest_at", self.LastIngestAt);
    field("error", self.Error);
    field("generation", self.Generation, json::kOmitEmpty);
    field("embedding_coverage", self.Coverage, json::kOmitEmpty);
    field("embedding_coverage_counts", self.CoverageCounts, json::kOmitEmpty);
    field("latest_attempt", self.LatestAttempt, json::kOmitEmpty);
  }
};

struct Stats {
  int64_t RepoID = 0;
  KindStats Code;
  KindStats Doc;
  std::vector<std::string> Indexing;

  static void Fields(auto& self, auto&& field) {
    field("repo_id", self.RepoID);
    field("code", self.Code);
    field("doc", self.Doc);
    field("indexing", self.Indexing);
  }
};

class Indexer {
 public:
  // Where an ingestion reads; may prepare the folder first.
  using RootFunc = std::function<Result<std::string>(const Context& ctx)>;

  explicit Indexer(logging::Logger log) : log_(log), background_(std::move(log)) {}

  // True when the caller now owns the ingestion of the pair, which forgets its last error.
  bool Claim(int64_t repo_id, std::string_view kind);

  // Runs a claimed ingestion in the background, on the clock of `origin` but not ending with it.
  void Start(const Context& origin, db::Pool& pool, int64_t repo_id, std::string_view kind, bool full,
             std::shared_ptr<embed::Embedder> embedder, RootFunc root);

  // Runs a claimed ingestion to its end and releases the claim.
  void RunClaimed(const Context& ctx, db::Pool& pool, int64_t repo_id, std::string_view kind, bool full,
                  embed::Embedder* embedder, const RootFunc& root);

  // Claims and runs on the caller's thread; returns at once when the pair is being indexed.
  void RunJob(const Context& ctx, db::Pool& pool, int64_t repo_id, std::string root, std::string_view kind,
              bool full, embed::Embedder* embedder);

  // Indexes both kinds of the repository's folder on this host in the background, unless it has none; a
  // kind that is being indexed is left alone. Nothing is cloned or checked out.
  void AutoIndex(const Context& origin, db::Pool& pool, std::shared_ptr<embed::Embedder> embedder,
                 int64_t repo_id);

  // The kinds being indexed, sorted.
  std::vector<std::string> IsIndexing(int64_t repo_id) const;
  std::optional<Time> LastIngestAt(int64_t repo_id, std::string_view kind) const;
  std::string LastIngestError(int64_t repo_id, std::string_view kind) const;
  void MarkIngested(int64_t repo_id, std::string_view kind, Time at);

  // What is indexed of both kinds, with the state of this worker's ingestions.
  Stats RepoStats(const Context& ctx, db::Pool* pool, int64_t repo_id) const;

  // Waits until the ingestions started so far have ended.
  void Join() { background_.Join(); }
  // Ends the ingestions and waits for them.
  void Stop() { background_.Stop(); }

 private:
  struct Registry {
    std::set<std::string> Indexing;
    std::map<std::string, Time> Ingested;
    std::map<std::string, std::string> Errors;
  };

  const logging::Logger log_;
  Guarded<Registry> registry_;
  runner::BackgroundTasks background_;  // Last, so that it ends before what its tasks use.
};

}  // namespace qv::corpus
