#include "api/artifacts/image_watch.h"

#include <memory>

namespace qv::api::artifacts {
namespace {

// A task without a running watch is answered as one whose watch is not active.
Reply Status(const imagewatch::WatchSet& watches, const Request& request) {
  const std::shared_ptr<const imagewatch::Watch> watch = watches.Get(request.PathValue("task_key"));
  if (watch == nullptr) return WriteJSON(200, json::Object{{"active", false}});
  return WriteJSON(200, watch->CurrentStatus());
}

}  // namespace

void RegisterImageWatch(Router& router, const Deps&, const imagewatch::WatchSet& watches) {
  router.Handle("GET /internal/tasks/{task_key}/image-watch", Access::kOpen,
                std::bind_front(Status, std::cref(watches)));
}

}  // namespace qv::api::artifacts
