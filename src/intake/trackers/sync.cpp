/*
 * Runs one sync of an integration from fetch to history. RunSync loads the integration, settles
 * whether items become tasks or ideas, fetches them and hands each to an ItemImport, which
 * compares it with the ledger in `external_imports`. A real run decides and writes each item in a
 * transaction of its own; a dry run takes the same decision without writing. The ledger ties an
 * outside item to its task or idea and keeps the last revision seen, so a repeated sync skips what
 * has not changed. Counts and items gather in the SyncResult, which is then recorded.
 */
#include "intake/trackers/sync.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "intake/templates/templates.h"
#include "intake/trackers/render.h"
#include "platform/events/events.h"
#include "vault/redactor.h"

namespace qv::trackers {
namespace {

constexpr int64_t kDefaultCeiling = 50;
// Shorter than the 512 characters a rendered title may have, so ideas cut it once more before
// writing.
constexpr size_t kIdeaTitleLength = 256;

inline constexpr ErrorKind kErrFolderGone{
    "the Ideas/Backlog folder this connector imports into no longer exists"};
inline constexpr ErrorKind kErrNotAFolder{"ideas can only be imported into a folder"};

// What the run creates, settled once and used for all its items. An absent parent stores the idea
// with a NULL parent.
struct Target {
  bool Ideas = false;
  std::optional<int64_t> Parent;

  std::string_view Type() const { return Ideas ? "idea" : "task"; }
};

// A target named in the options brings its own folder with it. If it names ideas but no folder,
// the parent stays absent and the integration's folder is not used. Any type other than "idea"
// means tasks.
Target ResolveTarget(const Integration& integration, const SyncOptions& options) {
  const bool asked = !options.Target.empty();
  const std::string& type = asked ? options.Target : integration.TargetType;
  if (type != "idea") return {};
  return {.Ideas = true, .Parent = asked ? options.IdeaParentID : integration.IdeaParentID};
}

// Called before the fetch, so a folder that is gone or is not a folder stops the run at once
// instead of failing item by item.
Status CheckFolder(const Context& ctx, db::Pool& pool, const Target& target) {
  if (!target.Ideas || !target.Parent) return {};
  const std::optional<std::string> kind =
      TRY(pool.QueryOptional<std::string>(ctx, "SELECT kind FROM ideas WHERE id = $1", *target.Parent));
  if (!kind) return kErrFolderGone;
  if (*kind != "folder") return kErrNotAFolder;
  return {};
}

// The decision for one item and what it points to. "new" from Decide has no ids yet; Apply fills
// them in after the insert, while a dry run leaves them at 0.
struct Outcome {
  std::string Action;
  int64_t TaskID = 0;
  std::string TaskKey;
  int64_t IdeaID = 0;

  // An outcome has a task id or an idea id, not both, and 0 stands for neither.
  int64_t TargetID() const { return TaskID != 0 ? TaskID : IdeaID; }
};

// One item of one sync, with what it needs to be decided and written.
class ItemImport {
 public:
  // The arguments are kept by reference, so they must outlive the object. RunSync builds one for
  // each item inside its loop, where all of them are still alive.
  ItemImport(const Context& ctx, const Integration& integration, const connectors::Item& item,
             const templates::TaskDefaults& defaults, const Target& target)
      : ctx_(ctx), integration_(integration), item_(item), defaults_(defaults), target_(target) {}

