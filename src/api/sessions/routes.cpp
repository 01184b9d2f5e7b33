#include "api/sessions/routes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/tasks/handlers.h"
#include "backends/vendors/registry.h"
#include "base/channel.h"
#include "base/thread_group.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/config/settings.h"
#include "platform/db/outage_watch.h"
#include "platform/proc/proc.h"
#include "runner/core/process_marks.h"
#include "runner/core/waiting.h"
#include "sessions/claude/claude.h"
#include "sessions/claude_home.h"
#include "sessions/codex/codex.h"
#include "sessions/gemini/gemini.h"
#include "sessions/pi/pi.h"
#include "sessions/search/search.h"
#include "sessions/stop.h"
#include "sessions/usage.h"

namespace qv::api::sessions {
namespace {

namespace ss = qv::sessions;

constexpr Duration kUsageWait = 150ms;

// What a route group needs of one agent program's reader.
struct Vendor {
  std::string_view Key;           // The path segment is Key + "-sessions".
  std::string_view Backend;       // Asked whether the program is installed.
  std::string_view NoTranscript;  // "{}" stands for the session id.
  std::function<ss::Rows(int64_t limit, bool active_only)> List;
  std::function<void(json::Object& answer)> HomeKeys;
  std::function<json::Object(std::string_view id, int64_t since, int64_t max, const logging::Logger& log)>
      Tail;
  std::function<json::Object(std::string_view id, int64_t before, int64_t max, const logging::Logger& log)>
      Earlier;
  std::function<Result<json::Object>(std::string_view id, int64_t offset, int64_t block)> Expand;
};

const std::vector<Vendor>& Vendors() {
  static const std::vector<Vendor> kVendors = {
      {.Key = "claude",
       .Backend = "anthropic",
       .NoTranscript = "no transcript for session '{}'",
       .List = ss::ListClaudeSessions,
       .HomeKeys =
           [](json::Object& answer) {
             const std::string home = ss::ClaudeHome();
             answer.Set("claude_home", home);
             answer.Set("home_exists", os::IsDir(home));
           },
       .Tail = ss::TailClaudeSession,
       .Earlier = ss::EarlierClaudeSession,
       .Expand = ss::ExpandClaudeSession},
      {.Key = "codex",
       .Backend = "openai",
       .NoTranscript = "no Codex rollout for session '{}'",
       .List = ss::ListCodexSessions,
       .HomeKeys =
           [](json::Object& answer) {
             answer.Set("codex_home", ss::CodexHome());
             answer.Set("home_exists", os::IsDir(ss::CodexSessionsDir()));
           },
       .Tail = ss::TailCodexSession,
       .Earlier = ss::EarlierCodexSession,
       .Expand = ss::ExpandCodexSession},
      {.Key = "gemini",
       .Backend = "google",
       .NoTranscript = "no Gemini transcript for session '{}'",
       .List = ss::ListGeminiSessions,
       .HomeKeys =
           [](json::Object& answer) {
             const std::string home = ss::GeminiHome();
             answer.Set("gemini_home", home);
             answer.Set("home_exists", os::IsDir(home));
           },
       .Tail = ss::TailGeminiSession,
       .Earlier = ss::EarlierGeminiSession,
       .Expand = ss::ExpandGeminiSession},
      {.Key = "pi",
       .Backend = "pi",
       .NoTranscript = "no Pi transcript for session '{}'",
       .List = ss::ListPiSessions,
       .HomeKeys = [](json::Object&) {},
       .Tail = ss::TailPiSession,
       .Earlier = ss::EarlierPiSession,
       .Expand = ss::ExpandPiSession},
  };
  return kVendors;
}

// The first value of the key as a base-10 integer, else the default.
int64_t IntParam(const Request& request, std::string_view key, int64_t fallback) {
  const std::vector<std::string> values = request.QueryAll(key);
  if (values.empty()) return fallback;
  return ParseInt(values.front()).value_or(fallback);
}

Error SessionReplyErr(const Error& error) {
  return DetailErr(ss::SessionErrStatus(error).value_or(500), error.Message());
}

// Background calls of the usage source, which may outlive their request; joined when the routes go.
struct UsageCalls {
  ThreadGroup Threads;
};

json::Value UsageWithin(const Deps& deps, UsageCalls& calls, const Context& ctx, std::string_view vendor,
                        const ss::Rows& rows) {
  auto result = std::make_shared<Channel<json::Value>>(1);
  logging::Go(calls.Threads, deps.Log, "session usage",
              [usage = deps.Caps.Usage, pool = deps.Pool, ctx = ctx.Detached(), vendor = std::string(vendor),
               rows, result] { result->TrySend(usage->SessionUsageLimits(ctx, pool, vendor, rows)); });
  return result->ReceiveFor(ctx, kUsageWait).value_or(json::Value());
}

Reply List(const Vendor& vendor, const Deps& deps, const std::shared_ptr<UsageCalls>& calls,
           const Request& request) {
  const int64_t limit = IntParam(request, "limit", 60);
  const bool active_only = request.Query("live_only") == "true";
  ss::Rows rows = vendor.List(limit, active_only);
  json::Object answer;
  vendor.HomeKeys(answer);
  answer.Set("cli_installed", vendors::Get(vendor.Backend).IsAvailable());
  {
    // A list never fails: rows that the database cannot link to their tasks are listed as they are.
    db::OutageWatch outage;
    ss::EnrichSessions(request.Ctx, deps.Pool, deps.Log, SessionEnrichDirs(), rows);
    outage.Survived();
  }
  rows = ss::DedupeSessions(std::move(rows));
  json::Value usage;
  if (deps.Caps.Usage != nullptr && !(request.HasQuery("usage") && request.Query("usage") == "0")) {
    usage = UsageWithin(deps, *calls, request.Ctx, vendor.Key, rows);
  }
  json::Array sessions;
  sessions.reserve(rows.size());
  for (ss::Row& row : rows) sessions.emplace_back(std::move(row));
  answer.Set("sessions", std::move(sessions));
  answer.Set("usage_limits", std::move(usage));
  return WriteJSON(200, answer);
}

Reply TailSession(const Vendor& vendor, const Deps& deps, const Request& request) {
  const std::string id = request.PathValue("session_id");
  const int64_t max = IntParam(request, "max_events", 3000);
  const json::Object page = request.HasQuery("before")
                                ? vendor.Earlier(id, IntParam(request, "before", 0), max, deps.Log)
                                : vendor.Tail(id, IntParam(request, "since", 0), max, deps.Log);
  if (page["exists"] != json::Value(true))
    return DetailErr(404, fmt::format(fmt::runtime(vendor.NoTranscript), id));
  return WriteJSON(200, page);
}

Reply Block(const Vendor& vendor, const Request& request) {
  const std::vector<std::string> offsets = request.QueryAll("offset");
  const std::optional<int64_t> offset = offsets.empty() ? std::nullopt : ParseInt(offsets.front());
  if (!offset) return DetailErr(400, "offset must be a byte offset");
  Result<json::Object> block =
      vendor.Expand(request.PathValue("session_id"), *offset, IntParam(request, "block", 0));
  if (!block) return SessionReplyErr(block.error());
  return WriteJSON(200, *block);
}

Reply DeleteGemini(const Deps& deps, const Request& request) {
  const std::string id = request.PathValue("session_id");
  if (Status deleted = ss::DeleteGeminiSession(request.Ctx, id, deps.Log); !deleted) {
    return SessionReplyErr(deleted.error());
  }
  return WriteJSON(200, {{"ok", true}, {"deleted", id}});
}

Reply DeleteClaude(const Deps& deps, const Request& request) {
  Result<ss::DeleteResult> result = ss::DeleteClaudeSession(request.PathValue("session_id"), deps.Log);
  if (!result) return SessionReplyErr(result.error());
  return WriteJSON(200, *result);
}

struct StopBody {
  int64_t TaskID = 0;
  std::string TaskKey;

