/*
 * Serves the memory of a repository over HTTP, by task key or by repository id. A task handler
 * first gets a TaskLane from ResolveTaskLane, which may instead hand back the finished answer, and
 * then searches the lane's repository with the lane's report; a repository handler checks the id
 * with RepoOr404 and starts an empty report. The search gets a pointer to that report, a Render
 * function or FactsAnswer shapes the rows into a count and a list, and Answer joins the two into
 * the reply. TaskScope stands apart: it returns the resolved scope and searches nothing.
 */
#include "api/memory/lanes.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "api/scope/scope.h"
#include "base/text.h"
#include "base/utf8.h"
#include "context/taskscope/taskscope.h"
#include "knowledge/memory/facts.h"
#include "knowledge/memory/kb.h"
#include "knowledge/memory/search.h"
#include "platform/events/events.h"

namespace qv::api::memory {
namespace {

namespace knowledge = qv::memory;

// Compared with utf8::Count, so the limit is not in bytes: a transcript of 900 is sent whole and
// one of 901 is cut.
constexpr size_t kTranscriptChars = 900;

// Keeps three decimals: 0.87654 becomes 876.54, rounds to 877 and gives 0.877.
double Round3(double value) { return std::round(value * 1000.0) / 1000.0; }

// The scores and the provenance, which every entry begins with.
json::Object EntryHead(const knowledge::Memory& memory) {
  json::Object entry = json::Value(memory.Scores).Members();
  // Named, since a loop over a member of a temporary would read it after its end.
  const json::Value provenance(memory.Provenance);
  for (const auto& [key, value] : provenance.Members()) entry.Set(key, value);
  return entry;
}

void SetIDs(json::Object& entry, const knowledge::Memory& memory) {
  // An ID of 0 and an absent repository leave their keys out, rather than sending 0 or null.
  if (memory.ID != 0) entry.Set("id", memory.ID);
  if (memory.RepoID) entry.Set("repo_id", *memory.RepoID);
}

void SetTail(json::Object& entry, const knowledge::Memory& memory) {
  if (!memory.Lifecycle.empty()) entry.Set("lifecycle", memory.Lifecycle);
  // This key is written in any case, as null without a verification time, while an empty lifecycle
  // or evidence drops its key.
  entry.Set("last_verified_at", memory.LastVerifiedAt ? json::Value(*memory.LastVerifiedAt) : json::Value());
  if (!memory.Evidence.empty()) entry.Set("evidence", json::Value(memory.Evidence));
}

// For the entries that keep their metadata key even when there is none; RenderRecall leaves the
// key out instead.
json::Value MetadataOrNull(const knowledge::Memory& memory) {
  return memory.Metadata.empty() ? json::Value() : json::Value(memory.Metadata);
}

json::Object Listed(std::string_view key, json::Array entries) {
  // Taken before the entries are moved into the answer, since the array's size can't be relied on
  // afterwards.
  const auto count = static_cast<int64_t>(entries.size());
  return json::Object::Ordered({{"count", count}, {key, json::Value(std::move(entries))}});
}

// A count of 0 and an empty list under the lane's own key, so that a client can read a refused
// lane as it reads one that found nothing.
json::Object EmptyAnswer(std::string_view key) { return Listed(key, {}); }

// Call it after the search, since the report's keys in the answer come from what the search left
// in the report.
Reply Answer(report::Retrieval& report, json::Object object, int64_t count) {
  return WriteJSON(200, report.Response(std::move(object), count));
}

// Leaves Allowed at its default; TaskRecall fills it in afterwards from the task's scope.
knowledge::RepoKB KBOf(const Deps& deps, int64_t repo_id) {
  return {.Pool = deps.Pool, .Embed = deps.Embedder, .Log = deps.Log, .RepoID = repo_id};
}

void Queried(const Deps& deps, const Request& request, int64_t task_id, std::string_view lane,
             int64_t count) {
  // Without a pool there is nowhere to record the event, and the lane still answers.
  if (deps.Pool == nullptr) return;
  events::EmitOn(request.Ctx, deps.Pool, deps.Log, task_id, 0, "memory_queried",
                 {{"lane", lane}, {"count", count}});
}

std::vector<knowledge::Fact> Facts(const Deps& deps, const Request& request, int64_t repo_id, int64_t limit,
                                   report::Retrieval& report) {
  const std::string q = request.Query("q");
  // A text in q wins: the facts are then searched by it and the subject parameter is not read.
  // Without q, the facts are selected by subject.
  if (!q.empty()) {
    return knowledge::SearchFacts(request.Ctx, deps.Pool, deps.Embedder.get(), deps.Log, repo_id, q, limit,
                                  &report);
  }
  // The false stands where RepoFacts passes its include_invalid parameter, so these lanes don't
  // ask for invalidated facts.
  return knowledge::QueryFacts(request.Ctx, deps.Pool, deps.Log, repo_id, request.Query("subject"), "", false,
                               limit, &report);
}

json::Object FactsAnswer(const std::vector<knowledge::Fact>& facts) {
  json::Array list;
  for (const knowledge::Fact& fact : facts) list.emplace_back(fact);
  return Listed("facts", std::move(list));
}

Reply TaskRecall(const Deps& deps, const Request& request) {
  TaskLane lane = TRY(ResolveTaskLane(request.Ctx, deps, request, EmptyAnswer("memories")));
  const int64_t limit = scope::ClampLimit(request, 5, 20);
  knowledge::RepoKB kb = KBOf(deps, lane.RepoID);
  // Hands the search the repositories that the task's scope may read, which RepoRecall has no task
  // to take from.
  kb.Allowed = lane.Readable;
  const auto found = kb.Search(request.Ctx, request.Query("q"), request.Query("kind"), request.Query("topic"),
                               limit, &lane.Report);
  // Rendered from found without consuming it, because the count in the next line is still read
  // from it.
  json::Object answer = RenderRecall(found);
  return Answer(lane.Report, std::move(answer), static_cast<int64_t>(found.size()));
}

using Render = json::Object (*)(std::span<const knowledge::Memory>);

// `key` has to be the list key that `render` writes, because it names the empty list of a refused
// lane: "memories" goes with RenderTranscripts and "decisions" with RenderDecisions. `fallback` is
// the limit for a request that gives none, and `max` the highest one it can get.
Reply TaskKindLane(const Deps& deps, const Request& request, std::string_view kind,
                   std::string_view lane_name, std::string_view key, Render render, int64_t fallback,
                   int64_t max) {
  TaskLane lane = TRY(ResolveTaskLane(request.Ctx, deps, request, EmptyAnswer(key)));
  const int64_t limit = scope::ClampLimit(request, fallback, max);
  const auto found = knowledge::SearchMemory(request.Ctx, deps.Pool, deps.Embedder.get(), deps.Log,
                                             lane.RepoID, request.Query("q"), kind, "", limit, &lane.Report);
  const auto count = static_cast<int64_t>(found.size());
  // Reached only once the lane is resolved, so a refused request records no event, while a search
  // that finds nothing records a count of 0.
  Queried(deps, request, lane.TaskID, lane_name, count);
  return Answer(lane.Report, render(found), count);
}

Reply TaskFacts(const Deps& deps, const Request& request) {
  TaskLane lane = TRY(ResolveTaskLane(request.Ctx, deps, request, EmptyAnswer("facts")));
  // The lane's own report is passed on, so what ResolveTaskLane wrote about the scope stays in the
  // answer beside the result of the search.
  const auto facts = Facts(deps, request, lane.RepoID, scope::ClampLimit(request, 10, 50), lane.Report);
  const auto count = static_cast<int64_t>(facts.size());
  Queried(deps, request, lane.TaskID, "facts", count);
  return Answer(lane.Report, FactsAnswer(facts), count);
}

Reply TaskScope(const Deps& deps, const Request& request) {
  const std::string key = request.PathValue("task_key");
  // Run for its error alone: a key that fails this lookup ends here, which leaves the 500 below
  // for a task that was found but whose scope could not be resolved.
  TRY(scope::TaskByKey(request.Ctx, deps, key));
  const std::optional<taskscope::Scope> resolved =
      taskscope::ResolveTaskKey(request.Ctx, deps.Pool, deps.Log, key, /*capture=*/true);
  if (!resolved) return DetailErr(500, "task scope could not be resolved");
  return WriteJSON(200, *resolved);
}

// The recall of TaskRecall without a task: the report starts empty, and no set of readable
// repositories is passed to the search.
Reply RepoRecall(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(scope::RepoOr404(request.Ctx, deps, request));
  report::Retrieval report;
  const auto found = KBOf(deps, repo_id)
                         .Search(request.Ctx, request.Query("q"), request.Query("kind"),
                                 request.Query("topic"), scope::ClampLimit(request, 5, 20), &report);
  return Answer(report, RenderRecall(found), static_cast<int64_t>(found.size()));
}

// Needs no list key, unlike TaskKindLane, since an unknown repository ends in an error and not in
// an empty list. It records no memory_queried event, as there is no task to record it for.
Reply RepoKindLane(const Deps& deps, const Request& request, std::string_view kind, Render render,
                   int64_t fallback, int64_t max) {
  const int64_t repo_id = TRY(scope::RepoOr404(request.Ctx, deps, request));
  report::Retrieval report;
  const auto found = knowledge::SearchMemory(request.Ctx, deps.Pool, deps.Embedder.get(), deps.Log, repo_id,
                                             request.Query("q"), kind, "",
                                             scope::ClampLimit(request, fallback, max), &report);
  return Answer(report, render(found), static_cast<int64_t>(found.size()));
}

Reply RepoFactsLane(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(scope::RepoOr404(request.Ctx, deps, request));
  report::Retrieval report;
  // Shares Facts with TaskFacts, so q and subject mean the same on both paths and the limits
  // agree.
  const auto facts = Facts(deps, request, repo_id, scope::ClampLimit(request, 10, 50), report);
  return Answer(report, FactsAnswer(facts), static_cast<int64_t>(facts.size()));
}

// Selects by subject and ignores q, which sets it apart from RepoFactsLane. Invalidated facts are
// asked for only when include_invalid is exactly "true".
Reply RepoFacts(const Deps& deps, const Request& request) {
  const int64_t repo_id = TRY(scope::RepoOr404(request.Ctx, deps, request));
  report::Retrieval report;
  const auto facts = knowledge::QueryFacts(
      request.Ctx, deps.Pool, deps.Log, repo_id, request.Query("subject"), "",
      request.Query("include_invalid") == "true", scope::ClampLimit(request, 50, 50), &report);
  return Answer(report, FactsAnswer(facts), static_cast<int64_t>(facts.size()));
}

}  // namespace

Result<TaskLane> ResolveTaskLane(const Context& ctx, const Deps& deps, const Request& request,
                                 const json::Object& empty) {
  // An error for the task key itself is passed on as it is; the two refusals below are finished
  // 200 answers, carried in the error path so that TRY in the caller returns them.
  const scope::ScopedTask task = TRY(scope::ScopeTask(ctx, deps, request.PathValue("task_key")));
  report::Retrieval report;
  if (task.Scope.PrimaryRepoID == 0) {
    report.Scope = std::string(scope::kScopeNoRepository);
    // Copied, because `empty` belongs to the caller and this refusal adds an error key to it.
    json::Object answer = empty;
    answer.Set("error", "task has no repo");
    return Refuse(WriteJSON(200, report.Response(std::move(answer), 0)));
  }
  // The repository that ScopeSearch is given as the default is the task's primary one, which is
  // known to be set after the check above.
  const std::vector<int64_t> defaults{task.Scope.PrimaryRepoID};
  const scope::SearchScope searched = scope::ScopeSearch(request, defaults, task.Scope);
  // Written before the check, so that a refused answer also says what the status was and what was
  // denied.
  report.Scope = searched.Status;
  report.Denied = searched.Denied;
  if (!searched.OK() || searched.Searched.empty()) {
    return Refuse(WriteJSON(200, report.Response(empty, 0)));
  }
  // One lane searches one repository. If the scope allows 7 and 9, in that order, then 7 is
  // searched and the report names 7 alone.
  report.Repos = {searched.Searched.front()};
  return TaskLane{.TaskID = task.ID,
                  .Report = std::move(report),
                  .RepoID = searched.Searched.front(),
                  .Readable = task.Scope.ReadableIDs()};
}

// Unlike the other two renderers, this one sends kind, cross_repo and flag, since a recall can mix
// kinds and repositories.
json::Object RenderRecall(std::span<const knowledge::Memory> memories) {
  json::Array entries;
  for (const knowledge::Memory& memory : memories) {
    json::Object entry = EntryHead(memory);
    SetIDs(entry, memory);
    entry.Set("content", memory.Content);
    entry.Set("kind", memory.MemoryType);
    entry.Set("similarity", Round3(memory.Similarity));
    entry.Set("cross_repo", memory.CrossRepo);
    entry.Set("created_at", memory.CreatedAt);
    if (!memory.Lifecycle.empty()) entry.Set("lifecycle", memory.Lifecycle);
    entry.Set("last_verified_at",
              memory.LastVerifiedAt ? json::Value(*memory.LastVerifiedAt) : json::Value());
    if (!memory.Evidence.empty()) entry.Set("evidence", json::Value(memory.Evidence));
    // Left out when empty, where transcripts and decisions send null.
    if (!memory.Metadata.empty()) entry.Set("metadata", memory.Metadata);
    if (memory.Flag) entry.Set("flag", *memory.Flag);
    entries.emplace_back(std::move(entry));
  }
  return Listed("memories", std::move(entries));
}

json::Object RenderTranscripts(std::span<const knowledge::Memory> memories) {
  json::Array entries;
  for (const knowledge::Memory& memory : memories) {
    json::Object entry = EntryHead(memory);
    entry.Set("last_verified_at",
              memory.LastVerifiedAt ? json::Value(*memory.LastVerifiedAt) : json::Value());
    if (!memory.Evidence.empty()) entry.Set("evidence", json::Value(memory.Evidence));
    SetIDs(entry, memory);
    // Decided once from the full content, as both the cut and the truncated key below depend on
    // it.
    const bool truncated = utf8::Count(memory.Content) > kTranscriptChars;
    // The ellipsis is added after the cut, so it comes on top of the limit.
    entry.Set("content", truncated ? Cap(memory.Content, kTranscriptChars) + "\u2026" : memory.Content);
    entry.Set("similarity", Round3(memory.Similarity));
    entry.Set("metadata", MetadataOrNull(memory));
    entry.Set("created_at", memory.CreatedAt);
    if (!memory.Lifecycle.empty()) entry.Set("lifecycle", memory.Lifecycle);
    // Present only on entries that were cut; a client must read its absence as false.
    if (truncated) entry.Set("truncated", true);
    entries.emplace_back(std::move(entry));
  }
  return Listed("memories", std::move(entries));
}

json::Object RenderDecisions(std::span<const knowledge::Memory> memories) {
  json::Array entries;
  for (const knowledge::Memory& memory : memories) {
    json::Object entry = EntryHead(memory);
    SetIDs(entry, memory);
    entry.Set("content", memory.Content);
    entry.Set("metadata", MetadataOrNull(memory));
    entry.Set("similarity", Round3(memory.Similarity));
    entry.Set("created_at", memory.CreatedAt);
    // Last, so the lifecycle, verification time and evidence close the entry.
    SetTail(entry, memory);
    entries.emplace_back(std::move(entry));
  }
  return Listed("decisions", std::move(entries));
}

// The handlers hold their own copy of deps, by capture or through bind_front, because they run
// long after this call has returned.
void RegisterReadLanes(Router& router, const Deps& deps) {
  const auto transcripts = [deps](const Request& request) {
    // The kind selects the stored rows, the next name goes into the event, and the third is the
    // list key of the answer. The limit is 4 unless the request gives one, and at most 8.
    return TaskKindLane(deps, request, "transcript", "transcripts", "memories", RenderTranscripts, 4, 8);
  };
  const auto decisions = [deps](const Request& request) {
    return TaskKindLane(deps, request, "decision", "decisions", "decisions", RenderDecisions, 5, 20);
  };
  router.Handle("GET /internal/tasks/{task_key}/memory/recall", Access::kOpen,
                std::bind_front(TaskRecall, deps));
  // Recall and search are two paths to one handler, here and for repositories below.
  router.Handle("GET /internal/tasks/{task_key}/memory/search", Access::kOpen,
                std::bind_front(TaskRecall, deps));
  router.Handle("GET /internal/tasks/{task_key}/memory/transcripts", Access::kOpen, transcripts);
  router.Handle("GET /internal/tasks/{task_key}/memory/facts", Access::kOpen,
                std::bind_front(TaskFacts, deps));
  router.Handle("GET /internal/tasks/{task_key}/memory/decisions", Access::kOpen, decisions);
  router.Handle("GET /internal/tasks/{task_key}/scope", Access::kOpen, std::bind_front(TaskScope, deps));
  router.Handle("GET /internal/repos/{repo_id}/memory/recall", Access::kOpen,
                std::bind_front(RepoRecall, deps));
  router.Handle("GET /internal/repos/{repo_id}/memory/search", Access::kOpen,
                std::bind_front(RepoRecall, deps));
  router.Handle("GET /internal/repos/{repo_id}/memory/transcripts", Access::kOpen,
                [deps](const Request& request) {
                  // Kind, renderer and limits have to stay in step with the task lane of the same
                  // name, since they are written out separately.
                  return RepoKindLane(deps, request, "transcript", RenderTranscripts, 4, 8);
                });
  router.Handle("GET /internal/repos/{repo_id}/memory/decisions", Access::kOpen,
                [deps](const Request& request) {
                  return RepoKindLane(deps, request, "decision", RenderDecisions, 5, 20);
                });
  router.Handle("GET /internal/repos/{repo_id}/memory/facts", Access::kOpen,
                std::bind_front(RepoFactsLane, deps));
  // A separate lane from memory/facts above: this one can list invalidated facts, and that one can
  // search by text.
  router.Handle("GET /internal/repos/{repo_id}/facts", Access::kOpen, std::bind_front(RepoFacts, deps));
}

}  // namespace qv::api::memory
