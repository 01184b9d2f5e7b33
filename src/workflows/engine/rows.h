#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "workflows/engine/records.h"

// Reading workflow rows. Internal to the engine.
namespace qv::workflows {

struct WorkflowRow {
  int64_t ID = 0;
  std::string Key;
  std::string Title;
  std::string Description;
  std::optional<int64_t> RepoID;
  std::string Template;
  std::optional<int64_t> TemplateID;
  json::Raw Options;
  std::string Status;
  json::Raw Definition;
  json::Raw StatusDetail;
  Time CreatedAt;
  Time UpdatedAt;
  json::Raw State;

  // The columns of WorkflowColumns, then those that a query selects after them into `more`.
  static void Columns(auto& self, auto&& read, auto&... more) {
    read(self.ID, self.Key, self.Title, self.Description, self.RepoID, self.Template, self.TemplateID,
         self.Options, self.Status, self.Definition, self.StatusDetail, self.CreatedAt, self.UpdatedAt,
         self.State, more...);
  }
};

// JSON that cannot be decoded reads as an empty value.
Workflow FromRow(const WorkflowRow& row);

}  // namespace qv::workflows