  static void Fields(auto& self, auto&& field) {
    field("task_id", self.TaskID);
    field("task_key", self.TaskKey);
  }
};

struct Task {
  int64_t ID = 0;
  std::string Key;
};

// The task that owns the session: the one named by id, else the one of the session's open run, else the
// newest task of the key named. Only a task found here lends its key to the kill by pattern.
std::optional<Task> StoppedTask(const Context& ctx, db::Pool& pool, std::string_view session,
                                const StopBody& body) {
  using Found = std::tuple<int64_t, std::string>;
  Result<std::optional<Found>> found = std::optional<Found>();
  if (body.TaskID > 0) {
    found =
        pool.QueryOptional<Found>(ctx, "SELECT id::bigint, task_key FROM tasks WHERE id = $1", body.TaskID);
  } else {
    found = pool.QueryOptional<Found>(ctx, R"(
        SELECT t.id::bigint, t.task_key FROM task_runs r JOIN tasks t ON t.id = r.task_id
        WHERE r.session_id = $1 AND r.finished_at IS NULL ORDER BY r.id DESC LIMIT 1)",
                                      session);
    const std::string key = Or(ss::GeminiTaskKey(session), body.TaskKey);
    if (found && !*found && !key.empty()) {
      found = pool.QueryOptional<Found>(
          ctx, "SELECT id::bigint, task_key FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1", key);
    }
  }
  if (!found || !*found) return std::nullopt;
  return Task{.ID = std::get<0>(**found), .Key = std::get<1>(**found)};
}

Reply Stop(const Deps& deps, const Request& request) {
  const std::string session = request.PathValue("session_id");
  if (session.empty()) return DetailErr(400, "session_id required");
  if (!ss::IsSessionID(session)) return DetailErr(400, "invalid session_id");
  StopBody body = TRY(httpapi::BindLenientJSON<StopBody>(request));
  if (body.TaskID == 0) body.TaskID = ParseInt(request.Query("task_id")).value_or(0);
  if (body.TaskKey.empty()) body.TaskKey = request.Query("task_key");

  // The processes end whatever the database says, and the stop is answered as done: what the database
  // could not record is in the log.
  db::OutageWatch outage;
  std::optional<Task> task;
  if (deps.Pool != nullptr) {
    task = StoppedTask(request.Ctx, *deps.Pool, session, body);
    if (task) {
      if (deps.CancelTask) deps.CancelTask(task->ID);
      if (Status recorded = tasks::RecordCancel(request.Ctx, *deps.Pool, task->ID); !recorded) {
        deps.Log.Warn("session stop: the task's cancel was not recorded",
                      {{"session_id", session}, {"task_id", task->ID}, {"err", recorded.error()}});
      } else {
        // As after the task cancel route: the tasks that wait for this one may start now.
        runner::WakeWaiting(request.Ctx, *deps.Pool, deps.Log, task->ID, /*after_release=*/true);
      }
    }
  }
  ss::KillRegistered(session);
  proc::KillByPattern(session);
  if (task) {
    proc::KillByPattern(task->Key);
    runner::EndTaskProcesses(*deps.Pool, task->ID);
  }
  outage.Survived();
  return WriteJSON(200, {{"ok", true}, {"session_id", session}});
}

// A value that is no integer counts as 0, which the search reads as its default.
int64_t SearchParam(const Request& request, std::string_view key) { return IntParam(request, key, 0); }

Reply Search(const Deps& deps, const Request& request) {
  ss::SearchOptions options{.Query = request.Query("q"),
                            .ScanLimit = SearchParam(request, "scan_limit"),
                            .PerSession = SearchParam(request, "per_session"),
                            .Limit = SearchParam(request, "limit")};
  for (std::string& name : SplitTrimmed(request.Query("providers"), ",")) {
    if (!name.empty()) options.Providers.push_back(std::move(name));
  }
  // Names that are asked for but unknown are skipped; with none known, nothing is searched.
  if (!request.Query("providers").empty() && options.Providers.empty()) options.Providers.emplace_back();
  Result<json::Object> found =
      ss::SearchSessions(request.Ctx, deps.Pool, deps.Log, SessionEnrichDirs(), options);
  if (!found) return DetailErr(503, found.error().Message());
  return WriteJSON(200, *found);
}

}  // namespace

