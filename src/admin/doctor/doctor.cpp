/*
 * Boots the vault and then takes one of two paths that treat failure differently. The short one
 * stops at the first database error and returns it. The full one carries on without a database,
 * writes a report either way, and tells through the exit code whether the installation is ready.
 */
#include "admin/doctor/doctor.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "admin/dispatch/dispatch.h"
#include "admin/hostcheck/hostcheck.h"
#include "base/json.h"
#include "base/text.h"
#include "os/env.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/migrate/migrate.h"
#include "vault/service.h"

namespace qv::admin::doctor {
namespace {

// The flags named here must match those in Help() below; a dispatch test compares the two.
constexpr std::string_view kUsage =
    "usage: quorvantelisk-admin doctor [--full [--json]]\n"
    "\n"
    "  (alone)    the database connection and the migrations not yet applied\n"
    "  --full     the whole setup and host report; exits 1 when not ready\n"
    "  --json     with --full, the report as JSON\n";

// Compares whole words, so "--full=1" is not found. Help() declares WholeWords to the same effect.
bool Has(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The labels are four characters wide to keep the titles in one column.
std::string_view Label(setup::CheckStatus status) {
  switch (status) {
    case setup::CheckStatus::kOk:
      return "ok  ";
    case setup::CheckStatus::kWarn:
      return "warn";
    case setup::CheckStatus::kMissing:
      return "FAIL";
  }
  return "";
}

// A status that no check has may be absent from the counts and reads as 0.
int64_t StatusCount(const StringMap<int64_t>& counts, std::string_view status) {
  const auto found = counts.find(status);
  return found == counts.end() ? 0 : found->second;
}

std::string Text(const setup::SetupReport& report) {
  std::string text;
  for (const setup::SetupSection& section : report.Sections) {
    text += fmt::format("\n{}\n", section.Title);
    for (const setup::SetupCheck& check : section.Checks) {
      text += fmt::format("  [{}] {}: {}\n", Label(check.Status), check.Title, check.Detail);
      if (!check.Fix.empty()) text += fmt::format("         → {}\n", check.Fix);
    }
  }
  const StringMap<int64_t> counts = report.Counts();
  text += fmt::format("\n{} ok, {} warn, {} missing — {}\n", StatusCount(counts, "ok"),
                      StatusCount(counts, "warn"), StatusCount(counts, "missing"),
                      report.Ready() ? "ready" : "NOT ready");
  return text;
}

// A pool that cannot be opened becomes a null pointer, not an error. `opened` only borrows from
// `pool`, which must live until the scan is done.
Status Full(const Context& ctx, const logging::Logger& log, bool as_json, os::File& out) {
  Result<std::unique_ptr<qv::db::Pool>> pool = qv::db::NewPool(*config::Current());
  qv::db::Pool* opened = pool ? pool->get() : nullptr;
  // The worker reads its secrets from both tiers: a key that `vault set` put in the database is found, and
  // counted, as the worker and `vault list` find it.
  if (opened != nullptr) vault::AttachToRead(ctx, opened, log, dispatch::kVaultLayerNote);
  hostcheck::OfferShippedPresets(os::Executable().value_or(""));
  const setup::SetupReport report = hostcheck::FullScan(ctx, opened);
  // Comes before the write and the exit, since a failed write returns at once and a report that is
  // not ready ends in Exit.
  vault::Active()->FlushTouches();
  TRY(out.Write(as_json ? json::EncodeIndented(report) + "\n" : Text(report)));
  if (!report.Ready()) {
    dispatch::Exit(dispatch::kExitFailed);
  }
  return {};
}

}  // namespace

// Without "--full", "--json" has no effect here.
Status RunDoctor(const Context& ctx, const logging::Logger& log, const std::vector<std::string>& args,
                 os::File& out) {
  vault::Boot(log, dispatch::kVaultLayerNote);
  if (Has(args, "--full")) return Full(ctx, log, Has(args, "--json"), out);

  const auto settings = config::Current();
  // The Result is kept unopened so that an empty DATABASE_URL gets its own message; other failures
  // pass through the TRY below.
  Result<std::unique_ptr<qv::db::Pool>> opened = qv::db::NewPool(*settings);
  // Run from another folder than the worker's, the command reads another .env, which names no database.
  if (!opened && settings->DatabaseURL.empty()) {
    return Errorf(
        "DATABASE_URL is not set in the environment or in {}: set QUORVANTELISK_ROOT to the state "
        "folder of the worker (`state` in a checkout that `scripts/start` runs), or set DATABASE_URL",
        config::EnvFilePath());
  }
  const std::unique_ptr<qv::db::Pool> pool = TRY(std::move(opened));
  // A query has to come back before "db: ok" is written.
  TRY(pool->QueryOne<int64_t>(ctx, "SELECT 1").Wrap("database unreachable"));
  TRY(out.Write("db: ok\n"));
  // Pending migrations are reported but are no failure: two of them print as "migrations: 2
  // pending: [a b]" and the command still succeeds.
  const std::vector<std::string> pending = ::qv::migrate::Pending(ctx, *pool, ::qv::migrate::Files());
  if (pending.empty()) {
    TRY(out.Write("migrations: none pending\n"));
  } else {
    TRY(out.Write(fmt::format("migrations: {} pending: [{}]\n", pending.size(), Join(pending, " "))));
  }
  return {};
}

dispatch::Help Help() { return {.Usage = kUsage, .Takes = {.Flags = {"full", "json"}, .WholeWords = true}}; }

}  // namespace qv::admin::doctor
