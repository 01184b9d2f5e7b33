/*
 * Offers the folder lookup of resolve.cpp as one GET route. The path is checked before the
 * database is needed, so a relative or missing path gets its 400 even without one; a folder that
 * nothing holds gets a 404.
 */
#include "api/repos/routes.h"

#include <functional>

#include "api/repos/resolve.h"
#include "base/path.h"
#include "platform/config/config.h"

namespace qv::api::repos {
namespace {

Reply Resolve(const Deps& deps, const Request& request) {
  const std::string folder = request.Query("path");
  if (folder.empty() || !path::IsAbs(folder)) return DetailErr(400, "path must be an absolute folder path");
  db::Pool& pool = *TRY(deps.RequirePool());
  const auto holder = TRY(FindHolder(request.Ctx, pool, folder, config::Current()->WorktreeRoot()));
  if (!holder) return DetailErr(404, "no registered repository holds {}", folder);
  return WriteJSON(200, *holder);
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/repos/resolve", Access::kOpen, std::bind_front(Resolve, deps));
}

}  // namespace qv::api::repos
