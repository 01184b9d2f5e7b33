#include "desktop/database/cluster.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "desktop/database/connection_file.h"
#include "desktop/database/payload.h"
#include "desktop/database/pgtool.h"
#include "desktop/database/reclaim.h"
#include "desktop/frame/log.h"
#include "desktop/process/identity.h"
#include "desktop/process/tree.h"
#include "desktop/startup/pgsearch.h"
#include "os/fs.h"
#include "os/process_identity.h"
#include "os/socket.h"
#include "os/system.h"
#include "platform/atomicfile/atomicfile.h"

namespace qv::database {
namespace {

constexpr std::string_view kUser = "quorvantelisk";
constexpr std::string_view kDatabase = "quorvantelisk";

std::optional<uint16_t> FreePort() {
  for (uint16_t port = kFirstClusterPort; port < kFirstClusterPort + kClusterPorts; ++port) {
    if (os::CanListenOnLoopback(port)) return port;
  }
  return std::nullopt;
}

// postgres.pw.tmp beside postgres.env.
std::string PasswordFile(const std::string& env_file) {
  return path::Join(path::Dir(env_file), path::Stem(env_file) + ".pw.tmp");
}

Status CheckVersion(const Context& ctx, const startup::PgPaths& pg) {
  process::ShellCommand command = PgToolCommand(pg, "postgres");
  command.Argv.emplace_back("-V");
  const std::string program = command.Argv.front();
  const auto ran = process::RunWithTimeout(ctx, command, 60);
  if (!ran) return Errorf("{}", DescribeSpawnError(program, ran.error()));
  const std::string version(Trim(utf8::Repair(ran->Stdout)));
  if (ran->ExitCode != 0 || version.empty()) {
    return Errorf("{} -V failed ({}): {}", program, process::ExitStatusText(ran->ExitCode),
                  Trim(utf8::Repair(ran->Stderr)));
  }
  frame::Info(DbLogTarget(), fmt::format("[Db] {}: bin {}, data {}, setup log {}", version, pg.BinDir,
                                         pg.DataDir, pg.SetupLogFile));
  return {};
}

std::string ConnectionFile(uint16_t port, std::string_view password) {
  return fmt::format(
      "# The private PostgreSQL of Quorvantelisk (desktop / install-native.sh --bundled-db).\n"
      "PGHOST=127.0.0.1\nPGPORT={0}\nPGUSER={1}\nPGDATABASE={2}\nPGPASSWORD={3}\n"
      "DATABASE_URL=postgresql://{1}:{3}@127.0.0.1:{0}/{2}\n",
      port, kUser, kDatabase, password);
}

// The steps after initdb; the caller removes what they leave when one fails.
Status ConfigureCluster(const startup::PgPaths& pg, uint16_t port, std::string_view password) {
  const std::string conf = path::Join(pg.DataDir, "postgresql.conf");
  std::string text = os::ReadFile(conf).value_or("");
  text += fmt::format(
      "\n# Quorvantelisk private cluster (desktop)\nlisten_addresses = '127.0.0.1'\nport = {}\n"
      "unix_socket_directories = ''\n",
      port);
  TRY(os::WriteFile(conf, text, os::kPrivateFile));
  // Whole or not at all: half of it would lose the password's only copy.
  if (Status written = atomicfile::WriteMode(pg.EnvFile, ConnectionFile(port, password), os::kPrivateFile);
      !written) {
    return Errorf("cannot write {}: {}", pg.EnvFile, written.error().Message());
  }
  frame::Info(DbLogTarget(), fmt::format("[Db] Initialised {} on 127.0.0.1:{}", pg.DataDir, port));
  if (!startup::ReadClusterEnv(pg.EnvFile)) return Errorf("postgres.env unreadable after initdb");
  return {};
}

// Whether the folder's PostgreSQL has the pgvector extension, by the share folder that its pg_config names;
// absent when pg_config cannot tell.
std::optional<bool> HasPgvector(const Context& ctx, const startup::PgPaths& pg) {
  process::ShellCommand command = PgToolCommand(pg, "pg_config");
  command.Argv.emplace_back("--sharedir");
  command.CaptureStderr = false;
  const auto ran = process::RunWithTimeout(ctx, command, 10);
  if (!ran || ran->ExitCode != 0) return std::nullopt;
  const std::string share_dir(Trim(utf8::Repair(ran->Stdout)));
  if (share_dir.empty()) return std::nullopt;
  return os::IsFile(path::Join(share_dir, "extension", "vector.control"));
}

// A postgres.env without its cluster belongs to one that was moved aside, and holds the only copy of that
// cluster's password: it moves to a name of its own, which it returns. Nothing when there is none.
Result<std::optional<std::string>> KeepEarlierCredentials(const Context& ctx, const startup::PgPaths& pg) {
  if (!os::Exists(pg.EnvFile)) return std::optional<std::string>();
  const std::string stem = fmt::format("{}.before-{}", pg.EnvFile, FormatTime(ctx.Now(), "%Y%m%d-%H%M%S"));
  std::string kept = stem;
  for (int again = 2; os::Exists(kept); ++again) kept = fmt::format("{}-{}", stem, again);
  if (Status moved = os::Rename(pg.EnvFile, kept); !moved) {
    return Errorf("cannot keep the credentials of the earlier cluster, {}: {}", pg.EnvFile,
                  moved.error().Message());
  }
  return std::optional<std::string>(kept);
}

void RemovePartialCluster(const startup::PgPaths& pg) {
  if (!os::Exists(pg.DataDir)) return;
  frame::Warn(DbLogTarget(), fmt::format("[Db] Removing the partial cluster in {}", pg.DataDir));
  os::RemoveAll(pg.DataDir).Ignore();
}

}  // namespace

supervisor::DbPlan PlanCluster(const startup::ShellPaths& paths, std::optional<uint32_t> recorded_db) {
  if (!paths.Pg) return supervisor::NoCluster{};
  const startup::PgPaths& pg = *paths.Pg;
  const std::string lock = path::Join(pg.DataDir, "postmaster.pid");
  if (const auto text = os::ReadFile(lock)) {
    if (const auto pid = PostmasterPid(*text); pid && process::ProcessExists(*pid)) {
      const auto info = process::ProcessInfoOf(*pid);
      if (!info || process::NameStartsWith(info->Name, "postgres")) {
        return supervisor::AlreadyRunning{.Pid = *pid, .Owned = recorded_db == *pid};
      }
      frame::Warn(
          frame::Target("mode"),
          fmt::format("[Mode] {} names pid {}, which now runs another program; removing the stale lock", lock,
                      *pid));
      if (Status removed = os::Remove(lock); !removed) {
        frame::Warn(frame::Target("mode"),
                    fmt::format("[Mode] Cannot remove {}: {}", lock, removed.error().Message()));
      }
    }
  }
  if (os::IsFile(startup::PgProgram(pg.BinDir, "postgres"))) {
    return supervisor::StartCluster{.Fresh = !os::IsFile(path::Join(pg.DataDir, "PG_VERSION"))};
  }
  return supervisor::Unavailable{
      fmt::format("No PostgreSQL in {} and none installed on this machine — this build carries no database "
                  "bundle for this "
                  "platform. Install PostgreSQL with pgvector (macOS: `brew install postgresql@17 pgvector`, "
                  "or Postgres.app) "
                  "and Retry, or set DATABASE_URL in .env to an existing PostgreSQL with pgvector.",
                  pg.BinDir)};
}

std::optional<std::string> UnusablePostgres(const Context& ctx, const startup::PgPaths& pg, bool fresh) {
  if (fresh) {
    const std::optional<bool> vector = HasPgvector(ctx, pg);
    if (!vector) {
      frame::Warn(DbLogTarget(),
                  fmt::format("[Db] Cannot tell whether the PostgreSQL in {} has pgvector: its pg_config "
                              "did not name a share folder",
                              pg.BinDir));
    } else if (!*vector) {
      return fmt::format(
          "The PostgreSQL in {} has no pgvector extension, so the database cannot be set up, and no cluster "
          "was made. Install pgvector for it, or set BUNDLED_PG_DIR in .env to a folder whose bin holds a "
          "PostgreSQL that has it{}, then Retry.",
          pg.BinDir, os::kWindows ? "" : " (the runtime/pgsql of a copy laid out by scripts/install does)");
    }
    return std::nullopt;
  }
  const auto made_by = os::ReadFile(path::Join(pg.DataDir, "PG_VERSION"));
  if (!made_by) return std::nullopt;
  const std::string wanted(Trim(*made_by));
  const std::optional<std::string> version = startup::PostgresVersion(ctx, pg.BinDir);
  if (wanted.empty() || !version || *version == wanted) return std::nullopt;
  return fmt::format(
      "Your database in {} was made by PostgreSQL {}, and the PostgreSQL {} in {} cannot open it. Set "
      "BUNDLED_PG_DIR in .env to a folder whose bin holds PostgreSQL {} with pgvector, or move {} aside to "
      "start with a new, empty database, then Retry. The new database keeps the old one's {} as "
      "{}.before-<date>: to go back to the old one, put both back in their places.",
      pg.DataDir, wanted, *version, pg.BinDir, wanted, pg.DataDir, pg.EnvFile, pg.EnvFile);
}

Status CreateCluster(const Context& ctx, const startup::PgPaths& pg) {
  if (os::IsDir(pg.DataDir)) {
    const auto entries = os::ReadDir(pg.DataDir);
    if (entries && !entries->empty()) {
      return Errorf("{} is not empty and holds no PostgreSQL cluster — move it aside", pg.DataDir);
    }
  }
  TRY(os::MkdirAll(path::Dir(pg.EnvFile)));
  for (const char* name : {"initdb", "postgres", "pg_ctl"}) {
    const std::string program = startup::PgProgram(pg.BinDir, name);
    if (!os::IsFile(program)) {
      return Errorf(
          "PostgreSQL is incomplete: {} is missing — reinstall, or check whether antivirus quarantined it",
          program);
    }
  }
  TRY(CheckVersion(ctx, pg));
  const auto port = FreePort();
  if (!port) return Errorf("no free port for PostgreSQL from {} — free one, then Retry", kFirstClusterPort);
  const std::string password = crypto::RandomHex(24);

  const std::string password_file = PasswordFile(pg.EnvFile);
  os::Remove(password_file).Ignore();
  if (Status written = os::WriteFile(password_file, password, os::kPrivateFile); !written) {
    return Errorf("cannot write {}: {}", password_file, written.error().Message());
  }
  process::ShellCommand initdb = PgToolCommand(pg, "initdb");
  for (const std::string& arg : {std::string("-D"), pg.DataDir, std::string("-U"), std::string(kUser),
                                 std::string("--auth=scram-sha-256"), std::string("-E"), std::string("UTF8"),
                                 std::string("--no-locale"), "--pwfile=" + password_file}) {
    initdb.Argv.push_back(arg);
  }
  const Status initialised = RunPgTool(ctx, initdb, "initdb", pg.SetupLogFile);
  if (!initialised) RemovePartialCluster(pg);
  os::Remove(password_file).Ignore();
  TRY(initialised);
  const Result<std::optional<std::string>> kept = KeepEarlierCredentials(ctx, pg);
  if (!kept) {
    RemovePartialCluster(pg);
    return kept.error();
  }
  // A cluster left without its password would pass for a complete one at the next start.
  if (Status configured = ConfigureCluster(pg, *port, password); !configured) {
    RemovePartialCluster(pg);
    os::Remove(pg.EnvFile).Ignore();
    if (*kept) os::Rename(**kept, pg.EnvFile).Ignore();
    return configured;
  }
  if (*kept) {
    frame::Info(
        DbLogTarget(),
        fmt::format("[Db] Kept the credentials of the earlier cluster as {}; to go back to that cluster, "
                    "put its folder back as {} and this file back as {}",
                    **kept, pg.DataDir, pg.EnvFile));
  }
  return {};
}

std::optional<std::string> HeldClusterPort(const startup::PgPaths& pg) {
  const auto values = startup::ReadClusterEnv(pg.EnvFile);
  const std::optional<uint16_t> port = values ? ClusterPort(*values) : std::nullopt;
  if (!port || os::CanListenOnLoopback(*port)) return std::nullopt;
  const std::vector<process::ProcessInfo> listeners = process::ListenersOn(*port);
  const Result<os::PortOwners> owners = os::PortOwnersOf(*port);
  // A port that nothing listens on is only closing: the server binds it all the same.
  if (listeners.empty() && owners && !owners->Own && !owners->Others) return std::nullopt;
  return fmt::format(
      "port {} of the database in {} is in use by {}: stop that program, or give the database a free port as "
      "PGPORT and in DATABASE_URL in {} and as port in {}, then Retry",
      *port, pg.DataDir, process::PortHolders(*port, listeners), pg.EnvFile,
      path::Join(pg.DataDir, "postgresql.conf"));
}

Result<supervisor::DbPlan> EnsurePrivateCluster(const Context& ctx, startup::ShellContext& shell) {
  const std::optional<uint32_t> recorded_db = ReclaimChildren(ctx, shell);
  TRY(RefreshRuntimePayload(shell.Paths));
  supervisor::DbPlan plan = PlanCluster(shell.Paths, recorded_db);
  shell.ClearNote("db-plan");
  if (const auto* start = std::get_if<supervisor::StartCluster>(&plan); start && shell.Paths.Pg) {
    if (auto unusable = UnusablePostgres(ctx, *shell.Paths.Pg, start->Fresh)) {
      // The refusal says what start-up's note about the programs said, and what to do. It ends the boot
      // where the window shows it with Retry: a shell without the only database it can have would only
      // show a dashboard that nothing works in.
      shell.ClearNote("pg-system");
      return Error(std::move(*unusable));
    }
  }
  if (auto* unavailable = std::get_if<supervisor::Unavailable>(&plan)) {
    // Start-up's problem is a data folder that no PostgreSQL found here can open, refused as above.
    if (shell.PgProblem) return Error(*shell.PgProblem);
    const std::string reason = unavailable->Reason;
    frame::Warn(frame::kTarget, fmt::format("[Shell] Starting without a private database: {}", reason));
    shell.SetNote("db-plan", fmt::format("Quorvantelisk started without its database: {}", reason));
    return plan;
  }
  const auto* start = std::get_if<supervisor::StartCluster>(&plan);
  if (shell.Paths.Pg && !(start && start->Fresh)) {
    const auto values = startup::ReadEnvValues(shell.Paths.EnvFile);
    const std::optional<std::string_view> url = startup::Lookup(values, "DATABASE_URL");
    if (std::optional<std::string> problem = ConnectionFileProblem(*shell.Paths.Pg, url && !IsBlank(*url))) {
      // As a PostgreSQL that cannot serve, it ends the boot where the window shows it with Retry: nothing
      // would work in the dashboard without the database.
      frame::Warn(frame::kTarget, fmt::format("[Shell] The database cannot be reached: {}", *problem));
      return Error(std::move(*problem));
    }
  }
  if (start && !start->Fresh && shell.Paths.Pg) {
    // The server would fail to bind it, and the services would take what listens there for their database.
    if (std::optional<std::string> held = HeldClusterPort(*shell.Paths.Pg)) {
      frame::Warn(frame::kTarget, fmt::format("[Shell] Not starting the services: {}", *held));
      return Error(std::move(*held));
    }
  }
  if (start && start->Fresh && shell.Paths.Pg) {
    if (Status created = CreateCluster(ctx, *shell.Paths.Pg); !created) {
      const std::string& error = created.error().Message();
      frame::Warn(frame::kTarget, fmt::format("[Shell] Starting without a private database: {}", error));
      shell.SetNote(
          "db-plan",
          fmt::format("The database could not be created ({}) — see {}, then restart Quorvantelisk.", error,
                      shell.Paths.Pg->SetupLogFile));
      return supervisor::DbPlan(supervisor::Unavailable{error});
    }
  }
  return plan;
}

}  // namespace qv::database
