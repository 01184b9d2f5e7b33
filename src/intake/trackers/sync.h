#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "intake/trackers/integration.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// A sync imports an integration's work items as pending tasks, or as ideas in a folder of the ideas tree.
// The ledger external_imports remembers what each item became: an unchanged item is skipped, a changed one
// updates a target that nobody has taken up yet and is otherwise only noted, and while its target exists an
// item is never imported twice. A preview decides the same and writes nothing. Nothing is enqueued.
namespace qv::trackers {

struct SyncOptions {
  std::string Trigger = "manual";
  std::string Assignee;          // Empty: the integration's own.
  std::vector<std::string> IDs;  // Exactly these items, without the query.
  int64_t Limit = 0;             // Up to the integration's ceiling; 0 means the ceiling.
  bool DryRun = false;
  std::string Target;  // "task" or "idea"; empty: the integration's, with its folder.
  std::optional<int64_t> IdeaParentID;
};

struct SyncItem {
  std::string ExternalID;
  std::string Key;
  std::string Title;
  std::string State;
  std::string Type;
  std::string Assignee;
  std::string URL;
  std::string Action;  // "new", "update", "note", "skip" or "failed".
  std::string Target;
  int64_t TaskID = 0;
  std::string TaskKey;
  int64_t IdeaID = 0;
  std::string Error;

  static void Fields(auto& self, auto&& field) {
    field("external_id", self.ExternalID);
    field("key", self.Key);
    field("title", self.Title);
    field("state", self.State);
    field("type", self.Type);
    field("assignee", self.Assignee);
    field("url", self.URL);
    field("action", self.Action);
    field("target", self.Target);
    field("task_id", self.TaskID, json::kOmitEmpty);
    field("task_key", self.TaskKey, json::kOmitEmpty);
    field("idea_id", self.IdeaID, json::kOmitEmpty);
    field("error", self.Error, json::kOmitEmpty);
  }
};

struct SyncResult {
  int64_t IntegrationID = 0;
  bool DryRun = false;
  std::string Target;  // Empty when the sync stopped before it was settled.
  std::optional<int64_t> IdeaParentID;
  int64_t Fetched = 0;
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t Skipped = 0;  // Noted ones too.
  int64_t Failed = 0;
  std::vector<SyncItem> Items;
  std::string Error;  // What the fetch failed with, redacted.

  static void Fields(auto& self, auto&& field) {
    field("integration_id", self.IntegrationID);
    field("dry_run", self.DryRun);
    field("target", self.Target);
    field("idea_parent_id", self.IdeaParentID, json::kOmitEmpty);
    field("fetched", self.Fetched);
    field("created", self.Created);
    field("updated", self.Updated);
    field("skipped", self.Skipped);
    field("failed", self.Failed);
    field("items", self.Items);
    field("error", self.Error, json::kOmitEmpty);
  }
};

// Runs one sync into `result`, item after item, each in a transaction of its own; a failed item is reported
// in the result and the rest go on. Unless it is a preview, a sync that reached the fetch is recorded in
// integration_syncs and on the integration. A failure leaves the result as far as the sync got; before the
// fetch it records nothing. `make` stands in for connectors::New.
Status RunSync(const Context& ctx, db::Pool& pool, const logging::Logger& log, int64_t integration_id,
               const SyncOptions& options, SyncResult& result, const ConnectorFactory& make = {});

// One recorded sync.
struct IntegrationRun {
  int64_t ID = 0;
  std::string Trigger;
  Time StartedAt;
  std::optional<Time> FinishedAt;
  int64_t Fetched = 0;
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::string Error;
  json::Value Detail;  // Null when the stored detail is no object.

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("trigger", self.Trigger);
    field("started_at", self.StartedAt);
    field("finished_at", self.FinishedAt);
    field("fetched", self.Fetched);
    field("created", self.Created);
    field("updated", self.Updated);
    field("skipped", self.Skipped);
    field("failed", self.Failed);
    field("error", self.Error);
    field("detail", self.Detail);
  }
};

// The integration's recorded syncs, newest first.
Result<std::vector<IntegrationRun>> ListIntegrationRuns(const Context& ctx, db::Execer& db,
                                                        int64_t integration_id, int64_t limit);

}  // namespace qv::trackers