  // What a sync would do now, read through `db`.
  Result<Outcome> Decide(db::Execer& db) const {
    struct Ledger {
      std::optional<std::string> Rev;
      std::optional<int64_t> TargetID;
    };
    // The target type is part of the lookup, so the same outside item can be imported once as a
    // task and once as an idea, each with its own ledger row.
    const std::optional<Ledger> ledger =
        TRY(db.QueryOptional<Ledger>(ctx_,
                                     "SELECT external_rev, target_id FROM external_imports "
                                     "WHERE source = $1 AND external_id = $2 AND target_type = $3",
                                     integration_.Source(), item_.ExternalID, target_.Type()));
    // A ledger row without a target counts as not imported.
    if (!ledger || !ledger->TargetID) return Outcome{.Action = "new"};

    Outcome outcome;
    // Set when the target has moved on and must keep its text: an idea that has been tasked, or a
    // task that is no longer pending.
    bool locked = false;
    if (target_.Ideas) {
      const std::optional<std::pair<int64_t, bool>> idea = TRY(db.QueryOptional<std::pair<int64_t, bool>>(
          ctx_, "SELECT id, tasked FROM ideas WHERE id = $1", *ledger->TargetID));
      // The ledger can outlive what it points to. An idea or task that has been deleted is
      // imported again as new.
      if (!idea) return Outcome{.Action = "new"};
      outcome.IdeaID = idea->first;
      locked = idea->second;
    } else {
      const std::optional<std::tuple<int64_t, std::string, std::optional<std::string>>> task =
          TRY(db.QueryOptional<std::tuple<int64_t, std::string, std::optional<std::string>>>(
              ctx_, "SELECT id, task_key, status FROM tasks WHERE id = $1", *ledger->TargetID));
      if (!task) return Outcome{.Action = "new"};
      outcome.TaskID = std::get<0>(*task);
      outcome.TaskKey = std::get<1>(*task);
      // A NULL status also locks the task, because an empty optional differs from "pending".
      locked = std::get<2>(*task) != "pending";
    }
    // The revision is compared first, so an unchanged item is skipped even when its target is
    // locked. A NULL revision in the ledger equals an empty one. With "3" stored and "4" fetched,
    // a pending task gives "update" and a started one gives "note".
    if (ledger->Rev.value_or("") == item_.Rev) {
      outcome.Action = "skip";
    } else if (locked || !integration_.UpdatePending) {
      outcome.Action = "note";
    } else {
      outcome.Action = "update";
    }
    return outcome;
  }

  // Decides and writes the item in one transaction. Two syncs of the same item wait for each other here,
  // so the later one sees what the earlier one wrote.
  Result<Outcome> Apply(db::Pool& pool) const {
    db::Tx tx = TRY(pool.Begin(ctx_));
    // The lock is taken before Decide reads the ledger; taken later, two syncs could both find no
    // row and both create a task. PostgreSQL releases it when the transaction ends. The target
    // type is not part of its name, so importing the same item as a task and as an idea is also
    // done in turn.
    TRY(tx.Exec(
        ctx_, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
        fmt::format("quorvantelisk:external-import:{}\n{}", integration_.Source(), item_.ExternalID)));
    // The helpers below fill in the ids of what they create, so the outcome is changed after the
    // decision.
    Outcome outcome = TRY(Decide(tx));
    const std::string title = RenderTitle(integration_, item_);
    const std::string description = RenderDescription(integration_, item_);
    if (target_.Ideas) {
      TRY(ApplyIdea(tx, outcome, title, description));
    } else {
      TRY(ApplyTask(tx, outcome, title, description));
    }
    // Runs for every action, "skip" and "note" included. Storing the new revision after a note
    // makes the next sync of that revision a skip, so the change is not reported again. It comes
    // after the insert because it needs the new id.
    TRY(UpsertLedger(tx, outcome.TargetID()));
    // Target, ledger row and event become visible together. An error in any step above returns
    // before this point, and none of them is kept.
    TRY(tx.Commit(ctx_));
    return outcome;
  }

