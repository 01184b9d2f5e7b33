#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "api/capabilities.h"
#include "base/result.h"
#include "knowledge/embed/embed.h"
#include "mcp/mcpreg/vendors/report.h"
#include "platform/db/db.h"
#include "platform/httpapi/router.h"  // IWYU pragma: export
#include "platform/logging/logger.h"
#include "runner/compact/compact.h"

namespace qv::scheduler {
class Scheduler;
}
namespace qv::corpus {
class Indexer;
}
namespace qv::api::decisions {
struct Gate;
}

// The worker's routes. Each group is a folder with one `Register`, which app/routes.cpp calls:
//
//   void Register(Router& router, const Deps& deps) {
//     router.Handle("POST /internal/things/{id}", Access::kToken, std::bind_front(Rename, deps));
//   }
namespace qv::api {

using httpapi::Access;
using httpapi::BindJSON;
using httpapi::BindOptionalJSON;
using httpapi::DetailErr;
using httpapi::ErrorErr;
using httpapi::OrDetail;
using httpapi::OrError;
using httpapi::Reply;
using httpapi::Request;
using httpapi::Router;
using httpapi::WriteJSON;

// What handlers reach the rest of the worker through. Each route keeps a copy; what it points to outlives
// every request. A member is empty when the worker runs without that service.
struct Deps {
  db::Pool* Pool = nullptr;
  logging::Logger Log;
  std::shared_ptr<embed::Embedder> Embedder;  // Made at start-up; Disabled without a service.
  scheduler::Scheduler* Sched = nullptr;
  std::function<bool()> ConsumerRunning;
  // Stops the task's execution in this process, and says whether there was one.
  std::function<bool(int64_t task_id)> CancelTask;
  // The task runner's compaction, which also archives the transcripts.
  std::function<Result<runner::CompactResult>(const Context& ctx, int64_t task_id, std::string_view reason,
                                              std::string_view instructions)>
      CompactTask;
  // Asks the worker to stop, so that it can be started again with normal rights. It returns at once.
  std::function<void()> ReleaseElevation;
  // The worker's corpus ingestions.
  std::shared_ptr<corpus::Indexer> Corpus;
  // Looks at each agent program that can mount MCP servers. The worker always sets it.
  std::function<std::vector<mcpreg::VendorProbe>(const Context& ctx)> ProbeMCPVendors;
  // The side-effect gate behind the decision routes.
  std::shared_ptr<const decisions::Gate> DecisionGate;
  Capabilities Caps;

  // The pool, or the usual refusal: `db::Pool& pool = *TRY(deps.RequirePool());`
  Result<db::Pool*> RequirePool() const {
    if (Pool == nullptr) return DetailErr(503, "Database unavailable");
    return Pool;
  }
};

// Adds a group's routes.
using Registrar = std::function<void(Router& router, const Deps& deps)>;

}  // namespace qv::api
