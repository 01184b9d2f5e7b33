#include "runner/invoke/run_port.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/httpapi/pattern.h"
#include "platform/httpapi/server.h"

namespace qv::runner {
namespace {

constexpr size_t kTokenBytes = 32;
// An agent has little cause to hold many connections open, and each one holds a thread of the worker.
constexpr size_t kMaxConnections = 32;

// How a route is bound to the run, besides the values of its path: `{task_key}` must be the run's own task,
// `{repo_id}` a repository that the task may read.
enum class Bound {
  kByPath,
  kByTaskQuery,  // A search across repositories, which the task's key in its query bounds by the task's
                 // scope.
  kBySession,    // The secret broker's, whose token binds it to the run's own session whatever task the key
                 // names.
};

struct RunRoute {
  std::string_view Pattern;
  Bound By = Bound::kByPath;
};

// What a run may ask of the worker: the lanes that its prompt and its tools name.
constexpr RunRoute kRunRoutes[] = {
    {"GET /internal/tasks/{task_key}/messages/inbox"},
    {"GET /internal/tasks/{task_key}/messages/thread"},
    {"POST /internal/tasks/{task_key}/messages/send"},
    {"GET /internal/tasks/{task_key}/artifacts"},
    {"GET /internal/tasks/{task_key}/artifacts/{id}"},
    {"GET /internal/tasks/{task_key}/artifacts/{id}/content"},
    {"POST /internal/tasks/{task_key}/artifacts/save"},
    {"GET /internal/tasks/{task_key}/memory/recall"},
    {"GET /internal/tasks/{task_key}/memory/search"},
    {"GET /internal/tasks/{task_key}/memory/transcripts"},
    {"GET /internal/tasks/{task_key}/memory/facts"},
    {"GET /internal/tasks/{task_key}/memory/decisions"},
    {"GET /internal/tasks/{task_key}/memory/relationships"},
    {"POST /internal/tasks/{task_key}/memory/remember"},
    {"POST /internal/tasks/{task_key}/memory/save"},
    {"POST /internal/tasks/{task_key}/memory/facts"},
    {"POST /internal/tasks/{task_key}/memory/decisions"},
    {"POST /internal/tasks/{task_key}/memory/feedback"},
    {"POST /internal/tasks/{task_key}/memory/relationships"},
    {"POST /internal/tasks/{task_key}/facts"},
    {"POST /internal/tasks/{task_key}/decisions"},
    {"POST /internal/tasks/{task_key}/relationships"},
    {"GET /internal/tasks/{task_key}/corpus/search"},
    {"GET /internal/tasks/{task_key}/repo-map"},
    {"GET /internal/tasks/{task_key}/scope"},
    {"GET /internal/tasks/{task_key}/image-watch"},
    {"GET /internal/tasks/{task_key}/runs/{run_id}/material"},
    {"POST /internal/tasks/{task_key}/gate"},
    {"POST /internal/tasks/{task_key}/secret-exec", Bound::kBySession},
    {"GET /internal/repos/{repo_id}/repo-map"},
    {"GET /internal/repos/{repo_id}/corpus/search"},
    {"GET /internal/repos/{repo_id}/memory/recall"},
    {"GET /internal/repos/{repo_id}/memory/search"},
    {"GET /internal/repos/{repo_id}/memory/transcripts"},
    {"GET /internal/repos/{repo_id}/memory/facts"},
    {"GET /internal/repos/{repo_id}/memory/decisions"},
    {"GET /internal/corpus/search", Bound::kByTaskQuery},
};

struct CompiledRoute {
  httpapi::Pattern Pattern;
  Bound By;
};

const std::vector<CompiledRoute>& CompiledRoutes() {
  static const std::vector<CompiledRoute> kCompiled = [] {
    std::vector<CompiledRoute> routes;
    for (const RunRoute& route : kRunRoutes) routes.push_back({httpapi::Pattern(route.Pattern), route.By});
    return routes;
  }();
  return kCompiled;
}

// Whether the worker's handler finds the run's task by its key, which names the latest task of that key.
bool TakesTheTaskByKey(const CompiledRoute& route, std::span<const std::string> segments) {
  if (route.By != Bound::kByPath) return route.By == Bound::kByTaskQuery;
  return std::ranges::any_of(
      route.Pattern.Values(segments),
      [](const std::pair<std::string, std::string>& value) { return value.first == "task_key"; });
}

// As the worker's router has it, which redirects any other form to this one.
bool IsCanonical(std::string_view raw_path) {
  std::string clean = path::kSlash.Clean(raw_path);
  if (raw_path.ends_with('/') && clean != "/") clean += '/';
  return clean == raw_path;
}

// The path after the run's prefix, for a request that carries the token; the token is compared in constant
// time.
std::optional<std::string_view> Behind(std::string_view raw_path, std::string_view prefix) {
  if (raw_path.size() <= prefix.size() || raw_path[prefix.size()] != '/') return std::nullopt;
  if (!crypto::ConstantTimeEqual(raw_path.substr(0, prefix.size()), prefix)) return std::nullopt;
  return raw_path.substr(prefix.size());
}

httpapi::Response NotFound(std::string_view path) {
  return httpapi::WriteJSON(404, json::Object{{"error", "endpoint not found"}, {"path", path}});
}

}  // namespace

RunRoutes::RunRoutes(RunScope scope, std::string token, std::shared_ptr<const WorkerRoutes> worker)
    : scope_(std::move(scope)), prefix_("/run/" + token), worker_(std::move(worker)) {}

bool RunRoutes::InScope(std::span<const std::pair<std::string, std::string>> values) const {
  return std::ranges::all_of(values, [&](const std::pair<std::string, std::string>& value) {
    const auto& [name, text] = value;
    if (name == "task_key") return text == scope_.TaskKey;
    if (name == "repo_id") {
      const std::optional<int64_t> id = ParseInt(text);
      return id && std::ranges::find(scope_.RepoIDs, *id) != scope_.RepoIDs.end();
    }
    return true;
  });
}

std::optional<Error> RunRoutes::KeyTaken(const Context& ctx) const {
  if (!scope_.KeyNames) return std::nullopt;
  const Result<int64_t> named = scope_.KeyNames(ctx);
  if (!named) return httpapi::DetailErr(503, "database unavailable");
  if (*named == scope_.TaskID) return std::nullopt;
  return httpapi::DetailErr(
      409, "task '{}' now names a later task of another repository, whose lanes are not this run's",
      scope_.TaskKey);
}

std::optional<Error> RunRoutes::OthersRun(const Context& ctx,
                                          std::span<const std::pair<std::string, std::string>> values) const {
  const auto run = std::ranges::find(values, "run_id", &std::pair<std::string, std::string>::first);
  if (run == values.end() || !scope_.OwnsRun) return std::nullopt;
  const std::optional<int64_t> id = ParseInt(run->second);
  if (!id) return std::nullopt;  // The worker's handler refuses it.
  const Result<bool> owned = scope_.OwnsRun(ctx, *id);
  if (!owned) return httpapi::DetailErr(503, "database unavailable");
  if (*owned) return std::nullopt;
  return httpapi::DetailErr(404, "run material not found in this task");
}

httpapi::Reply RunRoutes::operator()(const httpapi::Request& request) const {
  const std::optional<std::string_view> inner = Behind(request.RawPath, prefix_);
  // The prefix holds no escapes, so the decoded path begins with it too.
  if (!inner || !IsCanonical(request.RawPath)) return NotFound(request.Path);
  const std::string path = request.Path.substr(std::min(prefix_.size(), request.Path.size()));

  const std::vector<std::string> segments = httpapi::PathSegments(*inner);
  const auto route = std::ranges::find_if(CompiledRoutes(), [&](const CompiledRoute& each) {
    return each.Pattern.Matches(request.Method, segments) && InScope(each.Pattern.Values(segments));
  });
  if (route == CompiledRoutes().end()) return NotFound(path);
  if (TakesTheTaskByKey(*route, segments)) {
    if (std::optional<Error> refused = KeyTaken(request.Ctx)) return std::move(*refused);
  }
  if (std::optional<Error> refused = OthersRun(request.Ctx, route->Pattern.Values(segments))) {
    return std::move(*refused);
  }

  httpapi::Request forwarded = request;
  forwarded.RawPath = std::string(*inner);
  forwarded.Path = path;
  forwarded.PathValues.clear();
  if (route->By == Bound::kByTaskQuery) {
    url::Values query = url::Values::Parse(request.RawQuery);
    query.Set("task_key", scope_.TaskKey);
    forwarded.RawQuery = query.Encode();
  }
  return (*worker_)(forwarded);
}

Result<std::unique_ptr<RunPort>> RunPort::Open(const Context& ctx, RunScope scope,
                                               std::shared_ptr<const WorkerRoutes> worker,
                                               logging::Logger log) {
  RunRoutes routes(std::move(scope), crypto::RandomHex(kTokenBytes), std::move(worker));
  const std::string prefix = routes.Prefix();
  std::unique_ptr<httpapi::Server> server = TRY(httpapi::Server::Start(
      ctx, {.Host = "127.0.0.1", .Port = 0, .MaxConnections = kMaxConnections, .Log = std::move(log)},
      std::move(routes)));
  std::string url = server->URL() + prefix;
  return std::unique_ptr<RunPort>(new RunPort(std::move(server), std::move(url)));
}

RunPort::RunPort(std::unique_ptr<httpapi::Server> server, std::string url)
    : server_(std::move(server)), url_(std::move(url)) {}

RunPort::~RunPort() = default;

int RunPort::Port() const { return server_->Port(); }

}  // namespace qv::runner
