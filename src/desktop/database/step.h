#pragma once

#include <string>
#include <variant>

#include "base/context.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/plan.h"

// The database step of a boot, between the database server and the worker: the application database with
// pgvector, the schema, and the INTERNAL_API_TOKEN.
namespace qv::database {

// The judged outcome of the schema run, by the admin tool's exit code.
struct Applied {};
struct Skipped {
  std::string Detail;
};
struct SchemaAhead {
  std::string Detail;
};
struct Failed {
  std::string Detail;
};
using SchemaResult = std::variant<Applied, Skipped, SchemaAhead, Failed>;

SchemaResult JudgeMigrate(int32_t exit_code, std::string_view last_error_line);

// "Applied", or the variant's name and its detail quoted: Skipped("no database").
std::string SchemaResultText(const SchemaResult& result);

// What the user is told when the database belongs to a newer build.
std::string SchemaAheadMessage(std::string_view detail);

// Runs the step. Every problem but a newer schema becomes a warning and a note, and the worker still starts.
supervisor::DbStepOutcome PrepareDatabase(const Context& ctx, startup::ShellContext& shell);

}  // namespace qv::database
