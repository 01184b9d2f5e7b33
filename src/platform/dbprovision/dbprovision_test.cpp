/*
 * Exercises provisioning from end to end on real PostgreSQL servers, and its pure helpers without
 * one. The fixture's tests share a server and keep apart by a random name prefix, by which the
 * destructor finds what they left. The test that rewrites the login rules runs a cluster of its
 * own. The remaining tests cover input checks, verdicts, connection texts and hints, and need no
 * server.
 */
#include "platform/dbprovision/dbprovision.h"

#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "os/fs.h"
#include "platform/dbprovision/server.h"
#include "support/cluster.h"
#include "support/database.h"
#include "support/matchers.h"
#include "support/scoped_env.h"

namespace qv::dbprovision {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Roles and databases belong to the whole server, so each test names its own and drops them.
class ProvisionTest : public ::testing::Test {
 protected:
  // Databases go first, since PostgreSQL will not drop a role that still owns one. The prefix also
  // catches the suffixed names that Provision chose and the login made by Login. FORCE ends
  // sessions that are still connected.
  ~ProvisionTest() override {
    for (const auto& name :
         db_.All<std::string>("SELECT datname FROM pg_database WHERE starts_with(datname, $1)", name_)) {
      db_.Exec("DROP DATABASE " + name + " WITH (FORCE)");
    }
    for (const auto& name : db_.All<std::string>(
             "SELECT rolname FROM pg_roles WHERE starts_with(rolname, $1) ORDER BY 1", name_)) {
      db_.Exec("DROP ROLE " + name);
    }
  }

  // The URL of a new login with these attributes.
  std::string Login(const std::string& attributes) {
    const std::string password = crypto::RandomHex(8);
    db_.Exec(fmt::format("CREATE ROLE {}_admin LOGIN PASSWORD '{}' {}", name_, password, attributes));
    return internal::ApplicationURL(db_.Pool().Config(), name_ + "_admin", password, db_.Name());
  }

