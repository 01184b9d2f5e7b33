/*
 * Turns the state of the cluster's connection file into one message for the user, or into nullopt
 * when the file will do. The checks go from the outside in: the file has to be there, then be
 * readable, then hold a valid port, a password and an address. A missing file and an incomplete
 * one share the text with the recovery steps, while an unreadable file gets its own, since the
 * password may still be in it.
 */
#include "desktop/database/connection_file.h"

#include <vector>

#include <fmt/format.h>

#include "desktop/database/pgtool.h"
#include "desktop/startup/env.h"
#include "os/error.h"
#include "os/fs.h"

namespace qv::database {
namespace {

// "A", "A and B", "A, B and C".
std::string Listed(const std::vector<std::string_view>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is tested for first, so two names get only " and " between them.
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

std::optional<std::string> ConnectionFileProblem(const startup::PgPaths& pg, bool url_elsewhere) {
  // The data is whole; only its password has to be set again, which the server's single-user mode does
  // without one.
  const auto lost = [&pg](std::string_view what) {
    return fmt::format(
        "{} {}, so nothing can reach the database in {}, and that file held the only copy of its "
        "password. The data is intact: quit Quorvantelisk, run \"{}\" --single -D \"{}\" postgres, type "
        "ALTER "
        "ROLE quorvantelisk PASSWORD 'a new password'; and press Ctrl-D, then write the password into {} "
        "again as PGPASSWORD and in DATABASE_URL, beside PGPORT (the port in {}), and start Quorvantelisk.",
        pg.EnvFile, what, pg.DataDir, startup::PgProgram(pg.BinDir, "postgres"), pg.DataDir, pg.EnvFile,
        "postgresql.conf");
  };
  const Result<std::string> text = os::ReadFile(pg.EnvFile);
  // This has to come before the general read failure, which would tell the user to give back a
  // file that is not there.
  if (!text && text.error().Is(os::kErrNotExist)) {
    // A DATABASE_URL of .env names the database to use instead.
    if (url_elsewhere) return std::nullopt;
    return lost("is missing");
  }
  if (!text) {
    return fmt::format(
        "{} cannot be read ({}). It holds the password of the database in {} and belongs to the user who "
        "runs "
        "Quorvantelisk: give it back to that user, readable by that user alone, then Retry.",
        pg.EnvFile, text.error().Message(), pg.DataDir);
  }
  // When no values can be had from the file, an empty set stands in, and the three keys are then
  // all reported as lacking.
  const startup::EnvValues values = startup::ReadClusterEnv(pg.EnvFile).value_or(startup::EnvValues());
  std::vector<std::string_view> missing;
  // ClusterPort checks the value as well, so a PGPORT of 70000 is listed just like an absent one.
  if (!ClusterPort(values)) missing.push_back("PGPORT");
  for (const std::string_view key : {"PGPASSWORD", "DATABASE_URL"}) {
    const auto found = values.find(std::string(key));
    if (found == values.end() || found->second.empty()) missing.push_back(key);
  }
  if (missing.empty()) return std::nullopt;
  return lost(fmt::format("lacks {}", Listed(missing)));
}

}  // namespace qv::database
