/*
 * Looks for an administrator login on this machine that needs no password, and words the advice
 * for installing pgvector. Candidates are built as keyword connection texts from the system's user
 * and PGPORT, then tried in order until one has the rights to provision.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "os/env.h"
#include "platform/dbprovision/dbprovision.h"
#include "platform/dbprovision/server.h"
#include "platform/endpoints.h"

namespace qv::dbprovision {
namespace {

// A Windows account may be called "Jo O'Neil".
std::string KeywordValue(std::string_view value) {
  if (!ContainsAnyChar(value, " \t\r\n'\\")) return std::string(value);
  // Jo O'Neil becomes 'Jo O\'Neil'. Backslashes need escaping as well, since they are the escape
  // character inside the quotes.
  return fmt::format("'{}'", ReplaceEach(value, {{"\\", "\\\\"}, {"'", "\\'"}}));
}

Result<bool> IsAdmin(const Context& ctx, std::string_view login) {
  db::Conn conn = TRY(internal::Connect(ctx, login));
  return TRY(internal::ReadRights(ctx, conn)).MayProvision();
}

}  // namespace

std::vector<std::string> LocalAdminCandidates(std::string_view os_user) {
  const std::string port = KeywordValue(FirstNonBlank(os::Getenv("PGPORT"), "5432"));
  const auto login = [&](std::string_view user) {
    return fmt::format("host=127.0.0.1 port={} user={} dbname=postgres sslmode=disable", port,
                       KeywordValue(user));
  };
  // Drops a Windows domain: CORP\builder gives builder, and a name without a backslash stays
  // whole.
  const std::string_view user = Split(os_user, "\\").back();
  if (user.empty() || user == "postgres") return {login("postgres")};
  return {login(user), login("postgres")};
}

std::vector<std::string> LocalAdminCandidates() { return LocalAdminCandidates(os::UserName().value_or("")); }

std::string FindLocalAdmin(const Context& ctx) {
  for (const std::string& candidate : LocalAdminCandidates()) {
    // A candidate that cannot connect or be queried counts as no administrator, so the search goes
    // on to the next.
    if (IsAdmin(ctx, candidate).value_or(false)) return candidate;
  }
  return {};
}

std::vector<std::string> InstallHint(std::string_view system, int major) {
  if (system == "darwin") {
    return {"brew install pgvector   (Homebrew PostgreSQL)",
            "Postgres.app already ships pgvector — update it if it is missing"};
  }
  if (system == "windows") {
    return {fmt::format("see {} (build with nmake, copy into the PostgreSQL folder)",
                        endpoints::kPgvectorOnWindows)};
  }
  // An unknown version leaves a placeholder for the reader to fill in.
  const std::string version = major > 0 ? std::to_string(major) : "<version>";
  return {"Debian/Ubuntu: sudo apt install postgresql-" + version + "-pgvector",
          "Fedora/RHEL:   sudo dnf install pgvector_" + version, "then run the installer again"};
}

}  // namespace qv::dbprovision