  const Context ctx_ = Context::Background();
  const test::Database db_{test::Database::kEmpty};
  // The leading letter matters: hex digits alone could start with a digit, which Provision refuses
  // and unquoted SQL cannot take as a name.
  const std::string name_ = "p" + crypto::RandomHex(8);
};

TEST_F(ProvisionTest, CreatesALoginThatOwnsADatabaseWithVectors) {
  // Only the role's plain name is taken, yet the database below gets "_2" as well, because both
  // names share one suffix.
  db_.Exec("CREATE ROLE " + name_);
  const ProvisionResult result = Must(Provision(ctx_, db_.URL(), name_, name_ + "_db"));
  EXPECT_EQ(result.Role, name_ + "_2");
  EXPECT_EQ(result.Database, name_ + "_db_2");
  EXPECT_TRUE(result.DatabaseCreated);
  EXPECT_TRUE(result.Report.VectorAvailable);
  // This report describes the administrator's database, where the extension was not enabled. The
  // check through the new URL further down sees the new database, where it was.
  EXPECT_FALSE(result.Report.VectorInstalled);
  // 24 random bytes, written as two hex digits each.
  EXPECT_EQ(Must(db::ConnConfig::Parse(result.URL)).Get("password").size(), 48);

  const Report report = Must(Check(ctx_, result.URL));
  EXPECT_THAT(report.ServerVersion, StartsWith(std::to_string(report.Major)));
  EXPECT_TRUE(report.VectorInstalled);
  EXPECT_TRUE(report.CanCreateExtension);
  // Creating a table with a vector column shows that the new login may both use the type and
  // create in the schema.
  EXPECT_OK(test::OpenPool(result.URL)->Exec(ctx_, "CREATE TABLE points (at vector(3))"));
}

TEST_F(ProvisionTest, NeedsTheRightToCreateBothRolesAndDatabases) {
  const std::string url = Login("CREATEDB");
  EXPECT_FALSE(Must(Check(ctx_, url)).CanCreateExtension);
  const auto refused = Provision(ctx_, url, name_, name_);
  ASSERT_THAT(refused,
              FailsWith("this login cannot create roles and databases — use a superuser (e.g. postgres)"));
  // The server had been inspected before the refusal, so the error still carries its report.
  EXPECT_GE(ReportOf(refused.error()).Major, kMinMajor);
  // The rights are checked before anything is created, so a refused login leaves no role behind.
  EXPECT_EQ(db_.Count("pg_roles WHERE rolname = $1", name_), 0);

  // With both it gets as far as pgvector, which only a superuser may enable.
  db_.Exec("ALTER ROLE " + name_ + "_admin CREATEROLE");
  EXPECT_THAT(Provision(ctx_, url, name_, name_),
              FailsWith(StartsWith("could not enable pgvector in " + name_ + ": ")));
  // The failure came after the database was created, and nothing is undone: it remains, owned by
  // the new role. The fixture drops both.
  EXPECT_EQ(db_.Get<std::string>("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1", name_),
            name_);
}

TEST_F(ProvisionTest, GivesUpAfterTheLastSuffix) {
  std::string sql = "CREATE ROLE " + name_;
  // With the plain name this takes all 99 candidates. The database names are still free, but a
  // taken role is enough to rule out a pair.
  for (int number = 2; number <= 99; ++number) sql += fmt::format("; CREATE ROLE {}_{}", name_, number);
  db_.Exec(sql);
  EXPECT_THAT(Provision(ctx_, db_.URL(), name_, name_), FailsWith("no free name after " + name_ + "_99"));
}

TEST_F(ProvisionTest, LocalAdminIsNeverFoundThroughAnAmbientPassword) {
  const db::ConnConfig& server = db_.Pool().Config();
  // Points the local candidates at the test server, so that an empty answer does not merely mean
  // that nothing listens on the port.
  const test::ScopedEnv port("PGPORT", server.Target().Port);
  // libpq falls back to PGPASSWORD when a connection text has no password. If the search let it, a
  // candidate could log in with this one and be reported as needing none.
  const test::ScopedEnv password("PGPASSWORD", server.Get("password"));
  EXPECT_EQ(FindLocalAdmin(ctx_), "");
}

TEST(ProvisionUnixTest, FindsATrustedLocalAdminAndReportsARoleThatCannotLogIn) {
  const Context ctx = Context::Background();
  const test::Cluster cluster;
  const auto pool = test::OpenPool(cluster.URL());
  const auto rules = Must(pool->QueryOne<std::string>(ctx, "SHOW hba_file"));
  ASSERT_OK(os::WriteFile(rules, "host all postgres 127.0.0.1/32 trust\n"));
  // The server reads the rules anew when it starts.
  cluster.Restart();
  const test::ScopedEnv port("PGPORT", pool->Config().Target().Port);

  const std::string admin = FindLocalAdmin(ctx);
  ASSERT_THAT(admin, HasSubstr(" user=postgres "));
  EXPECT_THAT(Provision(ctx, admin),
              FailsWith(StartsWith("created quorvantelisk, but it cannot log in over TCP (")));
}

TEST(DbProvisionTest, RefusesBadInputBeforeConnecting) {
  const Context ctx = Context::Background();
  // In turn: upper case, a leading digit, characters that would need quoting, and 64 characters
  // where 63 are allowed. The URL is junk as well, so getting the message about names proves that
  // they are checked first.
  for (const std::string& name : std::vector<std::string>{"MyDB", "1db", "a\"; DROP", std::string(64, 'a')}) {
    constexpr auto kMessage = "role and database names must be lower-case letters, digits and _";
    EXPECT_THAT(Provision(ctx, "junk", name, ""), FailsWith(kMessage));
    EXPECT_THAT(Provision(ctx, "junk", "", name), FailsWith(kMessage));
  }
  EXPECT_THAT(Check(ctx, "junk"), FailsWith("not a valid PostgreSQL connection URL"));
  EXPECT_THAT(Provision(ctx, "junk"),
              FailsWith("administrator connection failed: not a valid PostgreSQL connection URL"));
}

TEST(DbProvisionTest, JudgesTheVersionBeforeTheExtension) {
  // This report lacks the extension too, so the error shows which of the two is judged first.
  const Status old = Judge({.Major = 15});
  ASSERT_THAT(old, FailsAs(kErrTooOld));
  // Wrapping an error must not lose the report attached to it.
  EXPECT_EQ(ReportOf(old.error().Wrap("setup")).Major, 15);
  EXPECT_THAT(Judge({.Major = 16}), FailsAs(kErrNoVector));
  // An extension already enabled is enough, even where the report does not list it as available.
  EXPECT_OK(Judge({.Major = 16, .VectorInstalled = true}));
}

// Zero means no limit to libpq, so it is replaced like a missing value; 30 is cut to 8, and 2
// stays.
TEST(DbProvisionTest, ConnectTimeoutIsOnlyEverShortened) {
  for (const auto& [given, used] : {std::pair{"", "8"},
                                    {"connect_timeout=0", "8"},
                                    {"connect_timeout=30", "8"},
                                    {"connect_timeout=2", "2"}}) {
    EXPECT_EQ(Must(internal::ParseURL(given)).Get("connect_timeout"), used) << given;
  }
}

TEST(DbProvisionTest, ApplicationReachesTheSameServerOverTcp) {
  for (const auto& [admin, address] : {
           std::pair{"host=/run/postgresql", "127.0.0.1:5432/db"},
           {"postgresql://root:secret@[::1]:6000/postgres", "[::1]:6000/db"},
           {"host=a,b port=1,2 sslmode=require", "a:1/db?sslmode=require"},
           {"host=a sslmode=verify-ca sslrootcert='my ca'",
            "a:5432/db?sslmode=verify-ca&sslrootcert=my%20ca"},
       }) {
    EXPECT_EQ(internal::ApplicationURL(Must(db::ConnConfig::Parse(admin)), "app", "pw", "db"),
              std::string("postgresql://app:pw@") + address);
  }
}

TEST(DbProvisionTest, LocalCandidatesAreTheUserAndPostgres) {
  EXPECT_THAT(LocalAdminCandidates("CORP\\builder"),
              ElementsAre("host=127.0.0.1 port=5432 user=builder dbname=postgres sslmode=disable",
                          "host=127.0.0.1 port=5432 user=postgres dbname=postgres sslmode=disable"));
  const test::ScopedEnv port("PGPORT", " 6000 ");
  // Either name leaves postgres as the only candidate, so it is not tried twice. The blanks around
  // the port are dropped.
  for (const char* user : {"", "postgres"}) {
    EXPECT_THAT(LocalAdminCandidates(user), ElementsAre(HasSubstr("port=6000 user=postgres ")));
  }
  // Parsing the text back proves that the quoting survives both the space and the apostrophe.
  EXPECT_EQ(Must(db::ConnConfig::Parse(LocalAdminCandidates("PC\\Jo O'Neil").front())).Get("user"),
            "Jo O'Neil");
}

TEST(DbProvisionTest, HintNamesThePackageOfTheServersVersion) {
  EXPECT_THAT(InstallHint("linux", 17).front(), HasSubstr("postgresql-17-pgvector"));
  EXPECT_THAT(InstallHint("linux", 0).at(1), HasSubstr("pgvector_<version>"));
}

}  // namespace
}  // namespace qv::dbprovision
