#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"

// Tasks that outside sources of work file: the defaults that a task template lends them, their insertion,
// and the placeholders of their titles and descriptions. Nothing here enqueues a task.
//
//   const TaskDefaults defaults = LoadTaskDefaults(ctx, pool, trigger.TemplateID);  // Before the
//   transaction. db::Tx tx = TRY(pool->Begin(ctx)); const int64_t id = TRY(InsertTaskFromTemplate(ctx, tx,
//   {.TaskKey = key, ..., .Defaults = defaults}));
namespace qv::templates {

struct TaskDefaults {
  std::string Vendor = "anthropic";
  std::optional<std::string> Model;  // Absent: the vendor's default.
  std::optional<std::string> BackupVendor;
  std::optional<std::string> BackupModel;
  std::string GitFlow = "branch";
  std::string Mode = "max";  // Billing: "max" or "api".
  std::optional<int64_t> MaxTurns;
  bool SkipVerify = false;
  std::string Acceptance;
};

// The built-in defaults, with the operator's system model as the backup, overlaid by the template's row.
// A NULL in a column keeps that field's built-in value; the billing mode is normalised. Without a template,
// a database or a readable row, the built-in defaults alone. Never fails.
TaskDefaults LoadTaskDefaults(const Context& ctx, db::Execer* db, std::optional<int64_t> template_id);

struct TaskInsert {
  std::optional<int64_t> RepoID;
  std::string TaskKey;
  std::string Title;
  std::string Description;
  std::string Acceptance;  // Empty: that of the defaults.
  std::string TaskType;    // Empty: "coding".
  std::string CreatedBy;
  int64_t Priority = 3;  // 1 critical to 4 low; anything else is stored as 3.
  std::vector<std::string> Labels;
  std::optional<int64_t> SkillID;
  std::string SkillParams;  // A JSON object, or empty for none.
  std::vector<int64_t> SkillIDs;
  TaskDefaults Defaults;
};

// Inserts one pending task through the caller's transaction and returns its id. A clash of keys, a value
// too long for its column or a git flow that the table refuses is the database's error.
Result<int64_t> InsertTaskFromTemplate(const Context& ctx, db::Execer& tx, const TaskInsert& task);

// Fills each {{ path }} (letters, digits, "_" and ".") of `text`: "name" with `name`, any other path with
// the value found by walking `values` through objects, and nothing where the walk fails. A string is written
// as it is, an object or a list as compact JSON of at most 500 characters, a number in its shortest form
// ("42", "1e+06"). All else is copied unchanged.
std::string RenderMustacheTemplate(std::string_view text, std::string_view name, const json::Object& values);

// Each placeholder of `text` replaced by what `fill` gives for its path.
std::string ReplacePlaceholders(std::string_view text,
                                const std::function<std::string(std::string_view path)>& fill);

}  // namespace qv::templates
