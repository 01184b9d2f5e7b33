#include "desktop/database/cluster.h"

#include <string>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "desktop/database/admin.h"
#include "desktop/startup/childenv.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "os/process_identity.h"
#include "support/daemon.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::database {
namespace {

using qv::test::Must;

// Stand-ins for PostgreSQL's programs. initdb records the password file's mode and text, then makes the
// cluster, or fails halfway as INITDB_MODE says.
constexpr std::string_view kInitdb = R"sh(#!/bin/sh
pwfile=
for arg; do
  case "$arg" in --pwfile=*) pwfile=${arg#--pwfile=} ;; esac
done
data=$2
stat -c %a "$pwfile" > "$(dirname "$data")/pwmode"
cat "$pwfile" > "$(dirname "$data")/pwtext"
mkdir -p "$data"
case "$(cat "$(dirname "$0")/mode")" in
  fail) echo "initdb: error: cannot be run as root postgresql://u:secret@h/x" >&2; exit 1 ;;
  confdir) mkdir "$data/postgresql.conf" ;;
  *) echo 17 > "$data/PG_VERSION"; echo "# conf" > "$data/postgresql.conf" ;;
esac
)sh";

class DatabaseClusterUnixTest : public testing::Test {
 protected:
  DatabaseClusterUnixTest() {
    Must(os::MkdirAll(pg_.BinDir));
    Must(os::WriteFile(path::Join(pg_.BinDir, "postgres"), "#!/bin/sh\necho 'postgres (PostgreSQL) 17.2'\n",
                       0755));
    Must(os::WriteFile(path::Join(pg_.BinDir, "pg_ctl"), "#!/bin/sh\n", 0755));
    Must(os::WriteFile(path::Join(pg_.BinDir, "initdb"), kInitdb, 0755));
    Must(os::WriteFile(path::Join(pg_.BinDir, "pg_config"),
                       fmt::format("#!/bin/sh\necho {}\n", path::Join(dir_.Path(), "share")), 0755));
    Must(os::MkdirAll(path::Join(dir_.Path(), "share", "extension")));
    Must(os::WriteFile(path::Join(dir_.Path(), "share", "extension", "vector.control"), ""));
    SetMode("ok");
  }

  void SetMode(std::string_view mode) { Must(os::WriteFile(path::Join(pg_.BinDir, "mode"), mode)); }

  void Plan(startup::ShellContext& shell) {
    shell.Paths.RunDir = path::Join(dir_.Path(), "root", "run");
    shell.Paths.Pg = pg_;
    shell.Paths.Root = path::Join(dir_.Path(), "root");
    shell.Paths.LogsDir = path::Join(dir_.Path(), "root", "logs");
    shell.Paths.EnvFile = path::Join(dir_.Path(), "root", ".env");
    shell.Paths.Runtime = path::Join(dir_.Path(), "runtime");
  }

  qv::test::TempDir dir_;
  startup::PgPaths pg_{.BinDir = path::Join(dir_.Path(), "bin"),
                       .DataDir = path::Join(dir_.Path(), "root", "pgdata"),
                       .EnvFile = path::Join(dir_.Path(), "root", "postgres.env"),
                       .LogFile = path::Join(dir_.Path(), "root", "logs", "postgres.log"),
                       .SetupLogFile = path::Join(dir_.Path(), "root", "logs", "postgres-setup.log")};
  desktop::test::ShellLogCapture log_;
};