 private:
  Status ApplyTask(db::Tx& tx, Outcome& outcome, const std::string& title,
                   const std::string& description) const {
    if (outcome.Action == "new") {
      // The key is chosen in the transaction that inserts the task, so tasks this transaction can
      // see are taken into account.
      outcome.TaskKey = TRY(UniqueTaskKey(ctx_, tx, integration_, item_));
      // Acceptance is left out, which lets that of the template's defaults apply. The source
      // string is stored as the creator.
      outcome.TaskID = TRY(templates::InsertTaskFromTemplate(ctx_, tx,
                                                             {.RepoID = integration_.RepoID,
                                                              .TaskKey = outcome.TaskKey,
                                                              .Title = title,
                                                              .Description = description,
                                                              .TaskType = integration_.TaskType,
                                                              .CreatedBy = integration_.Source(),
                                                              .Priority = item_.Priority,
                                                              .Labels = LabelsFor(integration_, item_),
                                                              .Defaults = defaults_}));
      return Emit(tx, outcome.TaskID, "task_imported", "new");
    }
    if (outcome.Action == "update") {
      // The status is tested again in the WHERE clause because Decide reads the row without
      // locking it; a task started in between keeps its text.
      TRY(tx.Exec(ctx_,
                  "UPDATE tasks SET title = $2, description = $3, labels = $4, updated_at = NOW() "
                  "WHERE id = $1 AND status = 'pending'",
                  outcome.TaskID, title, description, LabelsFor(integration_, item_)));
      return Emit(tx, outcome.TaskID, "source_updated", "update");
    }
    // A note leaves the task as it is and only adds an event saying that its source has changed. A
    // skip falls through and emits nothing.
    if (outcome.Action == "note") return Emit(tx, outcome.TaskID, "source_updated", "note");
    return {};
  }

  // Ideas get no events, and "note" and "skip" both leave the idea untouched.
  Status ApplyIdea(db::Tx& tx, Outcome& outcome, const std::string& title, const std::string& content) const {
    if (outcome.Action == "new") {
      outcome.IdeaID = TRY(tx.QueryOne<int64_t>(
          ctx_,
          "INSERT INTO ideas (parent_id, kind, title, content) VALUES ($1, 'idea', $2, $3) RETURNING id",
          target_.Parent, Cap(title, kIdeaTitleLength), content));
    } else if (outcome.Action == "update") {
      // The condition repeats Decide's test, so an idea tasked since that read is not overwritten.
      TRY(tx.Exec(
          ctx_, "UPDATE ideas SET title = $2, content = $3, updated_at = NOW() WHERE id = $1 AND NOT tasked",
          outcome.IdeaID, Cap(title, kIdeaTitleLength), content));
    }
    return {};
  }

  // Emitted through the item's transaction, so an event cannot remain for an import that was not
  // committed.
  Status Emit(db::Tx& tx, int64_t task_id, std::string_view type, std::string_view action) const {
    return events::EmitTx(ctx_, &tx, task_id, type,
                          {{"integration", integration_.Name},
                           {"integration_id", integration_.ID},
                           {"kind", integration_.Kind},
                           {"external_key", item_.Key},
                           {"external_state", item_.State},
                           {"source_url", item_.URL},
                           {"action", action}});
  }

  Status UpsertLedger(db::Tx& tx, int64_t target_id) const {
    // The conflict target is the same triple that Decide looks up, so a second import of an item
    // updates its row. The new target id replaces the old one, which matters when a deleted task
    // was created again. A target id below 1 is stored as NULL, which Decide reads as not
    // imported. The texts are cut before writing; the external id and the revision are stored
    // whole.
    TRY(tx.Exec(ctx_, R"(
            INSERT INTO external_imports (source, external_id, external_rev, scope, target_type, target_id, title,
                                          source_url, integration_id, external_key, external_state, last_error)
            VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, '')
            ON CONFLICT (source, external_id, target_type) DO UPDATE SET
              external_rev = EXCLUDED.external_rev, scope = EXCLUDED.scope, target_id = EXCLUDED.target_id,
              title = EXCLUDED.title, source_url = EXCLUDED.source_url, integration_id = EXCLUDED.integration_id,
              external_key = EXCLUDED.external_key, external_state = EXCLUDED.external_state, last_error = '',
              updated_at = NOW())",
                integration_.Source(), item_.ExternalID, item_.Rev, integration_.Project, target_.Type(),
                target_id >= 1 ? std::optional<int64_t>(target_id) : std::nullopt, Cap(item_.Title, 512),
                Cap(item_.URL, 1024), integration_.ID, Cap(item_.Key, 64), Cap(item_.State, 64)));
    return {};
  }

  const Context& ctx_;
  const Integration& integration_;
  const connectors::Item& item_;
  const templates::TaskDefaults& defaults_;
  const Target& target_;
};

