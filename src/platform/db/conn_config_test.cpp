/*
 * Checks how connection strings are read, what their errors reveal, how passwords are chosen and
 * how the pool is sized. Parsing and sizing need no server. The tests in between connect to a test
 * database with altered copies of its configuration, and tell from the outcome which parameters
 * really arrived.
 */
#include "platform/db/conn_config.h"

#include <algorithm>
#include <string>

#include "os/env.h"
#include "platform/config/settings.h"
#include "platform/db/db.h"
#include "support/database.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

using test::FailsWith;
using test::Must;
using testing::FieldsAre;

// "ok", the SQLSTATE of a refusal, or "unreachable".
std::string Outcome(const ConnConfig& config) {
  const Result<Conn> conn = Conn::Connect(Context::Background(), config);
  if (conn) return "ok";
  // A ServerError means that a server answered and refused; without one the connection never got
  // that far.
  return conn.error().As<ServerError>() ? SqlState(conn.error()) : "unreachable";
}

Result<int> SizeOfPool(std::string url, int64_t concurrency) {
  config::Settings settings;
  settings.DatabaseURL = std::move(url);
  settings.WorkerConcurrency = concurrency;
  // NewPool connects on first use, so made-up hosts will do.
  return TRY(NewPool(settings))->MaxConns();
}

TEST(ConnConfigTest, TheTargetIsWhereTheClientWouldGo) {
  const auto target = [](std::string_view text) { return Must(ConnConfig::Parse(text)).Target(); };
  EXPECT_THAT(target("postgresql://me:p@ss@[::1]/app"), FieldsAre("::1", "5432", "me", "app"));
  // Query parameters override the host, port and user in front of them.
  EXPECT_THAT(target("postgres://me@db:1/app?host=other&port=2&user=you"),
              FieldsAre("other", "2", "you", "app"));
  EXPECT_THAT(target("postgres://me@db/app?hostaddr=10.0.0.1"), FieldsAre("10.0.0.1", "5432", "me", "app"));
  EXPECT_THAT(target("postgres://me@db/app?service=x"), FieldsAre("service=x", "5432", "me", "app"));
  // The quoted pool_b=1 stays part of the user name. With no dbname, the database takes the user's
  // name.
  EXPECT_THAT(target("host=db user='a pool_b=1' pool_max_conns=3"),
              FieldsAre("db", "5432", "a pool_b=1", "a pool_b=1"));
}

TEST(ConnConfigTest, AParseErrorNeverQuotesThePassword) {
  // Each text fails in its own way. In the last, the slash ends the host part early, so me is read
  // as the host and hunter2 as its port, which the port check refuses without repeating it.
  for (const char* text :
       {"postgres://me:hunter2%zz@db/app", "postgres://me:hunter2@[::1/app", "mysql://me:hunter2@db/app",
        "mysql://me:hunter2@db/app?a=b", "postgres://me:hunter2/x@db/app"}) {
    EXPECT_THAT(ConnConfig::Parse(text), FailsWith(testing::Not(testing::HasSubstr("hunter2")))) << text;
  }
}

TEST(ConnConfigTest, ARefusalDiffersFromAnUnreachableServer) {
  const test::Database db(test::Database::kEmpty);
  const auto with = [&](std::string_view keyword, std::string_view value) {
    return Outcome(ConnConfig(db.Pool().Config()).Set(keyword, value));
  };
  // Both characters need escaping in ConnInfo, or the string would not parse.
  EXPECT_EQ(with("application_name", "it's \\"), "ok");
  EXPECT_EQ(with("password", "wrong"), "28P01");
  EXPECT_EQ(with("port", "1"), "unreachable");
  // Were the quote to end the value, port 1 would apply and the server would be unreachable.
  // 3D000, an unknown database, shows that the whole text arrived as one name.
  EXPECT_EQ(with("dbname", "postgres' port='1"), "3D000");
  // libpq can expand a dbname that is itself a connection string; here it has to stay a plain
  // name.
  EXPECT_EQ(with("dbname", "dbname=postgres"), "3D000");
}

TEST(ConnConfigUnixTest, AnAmbientPasswordIsSentOnlyWhenAllowed) {
  const test::Database db(test::Database::kEmpty);
  const Endpoint server = db.Pool().Config().Target();
  const std::string password = db.Pool().Config().Get("password");
  // No password is set, so whether one is sent depends on the environment alone.
  const ConnConfig bare =
      ConnConfig().Set("host", server.Host).Set("port", server.Port).Set("user", server.User);
  const test::TempDir dir;
  // The stars match any host, port, database and user. libpq ignores the file if group or others
  // can read it, hence 0600.
  const std::string file = dir.Write("pgpass", "*:*:*:*:" + password, 0600);

  for (const auto& [name, value] : {std::pair{"PGPASSWORD", password}, {"PGPASSFILE", file}}) {
    const test::ScopedEnv env(name, value);
    EXPECT_EQ(Outcome(bare), "28P01") << name;
    EXPECT_EQ(Outcome(ConnConfig(bare).AllowAmbientPassword()), "ok") << name;
  }
}

TEST(NewPoolTest, IsSizedByConcurrencyUnlessTheURLSays) {
  // The sizes fit three connections for each unit of concurrency plus 8, with 0 counted as 1 and a
  // ceiling of 40: 10 gives 38, and 11 gives 40 instead of 41. A machine with more processors than
  // that raises the result.
  for (const auto& [concurrency, size] : {std::pair{0, 11}, {2, 14}, {10, 38}, {11, 40}}) {
    // ConnConfig::Parse does not know this scheme as a URL, so NewPool has to accept it on its
    // own.
    EXPECT_THAT(SizeOfPool("postgresql+asyncpg://db/app", concurrency),
                test::IsOkAnd(std::max(size, os::CpuCount())));
  }
  EXPECT_THAT(SizeOfPool("postgres://db/app?pool_max_conns=5&sslmode=disable", 10), test::IsOkAnd(5));
  // Parse stores pool settings unchecked; the refusal of 0 comes from NewPool.
  EXPECT_THAT(SizeOfPool("postgres://db/app?pool_max_conns=0", 1),
              FailsWith(testing::StartsWith("parse DATABASE_URL: ")));
  EXPECT_THAT(SizeOfPool("nonsense", 1), FailsWith(testing::StartsWith("parse DATABASE_URL: ")));
  EXPECT_THAT(SizeOfPool("", 1), FailsWith("DATABASE_URL is not set"));
}

}  // namespace
}  // namespace qv::db
