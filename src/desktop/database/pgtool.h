#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "desktop/process/run.h"
#include "desktop/startup/env.h"
#include "desktop/startup/paths.h"

// How the shell runs the PostgreSQL programs of its private cluster.
namespace qv::database {

// Every tool's limit: initdb may take minutes on a slow disk.
inline constexpr int64_t kPgToolSeconds = 600;

// The log target of the database's lines.
std::string DbLogTarget();

// The PATH that PostgreSQL's programs get: their folder, its "lib" sibling, then the shell's own. Where an
// entry cannot be joined, the shell's PATH unchanged.
std::string PgToolPath(const startup::PgPaths& pg);

// The program `name` of the cluster's folder, run there with PgToolPath and LC_ALL=C.
process::ShellCommand PgToolCommand(const startup::PgPaths& pg, std::string_view name);

// Runs a tool to its end with both outputs appended to `log_file`, behind a line with the time and the
// command. A failure names the label, the exit status and the log, whose last lines of this run are logged.
Status RunPgTool(const Context& ctx, const process::ShellCommand& command, std::string_view label,
                 const std::string& log_file);

// The message for a program that could not be started.
std::string DescribeSpawnError(std::string_view name, const Error& error);

// PGPORT: an optional "+" and decimal digits up to 65535.
std::optional<uint16_t> ClusterPort(const startup::EnvValues& values);

// The server's pid on the first line of a postmaster.pid.
std::optional<uint32_t> PostmasterPid(std::string_view text);

// Stops the cluster's server with pg_ctl; a failure is logged.
void StopCluster(const Context& ctx, const startup::PgPaths& pg);

// Stops the server of that pid, which this shell started, in fast mode. Until the server has written its
// postmaster.pid pg_ctl cannot find it, so it is then signalled itself: the server acts on the request once
// it is up, and so always shuts down cleanly.
void StopClusterServer(const Context& ctx, const startup::PgPaths& pg, uint32_t pid);

}  // namespace qv::database
