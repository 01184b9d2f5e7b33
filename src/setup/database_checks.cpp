#include <cstdint>

#include <fmt/format.h>

#include "base/url.h"
#include "platform/db/errors.h"
#include "setup/sections.h"

namespace qv::setup {
namespace {

constexpr Duration kDatabaseTimeout = 5s;

std::string Unchecked(const Error& error) { return "could not be checked: " + error.Message(); }

std::string ConnectedTo(const db::Pool& pool) {
  const db::Endpoint target = pool.Config().Target();
  return fmt::format("connected to {} as {} on {}", target.Database, target.User,
                     url::JoinHostPort(target.Host, target.Port));
}

SetupCheck ConnectionCheck(const Context& ctx, const Installation& site) {
  const Topic topic{"db_connection", "Connection"};
  if (site.Pool == nullptr) {
    const auto source = site.ValueSource("DATABASE_URL");
    return topic.Missing(
        source ? fmt::format(
                     "no connection — DATABASE_URL is set (from {}) but the pool was not built at startup",
                     *source)
               : "no connection — DATABASE_URL is not set",
        "Fill in the Database card (host, port, user, password, database), Test Connection, then restart the "
        "worker — connection settings are read once, at startup. Here, `scripts/start` makes a private "
        "database and names it in .env; for another server, set DATABASE_URL in .env, then restart the "
        "worker.",
        "/settings");
  }
  if (const auto answer = site.Pool->Exec(ctx, "SELECT 1"); !answer) {
    // The driver's words name the server and the login, and the report is open to every caller; the log
    // has them.
    return topic.Missing(
        "the pool exists but the database did not answer: " +
            (db::IsOutage(answer.error()) ? "database unavailable" : answer.error().Message()),
        "Start PostgreSQL, then re-scan. The dbrestart script restarts it and verifies it came back.",
        "/settings", "run_script:dbrestart");
  }
  return topic.Ok(ConnectedTo(*site.Pool));
}

SetupCheck SchemaCheck(const Context& ctx, db::Pool& pool) {
  const Topic topic{"db_schema", "Schema"};
  const auto migrated = pool.QueryOne<bool>(ctx, "SELECT to_regclass('public.tasks') IS NOT NULL");
  if (!migrated) return topic.Warn(Unchecked(migrated.error()));
  if (*migrated) return topic.Ok("migrations applied");
  return topic.Missing("the database is empty — migrations have not been applied",
                       "Apply the migrations (scripts/migrate.sh).", "", "run_script:migrate");
}

SetupCheck ReposCheck(const Context& ctx, db::Pool& pool) {
  const Topic topic{"repos", "Repositories"};
  const auto active = pool.QueryOne<int64_t>(ctx, "SELECT COUNT(*) FROM repos WHERE active");
  if (!active) return topic.Warn(Unchecked(active.error()));
  if (*active > 0) return topic.Ok(fmt::format("{} active", *active));
  return topic.Warn(
      "no active repository is registered",
      "Add one on the Repositories page. A local folder needs only its path; a Gitea or GitHub repo needs a "
      "clone URL and a token. Here, register one with `POST /api/repos`, as the README's first task does.",
      "/repos");
}

}  // namespace

Checks DatabaseChecks(const Context& ctx, const Installation& site) {
  const CancelScope limited = ctx.WithTimeout(kDatabaseTimeout);
  Checks checks = {ConnectionCheck(limited, site)};
  if (checks.back().Status == CheckStatus::kOk) checks.push_back(SchemaCheck(limited, *site.Pool));
  if (checks.back().Status == CheckStatus::kOk) checks.push_back(ReposCheck(limited, *site.Pool));
  return checks;
}

}  // namespace qv::setup
