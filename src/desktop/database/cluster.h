#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/plan.h"

// The private PostgreSQL cluster under the state root, reached only on 127.0.0.1.
namespace qv::database {

// The ports tried for a new cluster, in order.
inline constexpr uint16_t kFirstClusterPort = 5433;
inline constexpr uint16_t kClusterPorts = 50;

// What to do about the cluster: none, one already running, one to start, or none to be had.
// `recorded_db` is the database server's pid that an earlier run of this shell recorded.
supervisor::DbPlan PlanCluster(const startup::ShellPaths& paths, std::optional<uint32_t> recorded_db);

// Why the cluster's PostgreSQL cannot serve it, if it cannot: for a cluster still to be made, no pgvector
// extension, and for an existing one, a data folder of another major version, which the server would refuse.
std::optional<std::string> UnusablePostgres(const Context& ctx, const startup::PgPaths& pg, bool fresh);

// Creates a new cluster in the data folder, with its password in an owner-only postgres.env. A failure
// leaves neither a data folder nor a postgres.env behind.
Status CreateCluster(const Context& ctx, const startup::PgPaths& pg);

// Why the existing cluster cannot have its port: another program listens on the one that postgres.env names,
// which the cluster's server would fail to bind, and which would be taken for it. Says with what to do;
// nothing for a free port, or where postgres.env names none. Nothing is sent to that port.
std::optional<std::string> HeldClusterPort(const startup::PgPaths& pg);

// Stops children left by an earlier shell, refreshes the runtime payload, plans the cluster, creates a new
// one, and keeps the outcome as the "db-plan" note when the shell must go without its database. Fails when
// the payload cannot be refreshed, and with what to do when no PostgreSQL here can serve the cluster: the
// reason of UnusablePostgres, start-up's problem with the programs that it found, or HeldClusterPort's.
Result<supervisor::DbPlan> EnsurePrivateCluster(const Context& ctx, startup::ShellContext& shell);

}  // namespace qv::database
