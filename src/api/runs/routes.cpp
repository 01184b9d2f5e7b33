/*
 * Serves a task's runs as an index, newest first, and the long texts of one run page by page. The
 * index holds no text itself, only pointers that a reader follows to the material route. Both
 * routes check their parameters before they look at the pool, so a bad request gets 400 even
 * without a database. Paging goes by run id in the index and by offset in a text, where a version
 * guards against a source that changes between two reads.
 */
#include "api/runs/routes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/text.h"
#include "context/runmaterial/runmaterial.h"

namespace qv::api::runs {
namespace {

constexpr size_t kPageSize = 20;
constexpr Duration kReadLimit = 5s;

struct Run {
  int64_t ID = 0;
  int64_t Attempt = 0;
  std::string Status;
};

Error Unavailable() { return DetailErr(503, "run material unavailable"); }

// `fallback` when the value is absent or empty, and nothing when it is no integer.
std::optional<int64_t> IntOr(const Request& request, std::string_view name, int64_t fallback) {
  const std::string text = request.Query(name);
  // Nothing and the fallback stay distinct, so "x" can be refused while an absent parameter is
  // not.
  return text.empty() ? fallback : ParseInt(text);
}

Reply Index(const Deps& deps, const Request& request) {
  // Paging goes by id and not by a row offset, so runs added between two requests do not shift the
  // next page.
  constexpr std::string_view kSelect = R"(
      SELECT r.id, r.attempt, r.status FROM task_runs r JOIN tasks t ON t.id = r.task_id
      WHERE t.task_key = $1 AND r.id < $2::bigint ORDER BY r.id DESC LIMIT $3)";
  // Text that is no integer becomes 0 and is refused by the same check as 0 and negative values.
  const int64_t before = IntOr(request, "before_id", std::numeric_limits<int64_t>::max()).value_or(0);
  if (before <= 0) return DetailErr(400, "invalid before_id");
  if (deps.Pool == nullptr) return Unavailable();

  const std::string key = request.PathValue("task_key");
  const CancelScope ctx = request.Ctx.WithTimeout(kReadLimit);
  const Result<std::vector<Run>> page = deps.Pool->Query<Run>(ctx, kSelect, key, before, kPageSize);
  if (!page) return Unavailable();
  const auto entry = [&](const Run& run) {
    return json::Object{{"run_id", run.ID},
                        {"attempt", run.Attempt},
                        {"status", run.Status},
                        {"output", runmaterial::Pointer(key, run.ID, "output", 0)},
                        {"error", runmaterial::Pointer(key, run.ID, "error", 0)}};
  };
  // An empty page has no last run, so it hands back the `before_id` it was asked with. A full page
  // counts as a sign of more: with exactly 20 runs, the first page says true and the next is empty
  // and says false.
  return WriteJSON(200, {{"runs", Transform(*page, entry)},
                         {"next_before_id", page->empty() ? before : page->back().ID},
                         {"has_more", page->size() == kPageSize}});
}

std::optional<runmaterial::Request> WantedPage(const Request& request) {
  const auto run_id = request.PathID("run_id");
  const auto event_id = IntOr(request, "event_id", 0);
  const auto offset = IntOr(request, "offset", 0);
  const auto limit = IntOr(request, "limit", runmaterial::kMaxLimit);
  // All optionals are tested before they are dereferenced below. An `event_id` of 0, the default,
  // is accepted.
  if (!run_id || !event_id || *event_id < 0 || !offset || !limit) return std::nullopt;
  const runmaterial::Request wanted{.TaskKey = request.PathValue("task_key"),
                                    .RunID = *run_id,
                                    .Field = Or(request.Query("field"), "output"),
                                    .EventID = *event_id,
                                    .Offset = *offset,
                                    .Limit = *limit};
  // Covers what the checks above let through, such as a limit of 0, an offset past the upper bound
  // or an unknown field name.
  if (!runmaterial::Validate(wanted)) return std::nullopt;
  return wanted;
}

Reply Material(const Deps& deps, const Request& request) {
  const auto wanted = TRY(OrDetail(WantedPage(request), 400, "invalid run material bounds or field"));
  if (deps.Pool == nullptr) return Unavailable();

  const CancelScope ctx = request.Ctx.WithTimeout(kReadLimit);
  const Result<runmaterial::Page> page = runmaterial::Read(ctx, *deps.Pool, wanted);
  // Has to come before the general failure check, which would otherwise turn a run that is not in
  // this task into a 503.
  if (page.Is(db::kErrNoRows)) return DetailErr(404, "run material not found in this task");
  if (!page) return Unavailable();
  const std::string version = request.Query("source_version");
  // A reader sends back the version from its first page. On a mismatch the text has changed, and
  // joining the pages would mix two texts, so it has to start again. Without the parameter nothing
  // is compared.
  if (!version.empty() && version != page->Version) {
    return DetailErr(409, "source changed; restart bounded read");
  }
  return WriteJSON(200, *page);
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/tasks/{task_key}/runs", Access::kOpen, std::bind_front(Index, deps));
  router.Handle("GET /internal/tasks/{task_key}/runs/{run_id}/material", Access::kOpen,
                std::bind_front(Material, deps));
}

}  // namespace qv::api::runs
