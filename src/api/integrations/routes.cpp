/*
 * Serves the connector kinds and, for one stored integration, a connection test, a preview, a sync
 * and the run history. All but Kinds go through IntegrationID first, which proves that the
 * database is configured and the row exists before anything else is read. Preview and sync are one
 * handler, Run, with its dry_run argument bound at registration. Error text from a connector or a
 * sync passes through Shown on its way into a reply.
 */
#include "api/integrations/routes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/scope/scope.h"
#include "base/text.h"
#include "intake/connectors/connector.h"
#include "intake/trackers/sync.h"
#include "vault/redactor.h"

namespace qv::api::integrations {
namespace {

// A field that the body leaves out keeps its default, and Run hands that default on to the sync.
// Fields ties each JSON name to its member.
struct SyncBody {
  std::string Assignee;
  std::vector<std::string> ExternalIDs;
  int64_t Limit = 0;
  std::string TargetType;
  // Unset, not 0, when the body names no parent.
  std::optional<int64_t> IdeasParentID;

  static void Fields(auto& self, auto&& field) {
    field("assignee", self.Assignee);
    field("external_ids", self.ExternalIDs);
    field("limit", self.Limit);
    field("target_type", self.TargetType);
    field("ideas_parent_id", self.IdeasParentID);
  }
};

// The integration that the path names, once it is known to exist.
Result<int64_t> IntegrationID(const Deps& deps, const Request& request) {
  // The checks go from the id to the pool to the row: "abc" and "-3" get 400 even without a
  // database, and an id is looked up only once it is known to be positive.
  const std::optional<int64_t> id = ParseInt(request.PathValue("id"));
  if (!id || *id <= 0) return DetailErr(400, "id must be a positive integer");
  if (deps.Pool == nullptr) return DetailErr(503, "database not configured");
  // The cast keeps the parameter 64 bits wide whatever the column's width, so an id such as
  // 99999999999 finds no row and gets 404.
  const Result<std::optional<int64_t>> found =
      deps.Pool->QueryOptional<int64_t>(request.Ctx, "SELECT 1 FROM integrations WHERE id = $1::bigint", *id);
  // Two layers to unwrap: a failed query passes its own error on, while a query that worked and
  // found no row leaves the optional empty.
  if (!found) return found.error();
  if (!*found) return DetailErr(404, "integration not found");
  return *id;
}

// Replaces vault values in the message, since the result is put into replies.
std::string Shown(const Error& error) { return vault::Redact(error.Message()).Text; }

Reply Kinds(const Request&) { return WriteJSON(200, {{"kinds", connectors::Kinds()}}); }

// A connector that cannot be built or does not pass its test is this route's answer, not its
// failure: both give 200 with ok false. Only a row that cannot be loaded gives 500.
Reply Test(const Deps& deps, const Request& request) {
  const int64_t id = TRY(IntegrationID(deps, request));
  const trackers::Integration integration =
      TRY(OrDetail(trackers::LoadIntegration(request.Ctx, *deps.Pool, id), 500));
  const Result<std::unique_ptr<connectors::Connector>> connector =
      trackers::ConnectorFor(request.Ctx, deps.Pool, integration);
  if (!connector) return WriteJSON(200, {{"ok", false}, {"error", Shown(connector.error())}});
  // Filled in by the connector's Test and sent even when the test fails, with whatever had been
  // learned by then.
  connectors::Info info;
  const Status tested = (*connector)->Test(request.Ctx, info);
  if (!tested) return WriteJSON(200, {{"ok", false}, {"error", Shown(tested.error())}, {"info", info}});
  return WriteJSON(200, {{"ok", true}, {"info", info}});
}

// The body is optional, and what could be read of a bad one is used; but one too large is refused, since the
// filters that it held would be lost and the sync would take everything.
Result<SyncBody> ReadSyncBody(const Request& request) {
  SyncBody body;
  const Result<std::string> text = httpapi::ReadBody(request);
  if (text.Is(httpapi::kErrRequestTooLarge)) return text.error();
  // Decoding writes straight into body and its error is dropped, so a body such as "not json"
  // leads to a sync with the defaults.
  if (text && !IsBlank(*text)) json::DecodeFirstInto(*text, body).Ignore();
  return body;
}

// The parameter order matters to Register: bind_front fixes deps and dry_run, and the router
// supplies the request.
Reply Run(const Deps& deps, bool dry_run, const Request& request) {
  const int64_t id = TRY(IntegrationID(deps, request));
  SyncBody body = TRY(ReadSyncBody(request));
  // An out parameter, so that what the sync had counted is still at hand when it fails.
  trackers::SyncResult result;
  // The strings and ids are moved out of body, which must not be read after this call.
  const Status synced = trackers::RunSync(request.Ctx, *deps.Pool, deps.Log, id,
                                          {.Trigger = "manual",
                                           .Assignee = std::move(body.Assignee),
                                           .IDs = std::move(body.ExternalIDs),
                                           .Limit = body.Limit,
                                           .DryRun = dry_run,
                                           .Target = std::move(body.TargetType),
                                           .IdeaParentID = body.IdeasParentID},
                                          result);
  if (!synced) {
    // Unlike DetailErr, this refusal carries the result beside the message, so the client can see
    // how far the sync got.
    return httpapi::Refuse(WriteJSON(502, {{"detail", Shown(synced.error())}, {"result", result}}));
  }
  return WriteJSON(200, result);
}

Reply Runs(const Deps& deps, const Request& request) {
  const int64_t id = TRY(IntegrationID(deps, request));
  // Gives 10 runs when no limit is named and at most 50: limit=500 becomes 50, and limit=0 becomes
  // 1.
  const int64_t limit = scope::ClampLimit(request, 10, 50);
  const std::vector<trackers::IntegrationRun> runs =
      TRY(OrDetail(trackers::ListIntegrationRuns(request.Ctx, *deps.Pool, id, limit), 500));
  return WriteJSON(200, {{"count", runs.size()}, {"runs", runs}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/integrations/kinds", Access::kOpen, Kinds);
  // The dashboard alone starts these: they call the tracker with the stored credential, and a sync files
  // tasks.
  router.Handle("POST /internal/integrations/{id}/test", Access::kLiveToken, std::bind_front(Test, deps));
  router.Handle("POST /internal/integrations/{id}/preview", Access::kLiveToken,
                std::bind_front(Run, deps, true));
  router.Handle("POST /internal/integrations/{id}/sync", Access::kLiveToken,
                std::bind_front(Run, deps, false));
  router.Handle("GET /internal/integrations/{id}/runs", Access::kOpen, std::bind_front(Runs, deps));
}

}  // namespace qv::api::integrations
