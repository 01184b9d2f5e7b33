/*
 * Turns a stored integration row into a working connector in two steps. Loading reads the row,
 * resolves its credential and registers the result with the redactor before handing it out.
 * Building the connector then copies the row's connection settings and a checked time limit into a
 * config, which goes to the caller's factory or to the standard one.
 */
#include "intake/trackers/integration.h"

#include <chrono>
#include <optional>
#include <string>

#include "platform/settings/store.h"
#include "vault/redactor.h"
#include "vault/service.h"

namespace qv::trackers {
namespace {

constexpr int64_t kDefaultTimeout = 30;

// Holds the stored token text apart from the Integration, whose own token field receives only the
// resolved value.
struct Row {
  Integration Value;
  std::optional<std::string> Token;

  // The fields are listed in the order of the SELECT in LoadIntegration; a column added to one has
  // to be added at the same place in the other.
  static void Columns(auto& self, auto&& read) {
    Integration& i = self.Value;
    read(i.ID, i.Kind, i.Name, i.Slug, i.BaseURL, i.AuthKind, i.Username, self.Token, i.Project, i.Query,
         i.Assignee, i.TargetType, i.IdeaParentID, i.RepoID, i.TemplateID, i.TaskType, i.TaskKeyPrefix,
         i.TitleTemplate, i.DescriptionTemplate, i.ImportLabels, i.MaxItemsPerSync, i.UpdatePending,
         i.Enabled);
  }
};

}  // namespace

Result<Integration> LoadIntegration(const Context& ctx, db::Execer& db, int64_t id) {
  Row row = TRY(db.QueryOne<Row>(ctx, R"(
      SELECT id, kind, name, slug, base_url, auth_kind, username, token, project, query, assignee, target_type,
             ideas_parent_id, repo_id, template_id, task_type, task_key_prefix, title_template,
             description_template, import_labels, max_items_per_sync, update_pending, enabled
      FROM integrations WHERE id = $1)",
                                 id));
  // A NULL token skips both steps and leaves the credential empty.
  if (row.Token) {
    row.Value.token_ = vault::ResolveRefValue(ctx, *row.Token);
    // Registered at once, so that a sync can redact the value from error messages before it stores
    // or logs them.
    vault::RegisterNamed("TOKEN", row.Value.token_);
  }
  return std::move(row.Value);
}

Result<std::unique_ptr<connectors::Connector>> ConnectorFor(const Context& ctx, db::Execer* db,
                                                            const Integration& integration,
                                                            const ConnectorFactory& make) {
  int64_t seconds = settings::GetInt(ctx, db, "integration_http_timeout_seconds", kDefaultTimeout);
  // A value out of range is replaced by the default and not moved to the nearest bound: 4 and 301
  // both give 30, while 5 and 300 are kept.
  if (seconds < 5 || seconds > 300) seconds = kDefaultTimeout;
  const connectors::Config config{.Slug = integration.Slug,
                                  .BaseURL = integration.BaseURL,
                                  .Project = integration.Project,
                                  .Query = integration.Query,
                                  .Username = integration.Username,
                                  .Token = integration.Token(),
                                  .Timeout = std::chrono::seconds(seconds)};
  // An empty std::function tests as false, so callers that pass no factory get the standard
  // connectors.
  return make ? make(integration.Kind, config) : connectors::New(integration.Kind, config);
}

}  // namespace qv::trackers