// Writes the run to the history and then stamps the integration. The two statements share no
// transaction, and a failure of either is logged and not returned: the items are already
// committed, so the sync itself still stands.
void RecordRun(const Context& ctx, db::Pool& pool, const logging::Logger& log, const Integration& integration,
               const SyncOptions& options, Time started_at, const SyncResult& result) {
  constexpr size_t kDetailItems = 50;
  // With 60 items the first 50 are kept and "truncated" is true; with exactly 50 it is false. The
  // counts in the row still cover them all.
  const size_t kept = std::min(result.Items.size(), kDetailItems);
  const json::Object detail{
      {"items",
       std::vector<SyncItem>(result.Items.begin(), result.Items.begin() + static_cast<ptrdiff_t>(kept))},
      {"truncated", result.Items.size() > kDetailItems}};
  // The start comes from the caller's context and the end from the database's clock.
  const Result<int64_t> history =
      pool.Exec(ctx, R"(
      INSERT INTO integration_syncs (integration_id, trigger, started_at, finished_at, fetched, created, updated,
                                     skipped, failed, error, detail)
      VALUES ($1, $2, $3, NOW(), $4, $5, $6, $7, $8, $9, $10::jsonb))",
                integration.ID, Or(options.Trigger, "manual"), started_at, result.Fetched, result.Created,
                result.Updated, result.Skipped, result.Failed, Cap(result.Error, 4000), detail);
  if (!history) {
    log.Warn("integration sync history write failed",
             {{"integration", integration.Slug}, {"error", history.error()}});
  }
  // The status rests on the run's error alone, so items that failed one by one leave it at "ok"
  // and show in the history's count. Only created items add to import_count.
  const Result<int64_t> stamp = pool.Exec(ctx, R"(
      UPDATE integrations SET last_sync_at = NOW(), last_sync_status = $2, last_sync_error = $3,
                              import_count = import_count + $4, updated_at = NOW()
      WHERE id = $1)",
                                          integration.ID, result.Error.empty() ? "ok" : "error",
                                          Cap(result.Error, 2000), result.Created);
  if (!stamp) {
    log.Warn("integration sync status write failed",
             {{"integration", integration.Slug}, {"error", stamp.error()}});
  }
}

// The detail is read as a JSON value of any type and moved into the run only when it is an object.
struct RunRow {
  IntegrationRun Value;
  json::Value Detail;

  // The order must match the SELECT in ListIntegrationRuns, where the detail comes last.
  static void Columns(auto& self, auto&& read) {
    IntegrationRun& r = self.Value;
    read(r.ID, r.Trigger, r.StartedAt, r.FinishedAt, r.Fetched, r.Created, r.Updated, r.Skipped, r.Failed,
         r.Error, self.Detail);
  }
};

// A caller can lower the integration's limit but not raise it: with a ceiling of 50, asking for 10
// gives 10, and asking for 200, 0 or a negative number gives 50.
int64_t Limit(const Integration& integration, const SyncOptions& options) {
  const int64_t ceiling = integration.MaxItemsPerSync > 0 ? integration.MaxItemsPerSync : kDefaultCeiling;
  return options.Limit > 0 && options.Limit < ceiling ? options.Limit : ceiling;
}

}  // namespace