TEST_F(DatabaseClusterUnixTest, CreatesAClusterWithAPrivatePassword) {
  Must(CreateCluster(Context::Background(), pg_));
  const std::string password = Trim(Must(os::ReadFile(path::Join(dir_.Path(), "root", "pwtext"))));
  ASSERT_EQ(password.size(), 48U);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Trim(Must(os::ReadFile(path::Join(dir_.Path(), "root", "pwmode")))), "600");
  EXPECT_FALSE(os::Exists(path::Join(dir_.Path(), "root", "postgres.pw.tmp")));
  const std::string env = Must(os::ReadFile(pg_.EnvFile));
  EXPECT_THAT(env, testing::HasSubstr("PGPORT="));
  EXPECT_THAT(env, testing::HasSubstr("DATABASE_URL=postgresql://quorvantelisk:" + password + "@127.0.0.1:"));
  EXPECT_EQ(Must(os::Stat(pg_.EnvFile)).Perm & 0777, 0600U);
  EXPECT_THAT(Must(os::ReadFile(path::Join(pg_.DataDir, "postgresql.conf"))),
              testing::HasSubstr(
                  "\n# Quorvantelisk private cluster (desktop)\nlisten_addresses = '127.0.0.1'\nport = "));
  EXPECT_FALSE(log_.Contains(password));
  EXPECT_THAT(Must(os::ReadFile(pg_.SetupLogFile)),
              testing::HasSubstr("$ " + path::Join(pg_.BinDir, "initdb") + " -D"));
}

TEST_F(DatabaseClusterUnixTest, AFailedInitdbLeavesNothingBehind) {
  SetMode("fail");
  const Status created = CreateCluster(Context::Background(), pg_);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Message(), "initdb failed (exit code: 1) — see " + pg_.SetupLogFile);
  EXPECT_FALSE(os::Exists(pg_.DataDir));
  EXPECT_FALSE(os::Exists(pg_.EnvFile));
  EXPECT_FALSE(os::Exists(path::Join(dir_.Path(), "root", "postgres.pw.tmp")));
  EXPECT_TRUE(
      log_.Contains("[Db] initdb: initdb: error: cannot be run as root postgresql://u:[redacted]@h/x"));
  EXPECT_TRUE(log_.Contains("[Db] Removing the partial cluster in " + pg_.DataDir));
}

TEST_F(DatabaseClusterUnixTest, AFailureAfterInitdbRemovesTheClusterWithoutItsPassword) {
  SetMode("confdir");
  ASSERT_FALSE(CreateCluster(Context::Background(), pg_).has_value());
  EXPECT_FALSE(os::Exists(pg_.DataDir));
  EXPECT_FALSE(os::Exists(pg_.EnvFile));
}

