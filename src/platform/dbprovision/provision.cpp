/*
 * Turns an administrator's login into a role and a database ready for use. Names are validated
 * before any connection is made, and the server is inspected before anything is changed, so that
 * later errors can carry the report. Then the steps build on each other: free names, the role, the
 * database it owns, the extension inside that database, and finally a login as the new role.
 * Nothing is rolled back, so a failure midway leaves the earlier steps' results on the server.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/text.h"
#include "platform/dbprovision/dbprovision.h"
#include "platform/dbprovision/server.h"

namespace qv::dbprovision {
namespace {

constexpr int kLastSuffix = 99;
// Written in hex, this gives a password of 48 characters, none of which needs escaping in a URL.
constexpr size_t kPasswordBytes = 24;

struct Names {
  std::string Role;
  std::string Database;
};

bool IsValidName(std::string_view name) {
  // PostgreSQL cuts identifiers off after 63 bytes by default.
  return !name.empty() && name.size() <= 63 && !ascii::IsDigit(name.front()) &&
         std::ranges::all_of(name, [](char c) { return ascii::IsLower(c) || ascii::IsDigit(c) || c == '_'; });
}

// Role and database share the suffix, so a clash on either moves both on: if only the role "app"
// exists, the pair becomes "app_2" and "app_2". The first round tries the names as they are. The
// names are not reserved, so another client can still take one before it is used.
Result<Names> ChooseFreeNames(const Context& ctx, db::Conn& admin, const Names& wanted) {
  for (int number = 1; number <= kLastSuffix; ++number) {
    const std::string suffix = number == 1 ? "" : fmt::format("_{}", number);
    Names names{.Role = wanted.Role + suffix, .Database = wanted.Database + suffix};
    const bool taken = TRY(admin.QueryOne<bool>(ctx, R"sql(
        SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1)
            OR EXISTS (SELECT 1 FROM pg_database WHERE datname = $2))sql",
                                                names.Role, names.Database));
    if (!taken) return names;
  }
  return Errorf("no free name after {}_{}", wanted.Role, kLastSuffix);
}

Status CreateRole(const Context& ctx, db::Conn& admin, std::string_view role, std::string_view password) {
  // CREATE ROLE takes no bound parameters, so name and password are quoted into the text.
  const std::string sql =
      fmt::format("CREATE ROLE {} LOGIN PASSWORD {}", db::QuoteIdentifier(role), db::QuoteLiteral(password));
  TRY(admin.Exec(ctx, sql).Wrap("could not create role {}", role));
  return {};
}

// False when it has come to exist since its name was chosen.
Result<bool> CreateDatabase(const Context& ctx, db::Conn& admin, const Names& names, bool as_superuser) {
  const bool exists = TRY(admin.QueryOne<bool>(
      ctx, "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)", names.Database));
  if (exists) return false;
  const std::string owner = db::QuoteIdentifier(names.Role);
  if (!as_superuser) {
    // Only a member of a role may give it a database.
    TRY(admin.Exec(ctx, fmt::format("GRANT {} TO CURRENT_USER", owner))
            .Wrap("could not grant role {} to the administrator", names.Role));
  }
  // template0 accepts an encoding other than its own, whereas copying template1 requires a
  // matching one.
  const std::string sql = fmt::format("CREATE DATABASE {} OWNER {} ENCODING 'UTF8' TEMPLATE template0",
                                      db::QuoteIdentifier(names.Database), owner);
  TRY(admin.Exec(ctx, sql).Wrap("could not create database {}", names.Database));
  return true;
}

Status PrepareDatabase(const Context& ctx, db::ConnConfig admin, const Names& names) {
  // The configuration is a copy, so the caller's still names the administrator's database. A new
  // connection is needed because a PostgreSQL session cannot change its database, and extensions
  // are enabled per database.
  admin.Set("dbname", names.Database);
  db::Conn conn = TRY(db::Conn::Connect(ctx, admin).Wrap("could not open database {}", names.Database));
  TRY(conn.Exec(ctx, "CREATE EXTENSION IF NOT EXISTS vector")
          .Wrap("could not enable pgvector in {}", names.Database));
  TRY(conn.Exec(ctx, "GRANT ALL ON SCHEMA public TO " + db::QuoteIdentifier(names.Role))
          .Wrap("could not grant schema rights to {}", names.Role));
  return {};
}

Result<ProvisionResult> ProvisionOn(const Context& ctx, db::Conn& admin, const db::ConnConfig& config,
                                    const Names& wanted) {
  const internal::Rights rights = TRY(internal::ReadRights(ctx, admin));
  // Must come before the first change, so that a login without the rights leaves nothing behind.
  if (!rights.MayProvision()) {
    return Errorf("this login cannot create roles and databases — use a superuser (e.g. postgres)");
  }
  const Names names = TRY(ChooseFreeNames(ctx, admin, wanted));
  const std::string password = crypto::RandomHex(kPasswordBytes);
  // The role comes first because CREATE DATABASE names it as the owner.
  TRY(CreateRole(ctx, admin, names.Role, password));
  const bool created = TRY(CreateDatabase(ctx, admin, names, rights.Superuser));
  TRY(PrepareDatabase(ctx, config, names));

  std::string url = internal::ApplicationURL(config, names.Role, password, names.Database);
  // Logs in with the very URL that is handed out, since the server's login rules may refuse a role
  // that was created without trouble. The report obtained here is dropped; Provision fills in the
  // one from the administrator's connection.
  if (const Result<Report> login = Check(ctx, url); !login) {
    return Errorf(
        "created {}, but it cannot log in over TCP ({}) — allow password (scram-sha-256) logins for it in "
        "pg_hba.conf",
        names.Role, login.error());
  }
  return ProvisionResult{
      .URL = std::move(url), .Role = names.Role, .Database = names.Database, .DatabaseCreated = created};
}

}  // namespace

Result<ProvisionResult> Provision(const Context& ctx, std::string_view admin_url, std::string_view role,
                                  std::string_view database) {
  const Names wanted{.Role = Or(role, kDefaultName), .Database = Or(database, kDefaultName)};
  if (!IsValidName(wanted.Role) || !IsValidName(wanted.Database)) {
    return Errorf("role and database names must be lower-case letters, digits and _");
  }
  const db::ConnConfig config = TRY(internal::ParseURL(admin_url).Wrap("administrator connection failed"));
  db::Conn admin = TRY(db::Conn::Connect(ctx, config).Wrap("administrator connection failed"));
  // Taken before provisioning, so it shows the server as it was found. Errors up to this point are
  // returned without a report being attached here.
  const Report report = TRY(internal::Inspect(ctx, admin));

  Result<ProvisionResult> result = ProvisionOn(ctx, admin, config, wanted);
  // The attached report is what ReportOf later reads back, which lets a caller show the server's
  // version even after a failure.
  if (!result) return result.error().WithDetail(report);
  result->Report = report;
  return result;
}

}  // namespace qv::dbprovision
