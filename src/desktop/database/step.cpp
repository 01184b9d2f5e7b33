/*
 * Prepares the database between the start of its server and that of the worker. PrepareDatabase
 * first lets DatabasePart create the application database and its extension through psql, then
 * runs the admin tool's migrate, makes sure of the API token and turns migrate's exit code into a
 * decision. Failures on the way are logged and kept as start-up notes under the keys "db-setup"
 * and "migrate", which a later good run clears. Only a schema that is ahead of this build makes
 * the step refuse.
 */
#include "desktop/database/step.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "desktop/database/admin.h"
#include "desktop/database/pgtool.h"
#include "desktop/frame/log.h"
#include "platform/endpoints.h"

namespace qv::database {
namespace {

constexpr int64_t kMigrateSeconds = 60;
constexpr int64_t kPsqlSeconds = 60;

// Escapes text for the quoted details in the log, so that one result stays on one line. A quote
// becomes \" and a tab \t.
std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (ascii::IsControl(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Builds one psql call for a single statement. With -qAt the output is bare values without
// headings or alignment, which lets CreateDatabase compare it with "1".
process::ShellCommand Psql(const startup::PgPaths& pg, uint16_t port, std::string_view password,
                           std::string_view database, std::string_view statement) {
  process::ShellCommand command = PgToolCommand(pg, "psql");
  for (const std::string& arg :
       {std::string("-h"), std::string("127.0.0.1"), std::string("-p"), std::to_string(port),
        std::string("-U"), std::string("quorvantelisk"), std::string("-d"), std::string(database),
        std::string("-v"), std::string("ON_ERROR_STOP=1"), std::string("-qAt"), std::string("-c"),
        std::string(statement)}) {
    command.Argv.push_back(arg);
  }
  // The password travels in the environment and so does not show among the command's arguments.
  // Env is dereferenced here, so PgToolCommand has to have filled it.
  command.Env->Set("PGPASSWORD", password);
  // Bounds the connection attempt to ten seconds, well inside the limit on the whole run.
  command.Env->Set("PGCONNECT_TIMEOUT", "10");
  command.CaptureStderr = false;
  return command;
}

// The application database with its extension, in a cluster of this shell's.
Status CreateDatabase(const Context& ctx, const startup::PgPaths& pg, const startup::EnvValues& values) {
  const auto port = ClusterPort(values);
  if (!port) return Errorf("postgres.env has no PGPORT");
  const std::string password(startup::Lookup(values, "PGPASSWORD").value_or(""));
  // PostgreSQL has no IF NOT EXISTS for CREATE DATABASE, so the catalogue is asked first. The
  // connection goes to the postgres database because the application's own may not exist yet.
  const auto exists = process::RunWithTimeout(
      ctx, Psql(pg, *port, password, "postgres", "SELECT 1 FROM pg_database WHERE datname = 'quorvantelisk'"),
      kPsqlSeconds);
  // A check that failed or timed out counts as "not there". The creation is then tried, and if it
  // fails too, its error is the one reported.
  if (!exists || Trim(utf8::Repair(exists->Stdout)) != "1") {
    TRY(RunPgTool(ctx, Psql(pg, *port, password, "postgres", "CREATE DATABASE quorvantelisk"),
                  "create the quorvantelisk database", pg.SetupLogFile));
  }
  // Extensions belong to one database, so this connects to quorvantelisk and must come after its
  // creation.
  return RunPgTool(ctx, Psql(pg, *port, password, "quorvantelisk", "CREATE EXTENSION IF NOT EXISTS vector"),
                   "enable pgvector", pg.SetupLogFile);
}

void DatabasePart(const Context& ctx, startup::ShellContext& shell) {
  // The plan is copied out in one statement, so the lock is not held while psql runs.
  const auto plan = *shell.DbPlan.Lock();
  const bool unavailable = plan && std::holds_alternative<supervisor::Unavailable>(*plan);
  const auto values = shell.Paths.Pg ? startup::ReadClusterEnv(shell.Paths.Pg->EnvFile) : std::nullopt;
  // Without a usable plan or cluster settings there is nothing to create here, and a note from an
  // earlier attempt would mislead.
  if (unavailable || !values) {
    shell.ClearNote("db-setup");
    return;
  }
  // A failure ends only this part; PrepareDatabase still goes on to migrate.
  if (Status created = CreateDatabase(ctx, *shell.Paths.Pg, *values); !created) {
    const std::string& error = created.error().Message();
    frame::Warn(frame::kTarget, fmt::format("[Shell] Database setup failed, starting anyway: {}", error));
    shell.SetNote(
        "db-setup",
        fmt::format("The database could not be set up: {}. Fix it, then restart Quorvantelisk.", error));
    return;
  }
  shell.ClearNote("db-setup");
}

}  // namespace

SchemaResult JudgeMigrate(int32_t exit_code, std::string_view last_error_line) {
  std::string detail(Trim(last_error_line));
  switch (exit_code) {
    case 0:
      return Applied{};
    case 3:
      return Skipped{std::move(detail)};
    case 4:
      return SchemaAhead{std::move(detail)};
    default:
      // A silent failure still needs a text: exit code 1 with a blank last line gives "migrate
      // exited with 1".
      return Failed{detail.empty() ? fmt::format("migrate exited with {}", exit_code) : std::move(detail)};
  }
}

std::string SchemaResultText(const SchemaResult& result) {
  // There is one overload for each alternative, so a new SchemaResult alternative does not compile
  // until it gets a text here.
  struct Visitor {
    std::string operator()(const Applied&) const { return "Applied"; }
    std::string operator()(const Skipped& r) const {
      return fmt::format("Skipped(\"{}\")", Escaped(r.Detail));
    }
    std::string operator()(const SchemaAhead& r) const {
      return fmt::format("SchemaAhead(\"{}\")", Escaped(r.Detail));
    }
    std::string operator()(const Failed& r) const { return fmt::format("Failed(\"{}\")", Escaped(r.Detail)); }
  };
  return std::visit(Visitor{}, result);
}

std::string SchemaAheadMessage(std::string_view detail) {
  return fmt::format(
      "The database was updated by a newer Quorvantelisk. Update the desktop app by re-running the installer "
      "(curl "
      "-fsSL {0}/install.sh | bash, or irm {0}/install.ps1 | iex on Windows), or open the console install "
      "instead. "
      "({1})",
      endpoints::kSite, detail);
}

supervisor::DbStepOutcome PrepareDatabase(const Context& ctx, startup::ShellContext& shell) {
  // This comes first because migrate needs the database to exist.
  DatabasePart(ctx, shell);
  const auto migrated = RunAdminTool(ctx, shell, {"migrate"}, std::nullopt, kMigrateSeconds);
  // No exit code came back: the tool could not be run or overran kMigrateSeconds. That says
  // nothing about the schema, so the boot goes on.
  if (!migrated) {
    const std::string& error = migrated.error().Message();
    frame::Warn(frame::kTarget,
                fmt::format("[Shell] migrate could not run, starting the worker anyway: {}", error));
    shell.SetNote(
        "migrate",
        fmt::format("The database schema was not applied ({}); the worker retries it when it starts.",
                    error));
    EnsureApiToken(ctx, shell, true);
    return supervisor::Proceed{};
  }
  const SchemaResult result = JudgeMigrate(migrated->ExitCode, migrated->LastErrorLine);
  frame::Info(frame::kTarget, fmt::format("[Shell] migrate: {}", SchemaResultText(result)));
  // The token is seen to before the result is judged, so a refused boot has been through this step
  // as well.
  EnsureApiToken(ctx, shell, true);
  // Returns before the notes are touched, so a "migrate" note from an earlier run stays.
  if (const auto* ahead = std::get_if<SchemaAhead>(&result))
    return supervisor::Refuse{SchemaAheadMessage(ahead->Detail)};
  if (const auto* failed = std::get_if<Failed>(&result)) {
    frame::Warn(frame::kTarget,
                fmt::format("[Shell] migrate failed, starting the worker anyway: {}", failed->Detail));
    shell.SetNote("migrate",
                  fmt::format("Applying the database schema failed ({}); the worker retries it when it "
                              "starts — see {}.",
                              failed->Detail, path::Join(shell.Paths.LogsDir, "worker.log")));
    return supervisor::Proceed{};
  }
  // Reached for Applied and Skipped alike: having no schema to apply is not a problem to report.
  shell.ClearNote("migrate");
  return supervisor::Proceed{};
}

}  // namespace qv::database