// Following the advice to move a data folder aside makes a new cluster, which must not take the only copy of
// the earlier one's password with it: that stays beside postgres.env for the folder's return, also when the
// new cluster fails.
TEST_F(DatabaseClusterUnixTest, AClusterMovedAsideKeepsItsCredentialsForItsReturn) {
  Must(CreateCluster(Context::Background(), pg_));
  const std::string earlier = Must(os::ReadFile(pg_.EnvFile));
  Must(os::Rename(pg_.DataDir, pg_.DataDir + ".old"));
  SetMode("confdir");
  ASSERT_FALSE(CreateCluster(Context::Background(), pg_).has_value());
  EXPECT_EQ(Must(os::ReadFile(pg_.EnvFile)), earlier);

  SetMode("ok");
  Must(CreateCluster(Context::Background(), pg_));
  EXPECT_NE(Must(os::ReadFile(pg_.EnvFile)), earlier);
  std::vector<std::string> kept;
  for (const os::DirEntry& entry : Must(os::ReadDir(path::Dir(pg_.EnvFile)))) {
    if (entry.Name.starts_with("postgres.env."))
      kept.push_back(path::Join(path::Dir(pg_.EnvFile), entry.Name));
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(kept[0], testing::MatchesRegex(".*/postgres\\.env\\.before-[0-9]{8}-[0-9]{6}"));
  EXPECT_EQ(Must(os::ReadFile(kept[0])), earlier);
  EXPECT_EQ(Must(os::Stat(kept[0])).Perm & 0777, 0600U);
  EXPECT_TRUE(log_.Contains(fmt::format("[Db] Kept the credentials of the earlier cluster as {}", kept[0])))
      << log_.Text();
}

// Start-up reads the connection file of a cluster that was moved aside; the cluster made in its place has a
// password and a port of its own, and the worker, the dashboard and the admin tool are handed those.
TEST_F(DatabaseClusterUnixTest, TheChildrenGetTheAddressOfTheClusterMadeAfterStartUp) {
  Must(CreateCluster(Context::Background(), pg_));
  Must(os::Rename(pg_.DataDir, pg_.DataDir + ".old"));
  startup::ShellContext shell;
  Plan(shell);
  const std::optional<startup::EnvValues> found = startup::ReadClusterEnv(pg_.EnvFile);
  shell.ChildEnv =
      startup::BuildChildEnv({.Paths = shell.Paths, .Values = {}, .Release = {}, .Cluster = found});
  const std::string earlier = shell.ChildEnv.at("DATABASE_URL");

  EXPECT_EQ(Must(EnsurePrivateCluster(Context::Background(), shell)),
            supervisor::DbPlan(supervisor::StartCluster{.Fresh = true}));
  const std::string made = startup::ReadClusterEnv(pg_.EnvFile)->at("DATABASE_URL");
  ASSERT_NE(made, earlier);
  EXPECT_EQ(AdminToolEnv(shell).at("DATABASE_URL"), made);

  // A database that .env names is the children's own to read there.
  Must(os::WriteFile(shell.Paths.EnvFile, "DATABASE_URL=postgresql://u:p@127.0.0.1:1/elsewhere\n"));
  shell.ChildEnv.erase("DATABASE_URL");
  EXPECT_FALSE(AdminToolEnv(shell).contains("DATABASE_URL"));
}

TEST_F(DatabaseClusterUnixTest, AFolderInTheWayMakesTheDatabaseUnavailable) {
  Must(os::MkdirAll(pg_.DataDir));
  Must(os::WriteFile(path::Join(pg_.DataDir, "notes.txt"), "mine"));
  startup::ShellContext shell;
  Plan(shell);
  const supervisor::DbPlan plan = Must(EnsurePrivateCluster(Context::Background(), shell));
  const std::string reason = pg_.DataDir + " is not empty and holds no PostgreSQL cluster — move it aside";
  EXPECT_EQ(plan, supervisor::DbPlan(supervisor::Unavailable{reason}));
  EXPECT_EQ(shell.StartupNotes.Lock()->at("db-plan"), "The database could not be created (" + reason +
                                                          ") — see " + pg_.SetupLogFile +
                                                          ", then restart Quorvantelisk.");
  EXPECT_TRUE(os::IsFile(path::Join(pg_.DataDir, "notes.txt")));
}

// A PostgreSQL without pgvector makes no cluster that a later start could not use, and a data folder of
// another major version is named as such instead of handed to a server that refuses it; either ends the
// preparation with what to do.
TEST_F(DatabaseClusterUnixTest, APostgresThatCannotServeTheClusterIsRefusedBeforeItIsUsed) {
  Must(os::Remove(path::Join(dir_.Path(), "share", "extension", "vector.control")));
  {
    startup::ShellContext shell;
    Plan(shell);
    shell.SetNote("pg-system", "The PostgreSQL in /usr/lib/postgresql/15/bin has no pgvector extension");
    const Result<supervisor::DbPlan> plan = EnsurePrivateCluster(Context::Background(), shell);
    const std::string reason =
        "The PostgreSQL in " + pg_.BinDir +
        " has no pgvector extension, so the database cannot be set up, and no cluster "
        "was made. Install pgvector for it, or set BUNDLED_PG_DIR in .env to a folder "
        "whose bin holds a PostgreSQL that has it (the runtime/pgsql of a copy laid out "
        "by scripts/install does), then Retry.";
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(), reason);
    // The boot ends on it, so no note says that the shell runs without its database.
    EXPECT_TRUE(shell.StartupNotes.Lock()->empty());
    for (const std::string& left : {pg_.DataDir, pg_.EnvFile, path::Join(dir_.Path(), "root", "pwtext")}) {
      EXPECT_FALSE(os::Exists(left)) << left;
    }
  }
  {
    Must(os::MkdirAll(pg_.DataDir));
    Must(os::WriteFile(path::Join(pg_.DataDir, "PG_VERSION"), "15\n"));
    startup::ShellContext shell;
    Plan(shell);
    const Result<supervisor::DbPlan> plan = EnsurePrivateCluster(Context::Background(), shell);
    const std::string reason = fmt::format(
        "Your database in {0} was made by PostgreSQL 15, and the PostgreSQL 17 in {1} cannot open it. Set "
        "BUNDLED_PG_DIR in .env to a folder whose bin holds PostgreSQL 15 with pgvector, or move {0} aside "
        "to start with a new, empty database, then Retry. The new database keeps the old one's {2} as "
        "{2}.before-<date>: to go back to the old one, put both back in their places.",
        pg_.DataDir, pg_.BinDir, pg_.EnvFile);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(), reason);
    EXPECT_EQ(Must(os::ReadFile(path::Join(pg_.DataDir, "PG_VERSION"))), "15\n");
    // The server's own version opens it, through the connection file that a cluster has.
    Must(os::WriteFile(path::Join(pg_.DataDir, "PG_VERSION"), "17\n"));
    // A port that no other server holds, as tests beside this one start theirs.
    const int port = test::FreePort();
    Must(os::WriteFile(
        pg_.EnvFile,
        fmt::format("PGPORT={0}\nPGPASSWORD=p\nDATABASE_URL=postgresql://q:p@127.0.0.1:{0}/q\n", port)));
    EXPECT_EQ(Must(EnsurePrivateCluster(Context::Background(), shell)),
              supervisor::DbPlan(supervisor::StartCluster{.Fresh = false}));
  }
  {
    // Where start-up found no PostgreSQL of the data folder's version, its problem is the refusal.
    startup::ShellContext shell;
    Plan(shell);
    shell.Paths.Pg->BinDir = dir_.Mkdir("empty-bin");
    shell.PgProblem = "Your database was created with PostgreSQL 15, but only PostgreSQL 17 is installed.";
    const Result<supervisor::DbPlan> plan = EnsurePrivateCluster(Context::Background(), shell);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(), *shell.PgProblem);
    EXPECT_TRUE(shell.StartupNotes.Lock()->empty());
  }
}