ss::EnrichDirs SessionEnrichDirs() {
  return {.Worktree = config::Current()->WorktreeRoot(), .Root = config::RootDir()};
}

void Register(Router& router, const Deps& deps) {
  auto calls = std::make_shared<UsageCalls>();
  for (const Vendor& vendor : Vendors()) {
    const std::string base = "/internal/" + std::string(vendor.Key) + "-sessions";
    router.Handle("GET " + base, Access::kOpen, [&vendor, deps, calls](const Request& request) {
      return List(vendor, deps, calls, request);
    });
    router.Handle("GET " + base + "/{session_id}/tail", Access::kOpen,
                  [&vendor, deps](const Request& request) { return TailSession(vendor, deps, request); });
    router.Handle("GET " + base + "/{session_id}/block", Access::kOpen,
                  [&vendor](const Request& request) { return Block(vendor, request); });
    router.Handle("POST " + base + "/{session_id}/stop", Access::kToken, std::bind_front(Stop, deps));
  }
  router.Handle("DELETE /internal/claude-sessions/{session_id}", Access::kToken,
                std::bind_front(DeleteClaude, deps));
  router.Handle("DELETE /internal/gemini-sessions/{session_id}", Access::kToken,
                std::bind_front(DeleteGemini, deps));
  router.Handle("GET /internal/sessions/search", Access::kOpen, std::bind_front(Search, deps));
  router.Handle("POST /internal/sessions/{session_id}/stop", Access::kToken, std::bind_front(Stop, deps));
}

}  // namespace qv::api::sessions
