#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/proc/env.h"

// The PostgreSQL client programs that dump and replay the database: found, checked against the server's major
// version, and given an environment that carries the connection, so that no command line holds it.
namespace qv::backup {

struct PGTools {
  std::string Dir;
  int Major = 0;

  // The path of a program of the set, by its bare name.
  std::string Bin(std::string_view name) const;
};

// The folders to try, in order: PG_BIN_DIR, BUNDLED_PG_DIR's bin, the pgsql/bin beside the folder of this
// program, that of pg_dump on PATH, and the distribution's versioned folders.
std::vector<std::string> ToolDirCandidates();

// The folder whose programs are all there and of `wanted` or newer, that version itself first, else the
// newest. `tools` is not empty; the first is asked for its version.
Result<PGTools> FindPGTools(const Context& ctx, int wanted, const std::vector<std::string>& tools);

// The whole environment of a client program: this process's, without any PG* or DATABASE_URL, and with the
// connection of `database_url`.
Result<proc::Env> PGEnv(std::string_view database_url);

// The TLS settings of a URL or keyword/value string, as PG* variables.
std::map<std::string, std::string> SSLParams(std::string_view database_url);

}  // namespace qv::backup