// A cluster whose connection file is gone, unreadable or lost its password cannot be reached by anyone; the
// start ends where the window offers Retry, saying so and what to do, instead of starting a database that
// nothing can use.
TEST_F(DatabaseClusterUnixTest, AnExistingClusterWithoutAWholeConnectionFileEndsTheStartWithItsFix) {
  Must(CreateCluster(Context::Background(), pg_));
  const std::string whole = Must(os::ReadFile(pg_.EnvFile));
  startup::ShellContext shell;
  shell.Paths.Pg = pg_;
  shell.Paths.Root = path::Join(dir_.Path(), "root");
  shell.Paths.RunDir = path::Join(shell.Paths.Root, "run");
  shell.Paths.LogsDir = path::Join(shell.Paths.Root, "logs");
  shell.Paths.EnvFile = path::Join(shell.Paths.Root, ".env");
  shell.Paths.Runtime = path::Join(dir_.Path(), "runtime");
  const auto refusal = [&] {
    const Result<supervisor::DbPlan> plan = EnsurePrivateCluster(Context::Background(), shell);
    EXPECT_FALSE(plan);
    EXPECT_TRUE(shell.StartupNotes.Lock()->empty());
    return plan ? std::string() : plan.error().Message();
  };

  Must(os::WriteFile(pg_.EnvFile, whole.substr(0, whole.find("PGPASSWORD=")), 0600));
  std::string reason = refusal();
  EXPECT_THAT(reason, testing::StartsWith(pg_.EnvFile + " lacks PGPASSWORD and DATABASE_URL"));
  // What to do: the cluster's own program sets a new password.
  EXPECT_THAT(reason, testing::HasSubstr(path::Join(pg_.BinDir, "postgres") + "\" --single -D \"" +
                                         pg_.DataDir + "\" postgres"));
  EXPECT_THAT(reason, testing::HasSubstr("ALTER ROLE quorvantelisk PASSWORD"));
  EXPECT_TRUE(log_.Contains("[Shell] The database cannot be reached: " + reason));

  Must(os::WriteFile(pg_.EnvFile, "\x01garbled\xff", 0600));
  EXPECT_THAT(refusal(), testing::StartsWith(pg_.EnvFile + " lacks PGPORT, PGPASSWORD and DATABASE_URL"));

  // A file that is there but cannot be read wants its owner, not a new password. A folder in its place
  // stands in for another user's file, which the tests, run as root, could read anyway.
  Must(os::Remove(pg_.EnvFile));
  Must(os::MkdirAll(pg_.EnvFile));
  reason = refusal();
  EXPECT_THAT(reason, testing::StartsWith(pg_.EnvFile + " cannot be read ("));
  EXPECT_THAT(reason,
              testing::HasSubstr("give it back to that user, readable by that user alone, then Retry."));
  EXPECT_THAT(reason, testing::Not(testing::HasSubstr("ALTER ROLE")));
  Must(os::Remove(pg_.EnvFile));

  // A deleted file is named too, unless .env names a database of its own.
  EXPECT_THAT(refusal(), testing::StartsWith(pg_.EnvFile + " is missing, so nothing can reach the database"));
  Must(os::MkdirAll(shell.Paths.Root));
  Must(os::WriteFile(shell.Paths.EnvFile, "DATABASE_URL=postgresql://elsewhere/db\n"));
  EXPECT_TRUE(EnsurePrivateCluster(Context::Background(), shell));

  // Nothing of the cluster is touched.
  EXPECT_TRUE(os::IsFile(path::Join(pg_.DataDir, "PG_VERSION")));
}

