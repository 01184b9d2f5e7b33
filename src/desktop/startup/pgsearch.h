#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "desktop/process/run.h"
#include "desktop/startup/env.h"
#include "desktop/startup/paths.h"

// Finding an installed PostgreSQL when the one that comes with the application is missing.
namespace qv::startup {

// Runs a short tool with standard input and error discarded, for 10 s at most. Nothing, and a warning
// logged, when it cannot run or overruns.
std::optional<process::CommandOutput> CaptureOutput(const Context& ctx, const process::ShellCommand& command);

// The major version of the PostgreSQL in a folder, from "postgres -V" ("16" for 16.4).
std::optional<std::string> PostgresVersion(const Context& ctx, std::string_view bin_dir);

struct PgSearch {
  // The installed folder chosen; absent when none was found or none fits the data folder's version.
  std::optional<std::string> BinDir;
  // Why the cluster cannot be used as it is: another version, or no pgvector.
  std::optional<std::string> Problem;
};

// The folders that may hold PostgreSQL's programs, in the order they are tried.
std::vector<std::string> PostgresInstallFolders();

// Looks among the installed PostgreSQL programs for one that fits the cluster's data folder and has the
// pgvector extension; a chosen folder is logged.
PgSearch FindInstalledPostgres(const Context& ctx, const PgPaths& pg);

// The warnings about BUNDLED_PG_DIR and BUNDLED_PG_DATA; `bin_dir` is the program folder in use, if any.
std::vector<std::string> CheckPgSettings(const EnvValues& values, const std::optional<std::string>& bin_dir);

}  // namespace qv::startup
