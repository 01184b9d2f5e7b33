#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "workflows/workflow/definition.h"

// Named step lists from which workflows start. Three built-ins come with the schema; the operator adds,
// edits, copies and deletes the others. A workflow copies the steps when it starts, so a change here never
// reaches a running one. Failures are kErrWorkflowNotFound, kErrWorkflowInvalid or kErrWorkflowNotAllowed,
// wrapped, or the database's own.
namespace qv::workflows {

struct WorkflowTemplate {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  bool Builtin = false;
  workflow::Definition Steps;
  Time CreatedAt;
  Time UpdatedAt;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("name", self.Name);
    field("description", self.Description);
    field("builtin", self.Builtin);
    field("steps", self.Steps);
    field("created_at", self.CreatedAt);
    field("updated_at", self.UpdatedAt);
  }
};

// The body of a create or an update.
struct WorkflowTemplateInput {
  std::string Name;
  std::string Description;
  workflow::Definition Steps;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("description", self.Description);
    field("steps", self.Steps);
  }
};

// By id when `id` is above 0, else by name.
Result<WorkflowTemplate> LoadWorkflowTemplate(const Context& ctx, db::Execer& db, int64_t id,
                                              std::string_view name);

// Every write runs the same check: a name of 1 to 64 characters, a valid definition, and for each light
// step an installed, enabled skill. What is stored is trimmed and cleaned; a description is cut to 2000
// characters.
class WorkflowTemplates {
 public:
  explicit WorkflowTemplates(db::Pool& pool) : pool_(pool) {}

  // Built-ins first, then by name.
  Result<std::vector<WorkflowTemplate>> List(const Context& ctx);
  Result<WorkflowTemplate> Get(const Context& ctx, int64_t id);
  Result<WorkflowTemplate> Create(const Context& ctx, std::string_view name, std::string_view description,
                                  workflow::Definition steps);
  // A built-in keeps its name, and once saved is left alone by later migrations.
  Result<WorkflowTemplate> Update(const Context& ctx, int64_t id, std::string_view name,
                                  std::string_view description, workflow::Definition steps);
  // An empty name gives the source's name followed by " copy".
  Result<WorkflowTemplate> Duplicate(const Context& ctx, int64_t id, std::string_view name);
  // A built-in cannot be deleted.
  Status Delete(const Context& ctx, int64_t id);

 private:
  struct Checked {
    std::string Name;
    std::string Description;
    workflow::Definition Steps;
  };
  Result<Checked> Check(const Context& ctx, std::string_view name, std::string_view description,
                        workflow::Definition steps);

  db::Pool& pool_;
};

}  // namespace qv::workflows
