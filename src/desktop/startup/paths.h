#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/startup/env.h"

// Where the shell keeps its state and finds the programs it starts.
namespace qv::startup {

// The private PostgreSQL cluster's folders and files.
struct PgPaths {
  std::string BinDir;
  std::string DataDir;
  // postgres.env: the cluster's connection settings.
  std::string EnvFile;
  std::string LogFile;
  std::string SetupLogFile;
};

struct ShellPaths {
  // The default folder of the vault's files; the state root.
  std::string Home;
  std::string Runtime;
  std::string Root;
  std::string EnvFile;
  std::string RunDir;
  std::string LogsDir;
  // Present when the shell runs a private cluster.
  std::optional<PgPaths> Pg;
};

// A Windows path without the verbatim prefix ("\\?\") where it can be written without one. A path that
// keeps it is logged, since tools run through cmd.exe may fail on it. Never fails.
std::string SimplifyPath(std::string_view path);

// `.quorvantelisk` in the user's profile folder, or in the current folder when there is none.
std::string StateRoot();

// The layout under `root`. Without a data folder in BUNDLED_PG_DATA, a native install or a DATABASE_URL in
// `values` means no private cluster.
ShellPaths BuildShellPaths(std::string_view root, std::string_view runtime, const EnvValues& values,
                           bool native);

std::string AdminExePath(std::string_view runtime);
std::string WorkerExePath(std::string_view runtime);

// The PostgreSQL program of that name ("postgres", "initdb", ...) in a folder.
std::string PgProgram(std::string_view bin_dir, std::string_view name);

// postgres, initdb, pg_ctl and psql are all files in the folder.
bool HasPostgresPrograms(std::string_view bin_dir);

}  // namespace qv::startup
