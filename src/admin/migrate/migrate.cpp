/*
 * Runs the schema step as a chain of checks, each of which can end it with its own exit code.
 * Settings, pool and reachability come first, and a stop there counts as skipped; then the
 * database is compared with this build's migrations, and Up runs only if nothing is ahead. Results
 * are returned, so the caller decides what to do with the code.
 */
#include "admin/migrate/migrate.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/dispatch/dispatch.h"
#include "base/text.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/migrate/migrate.h"
#include "vault/service.h"

namespace qv::admin::migrate {
namespace {

constexpr std::string_view kUsage =
    "usage: quorvantelisk-admin migrate\n"
    "\n"
    "Brings the database schema up to the migrations of this build.\n"
    "\n"
    "Exit codes: 0 up to date, 1 applying failed, 3 skipped (no database configured\n"
    "or reachable), 4 the database was migrated by a newer build.\n";

using dispatch::Errf;

// Gives every early stop the same message and code, so callers can tell a database that was not
// there from a migration that failed.
int Skipped(std::string_view why) {
  Errf(
      "skipped: {} — schema not applied; the worker applies it when it starts against a reachable database\n",
      why);
  return dispatch::kExitSkipped;
}

}  // namespace

int RunMigrate(const Context& ctx, const logging::Logger& log) {
  vault::Boot(log, dispatch::kVaultLayerNote);
  const auto settings = config::Current();
  if (settings->NormalizedDatabaseURL().empty()) {
    return Skipped("no database is configured (DATABASE_URL is not set)");
  }
  Result<std::unique_ptr<qv::db::Pool>> pool = qv::db::NewPool(*settings);
  if (!pool) return Skipped(pool.error().Message());

  // The leading :: is needed: inside this namespace a plain migrate:: names qv::admin::migrate,
  // not the platform library.
  const Status reachable = ::qv::migrate::Reachable(ctx, **pool, log);
  if (!reachable) return Skipped("database unreachable: " + reachable.error().Message());

  // Must come before Up, so that a database with migrations this build lacks is reported and left
  // as it is.
  const std::vector<std::string> ahead = ::qv::migrate::Ahead(ctx, **pool, ::qv::migrate::Files());
  if (!ahead.empty()) {
    Errf("schema ahead: the database was migrated by a newer build ({}) — update this program\n",
         Join(ahead, ", "));
    return dispatch::kExitAhead;
  }
  const Status applied = ::qv::migrate::Up(ctx, **pool, ::qv::migrate::Files(), log);
  if (!applied) {
    Errf("error: {}\n", applied.error());
    return dispatch::kExitFailed;
  }
  dispatch::Out("migrations up to date\n");
  return dispatch::kExitOK;
}

dispatch::Help Help() { return {.Usage = kUsage}; }

}  // namespace qv::admin::migrate
