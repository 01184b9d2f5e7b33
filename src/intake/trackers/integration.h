#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "intake/connectors/connector.h"
#include "platform/db/db.h"

// Issue-tracker integrations: one configured connection to a tracker, whose work items are imported as
// pending tasks or as ideas. The dashboard creates and edits the rows; the worker reads them and writes only
// the result of each sync.
namespace qv::trackers {

// One row of `integrations`. The credential is resolved from the vault when it is loaded, registered with
// the redactor, and never written anywhere.
struct Integration {
  int64_t ID = 0;
  std::string Kind;
  std::string Name;
  std::string Slug;
  std::string BaseURL;
  std::string AuthKind;
  std::string Username;
  std::string Project;
  std::string Query;
  std::string Assignee;
  std::string TargetType;
  std::optional<int64_t> IdeaParentID;
  std::optional<int64_t> RepoID;
  std::optional<int64_t> TemplateID;
  std::string TaskType;
  std::string TaskKeyPrefix;
  std::string TitleTemplate;
  std::string DescriptionTemplate;
  bool ImportLabels = true;
  int64_t MaxItemsPerSync = 50;
  bool UpdatePending = true;
  bool Enabled = true;

  // The kind, ":" and the slug: the ledger's source, and the creator of imported tasks.
  std::string Source() const { return Kind + ":" + Slug; }
  const std::string& Token() const { return token_; }

 private:
  friend Result<Integration> LoadIntegration(const Context& ctx, db::Execer& db, int64_t id);
  std::string token_;
};

// A missing row is db::kErrNoRows.
Result<Integration> LoadIntegration(const Context& ctx, db::Execer& db, int64_t id);

using ConnectorFactory = std::function<Result<std::unique_ptr<connectors::Connector>>(
    std::string_view kind, const connectors::Config&)>;

// The connector of the integration's kind and settings, with the time limit of the setting
// "integration_http_timeout_seconds" (5 to 300, else 30). `make` stands in for connectors::New.
Result<std::unique_ptr<connectors::Connector>> ConnectorFor(const Context& ctx, db::Execer* db,
                                                            const Integration& integration,
                                                            const ConnectorFactory& make = {});

}  // namespace qv::trackers