// A refusal before the fetch, such as a disabled integration or a bad folder, returns its error
// without a history row. A failed fetch is recorded and returned. Once items have arrived the run
// succeeds, even if some of them fail.
Status RunSync(const Context& ctx, db::Pool& pool, const logging::Logger& log, int64_t integration_id,
               const SyncOptions& options, SyncResult& result, const ConnectorFactory& make) {
  // Reset first, so that nothing from an earlier run survives in the caller's result, even after
  // an early return.
  result = SyncResult{.IntegrationID = integration_id, .DryRun = options.DryRun};
  const Integration integration = TRY(LoadIntegration(ctx, pool, integration_id));
  if (!integration.Enabled) return Errorf("connector {} is disabled", Quoted(integration.Name));
  const std::unique_ptr<connectors::Connector> connector = TRY(ConnectorFor(ctx, &pool, integration, make));
  const Target target = ResolveTarget(integration, options);
  result.Target = target.Type();
  result.IdeaParentID = target.Parent;
  TRY(CheckFolder(ctx, pool, target));

  // A blank assignee in the options falls back to the integration's.
  const connectors::Query query{.Assignee = Or(Trim(options.Assignee), integration.Assignee),
                                .IDs = options.IDs,
                                .Limit = Limit(integration, options)};
  // Taken before the fetch, so that the recorded duration includes the time spent waiting for the
  // tracker.
  const Time started_at = ctx.Now();
  Result<std::vector<connectors::Item>> items = connector->Fetch(ctx, query);
  if (!items) {
    // The message is redacted once, and the stored, returned and displayed error are all that same
    // text. The token is known to the redactor because loading the integration registered it.
    result.Error = vault::Redact(items.error().Message()).Text;
    if (!options.DryRun) RecordRun(ctx, pool, log, integration, options, started_at, result);
    return Error(result.Error);
  }

  result.Fetched = std::ssize(*items);
  // Read once, outside the item transactions, so all items of the run share the same defaults even
  // if the template is edited meanwhile.
  const templates::TaskDefaults defaults = templates::LoadTaskDefaults(ctx, &pool, integration.TemplateID);
  for (const connectors::Item& item : *items) {
    SyncItem record{.ExternalID = item.ExternalID,
                    .Key = item.Key,
                    .Title = item.Title,
                    .State = item.State,
                    .Type = item.Type,
                    .Assignee = item.Assignee,
                    .URL = item.URL,
                    .Target = std::string(target.Type())};
    const ItemImport import(ctx, integration, item, defaults, target);
    // The dry run calls Decide on the pool, without the lock, so its answer is a forecast: a real
    // run may decide otherwise if something changes in between.
    const Result<Outcome> outcome = options.DryRun ? import.Decide(pool) : import.Apply(pool);
    // A failed item is counted and logged, and the loop goes on. Each item has its own
    // transaction, so those before it stay imported.
    if (!outcome) {
      record.Action = "failed";
      record.Error = vault::Redact(outcome.error().Message()).Text;
      ++result.Failed;
      log.Warn(
          "integration item import failed",
          {{"integration", integration.Slug}, {"external_id", item.ExternalID}, {"error", record.Error}});
    } else {
      record.Action = outcome->Action;
      record.TaskID = outcome->TaskID;
      record.TaskKey = outcome->TaskKey;
      record.IdeaID = outcome->IdeaID;
      if (outcome->Action == "new") {
        ++result.Created;
      } else if (outcome->Action == "update") {
        ++result.Updated;
      } else {
        // Takes both "skip" and "note", so a change that was only noted counts as skipped.
        ++result.Skipped;
      }
    }
    // Failed items are listed too, which keeps the list in step with the counts.
    result.Items.push_back(std::move(record));
  }
  if (!options.DryRun) RecordRun(ctx, pool, log, integration, options, started_at, result);
  return {};
}

Result<std::vector<IntegrationRun>> ListIntegrationRuns(const Context& ctx, db::Execer& db,
                                                        int64_t integration_id, int64_t limit) {
  // The id settles the order of runs that started at the same moment, so the newest one still
  // comes first.
  std::vector<RunRow> rows = TRY(db.Query<RunRow>(ctx, R"(
      SELECT id, trigger, started_at, finished_at, fetched, created, updated, skipped, failed, error, detail
      FROM integration_syncs WHERE integration_id = $1 ORDER BY started_at DESC, id DESC LIMIT $2)",
                                                  integration_id, limit));
  std::vector<IntegrationRun> runs;
  runs.reserve(rows.size());
  for (RunRow& row : rows) {
    // Any other JSON type, null included, leaves the run's detail at its default.
    if (row.Detail.IsObject()) row.Value.Detail = std::move(row.Detail);
    runs.push_back(std::move(row.Value));
  }
  return runs;
}

}  // namespace qv::trackers
