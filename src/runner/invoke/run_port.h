#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/httpapi/request.h"
#include "platform/httpapi/response.h"
#include "platform/logging/logger.h"
#include "runner/core/worker_routes.h"

namespace qv::httpapi {
class Server;
}

// What a run's agent reaches of the worker. The worker's own port serves every repository, task and session
// of the machine, most of it without a token, so a sandbox keeps the agent off it. In its place the run gets
// a loopback listener of its own, whose address holds a token that only the run is told, and which serves of
// the worker's routes only those that concern the run: its own task's lanes, the read lanes of the
// repositories that its task may read, and the search of them all bounded by the task's scope. Anything else
// is answered as a route that does not exist.
namespace qv::runner {

struct RunScope {
  std::string TaskKey;
  int64_t TaskID = 0;
  std::vector<int64_t> RepoIDs;  // Those that the task may read, its own among them.
  // The id of the task that TaskKey names now. A key is unique only within a repository, and the worker's
  // routes take the latest task of a key, which may be another repository's: the run's task lanes are served
  // only while that is the run's own task. Absent, they always are.
  std::function<Result<int64_t>(const Context&)> KeyNames;
  // Whether a run is one of the run's task's, where the worker's route of run material takes a run of any
  // task of the key. Absent, every run is.
  std::function<Result<bool>(const Context&, int64_t run_id)> OwnsRun;
};

// The routes of one run, behind its token. Any number of threads may call it.
class RunRoutes {
 public:
  RunRoutes(RunScope scope, std::string token, std::shared_ptr<const WorkerRoutes> worker);

  // "/run/<token>": what the run's address adds before a route's path.
  const std::string& Prefix() const { return prefix_; }

  httpapi::Reply operator()(const httpapi::Request& request) const;

 private:
  bool InScope(std::span<const std::pair<std::string, std::string>> values) const;
  // Empty while the task key still names the run's own task, else the refusal.
  std::optional<Error> KeyTaken(const Context& ctx) const;
  // Empty unless `values` name a run that is not one of the task's, else the refusal.
  std::optional<Error> OthersRun(const Context& ctx,
                                 std::span<const std::pair<std::string, std::string>> values) const;

  RunScope scope_;
  std::string prefix_;
  std::shared_ptr<const WorkerRoutes> worker_;
};

// The listener, for as long as the object lives.
class RunPort {
 public:
  // Listens on a free loopback port, with a token of its own.
  static Result<std::unique_ptr<RunPort>> Open(const Context& ctx, RunScope scope,
                                               std::shared_ptr<const WorkerRoutes> worker,
                                               logging::Logger log);
  ~RunPort();

  int Port() const;
  // What the run is given as WORKER_URL, "http://127.0.0.1:<port>/run/<token>": the paths of the routes
  // follow it as they follow the worker's own address.
  const std::string& URL() const { return url_; }

 private:
  RunPort(std::unique_ptr<httpapi::Server> server, std::string url);

  std::unique_ptr<httpapi::Server> server_;
  std::string url_;
};

}  // namespace qv::runner