TEST_F(DatabaseClusterUnixTest, PlansByTheServerLockAndTheDataFolder) {
  startup::ShellPaths paths;
  EXPECT_EQ(PlanCluster(paths, std::nullopt), supervisor::DbPlan(supervisor::NoCluster{}));
  paths.Pg = pg_;
  EXPECT_EQ(PlanCluster(paths, std::nullopt), supervisor::DbPlan(supervisor::StartCluster{.Fresh = true}));
  Must(os::MkdirAll(pg_.DataDir));
  Must(os::WriteFile(path::Join(pg_.DataDir, "PG_VERSION"), "17\n"));
  // The lock names this test, which is no PostgreSQL server: it is stale and goes.
  const std::string lock = path::Join(pg_.DataDir, "postmaster.pid");
  Must(os::WriteFile(lock, "+" + std::to_string(os::OwnPid()) + "\n/data\n"));
  EXPECT_EQ(PlanCluster(paths, std::nullopt), supervisor::DbPlan(supervisor::StartCluster{.Fresh = false}));
  EXPECT_FALSE(os::Exists(lock));
  EXPECT_TRUE(log_.Contains("which now runs another program; removing the stale lock"));
  // A lock of a process that is gone stays where it is.
  Must(os::WriteFile(lock, "-5\n"));
  EXPECT_EQ(PlanCluster(paths, std::nullopt), supervisor::DbPlan(supervisor::StartCluster{.Fresh = false}));
  EXPECT_TRUE(os::Exists(lock));

  Must(os::Remove(path::Join(pg_.BinDir, "postgres")));
  EXPECT_TRUE(std::holds_alternative<supervisor::Unavailable>(PlanCluster(paths, std::nullopt)));
}

}  // namespace
}  // namespace qv::database
