/*
 * Holds the table of connector kinds and builds a connector from a kind id. Label and KeyPrefix
 * look an id up in the table and have a fallback when it is absent, while New compares the id
 * itself and passes the configuration on.
 */
#include "intake/connectors/connector.h"

#include <fmt/format.h>

#include "base/text.h"
#include "intake/connectors/azure_devops.h"
#include "platform/endpoints.h"

namespace qv::connectors {
namespace {

const Kind* FindKind(std::string_view id) {
  for (const Kind& kind : Kinds()) {
    if (kind.ID == id) return &kind;
  }
  return nullptr;
}

}  // namespace

const std::vector<Kind>& Kinds() {
  // Built on the first call and not changed afterwards, so the pointers that FindKind returns into
  // it stay valid.
  static const std::vector<Kind> kKinds = {{
      .ID = std::string(kAzureDevOps),
      .Label = "Azure DevOps",
      .AuthKinds = {"pat"},
      .DefaultQuery = std::string(kAzureDefaultQuery),
      .QueryLabel = "WIQL",
      .BaseURLHint = fmt::format("{}/<organization>", endpoints::kAzureDevOpsSite),
      .ProjectLabel = "Project",
      .KeyPrefix = "ADO",
      .SupportsAssignee = true,
      .TokenHelpURL = std::string(endpoints::kAzureDevOpsTokenHelp),
  }};
  return kKinds;
}

std::string Label(std::string_view kind) {
  const Kind* found = FindKind(kind);
  return found != nullptr ? found->Label : std::string(kind);
}

std::string KeyPrefix(std::string_view kind) {
  const Kind* found = FindKind(kind);
  return found != nullptr ? found->KeyPrefix : "EXT";
}

Result<std::unique_ptr<Connector>> New(std::string_view kind, const Config& config) {
  // The table is not consulted here: a kind added to Kinds needs its own branch too, or it is
  // listed but cannot be made.
  if (kind == kAzureDevOps) return NewAzureDevOps(config);
  return Errorf("unknown integration kind {}", Quoted(kind));
}

}  // namespace qv::connectors
