/*
 * Runs the database layer against a live PostgreSQL server and checks results, error kinds and
 * what the server's own catalogs show. The fixture has an empty table and a pool limited to one
 * connection, so a test that keeps that connection blocks the next caller. Side changes and checks
 * go through db_, which works while the pool's connection is busy. The last test has a cluster of
 * its own, because it stops and restarts the server.
 */
#include "platform/db/db.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/outage_watch.h"
#include "support/cluster.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace qv::db {
namespace {

using test::Eventually;
using test::FailsAs;
using test::IsOkAnd;
using test::Must;
using testing::ElementsAre;
using testing::FieldsAre;

class DbTest : public testing::Test {
 protected:
  DbTest() { db_.Exec("CREATE TABLE notes (n int CONSTRAINT one_each UNIQUE)"); }

  std::vector<int> Notes() { return db_.All<int>("SELECT n FROM notes ORDER BY n"); }
  // Asked through db_, since the pool's one connection is the one asleep. The database name keeps
  // out sleepers of other databases on the same server.
  int64_t Sleepers() {
    return db_.Count("pg_stat_activity WHERE datname = $1 AND wait_event = 'PgSleep'", db_.Name());
  }

  const Context ctx_ = Context::Background();
  test::Database db_{test::Database::kEmpty};
  // One connection, so that one that is lost or left in a bad state shows.
  const std::unique_ptr<Pool> pool_ = test::OpenPool(db_.URL(), 1);
};

TEST_F(DbTest, ARefusalCarriesTheServersDetail) {
  EXPECT_THAT(pool_->Exec(ctx_, "INSERT INTO notes VALUES ($1), ($2)", 1, 2), IsOkAnd(2));
  const auto again = pool_->Exec(ctx_, "INSERT INTO notes VALUES ($1)", 1).Wrap("save");
  ASSERT_THAT(
      again,
      test::FailsWith(
          "save: ERROR: duplicate key value violates unique constraint \"one_each\" (SQLSTATE 23505)"));
  EXPECT_TRUE(IsUniqueViolation(again.error()));
  EXPECT_EQ(again.error().As<ServerError>()->Constraint, "one_each");
}

TEST_F(DbTest, ATransactionRollsBackUnlessCommitted) {
  {
    const auto scope = ctx_.WithCancel();
    Tx tx = Must(pool_->Begin(scope));
    Must(tx.Exec(scope, "INSERT INTO notes VALUES (1)"));
    scope.Cancel();
    EXPECT_THAT(tx.Commit(scope), FailsAs(kErrCanceled));
  }
  // The temporary Tx ends with this statement, uncommitted. That must both undo row 2 and give
  // back the connection, or the next Begin would wait without end.
  Must(Must(pool_->Begin(ctx_)).Exec(ctx_, "INSERT INTO notes VALUES (2)"));

  Tx failed = Must(pool_->Begin(ctx_));
  Must(failed.Exec(ctx_, "INSERT INTO notes VALUES (3)"));
  EXPECT_FALSE(failed.Exec(ctx_, "SELECT 1 / 0"));
  // The division by zero aborted the transaction, and PostgreSQL answers the COMMIT of an aborted
  // one with ROLLBACK and no error; Commit must still fail. It must also free the connection, as
  // `failed` is still in scope when `kept` begins.
  EXPECT_THAT(failed.Commit(ctx_), FailsAs(kErrCommitRolledBack));

  Tx kept = Must(pool_->Begin(ctx_));
  Must(kept.Exec(ctx_, "INSERT INTO notes VALUES (4)"));
  // A Begin on a transaction nests: the failure undoes 5 alone, and `kept` can go on to commit 4.
  EXPECT_FALSE(Must(kept.Begin(ctx_)).Exec(ctx_, "INSERT INTO notes VALUES (5); SELECT 1 / 0"));
  EXPECT_OK(kept.Commit(ctx_));
  EXPECT_THAT(kept.Exec(ctx_, "SELECT 1"), FailsAs(kErrTxClosed));
  EXPECT_THAT(Notes(), ElementsAre(4));
}

TEST_F(DbTest, ASnapshotSeesNoLaterChangeAndMakesNone) {
  Tx tx = Must(pool_->Begin(ctx_, {.RepeatableRead = true, .ReadOnly = true}));
  // PostgreSQL takes the snapshot at the first query, not at BEGIN, so this one must come before
  // the insert. A SELECT without columns still counts its rows.
  EXPECT_THAT(tx.Exec(ctx_, "SELECT FROM notes"), IsOkAnd(0));
  db_.Exec("INSERT INTO notes VALUES (1)");
  EXPECT_THAT(tx.Exec(ctx_, "SELECT FROM notes"), IsOkAnd(0));
  EXPECT_FALSE(tx.Exec(ctx_, "INSERT INTO notes VALUES (2)"));
}

TEST_F(DbTest, EndingAContextCancelsTheQueryOnTheServer) {
  const auto scope = ctx_.WithCancel();
  auto query = std::async(std::launch::async, [&] { return pool_->Exec(scope, "SELECT pg_sleep($1)", 600); });
  // Waits until the server is asleep in the query; an earlier cancel could end the call before
  // anything was sent.
  EXPECT_TRUE(Eventually([&] { return Sleepers() == 1; }));
  scope.Cancel();
  EXPECT_THAT(query.get(), FailsAs(kErrCanceled));
  EXPECT_TRUE(Eventually([&] { return Sleepers() == 0; }));

  EXPECT_THAT(pool_->Exec(scope, "INSERT INTO notes VALUES (1)"), FailsAs(kErrCanceled));
  EXPECT_THAT(pool_->QueryOne<int>(ctx_, "SELECT count(*) FROM notes"), IsOkAnd(0));
}

TEST_F(DbTest, AFullPoolMakesCallersWait) {
  Conn held = Must(pool_->Acquire(ctx_));
  // A session lock, which PostgreSQL keeps until the session ends; the last check uses it to tell
  // whether that happened.
  Must(held.Exec(ctx_, "SELECT pg_advisory_lock(1)"));
  EXPECT_THAT(pool_->Ping(ctx_.WithTimeout(20ms)), FailsAs(kErrDeadlineExceeded));

  std::vector<std::jthread> writers;
  for (int n = 0; n < 8; ++n) {
    writers.emplace_back([&, n] { EXPECT_OK(pool_->Exec(ctx_, "INSERT INTO notes VALUES ($1)", n)); });
  }
  // Ends the session instead of returning it, which frees the one place for the waiting writers.
  held.Discard();
  // Destroying a jthread joins it, so the writes are done before they are counted.
  writers.clear();
  EXPECT_EQ(Notes().size(), 8u);
  EXPECT_TRUE(Eventually([&] { return db_.Get<bool>("SELECT pg_try_advisory_xact_lock(1)"); }));
}

TEST_F(DbTest, AListenerOutlivesAWaitAndNoticesALostConnection) {
  Conn listener = Must(Conn::Connect(ctx_, pool_->Config()));
  // The space, capital and quotes in the name work only if Listen quotes it as an identifier;
  // pg_notify takes the same name as plain text.
  Must(listener.Listen(ctx_, "New \"jobs\""));
  EXPECT_THAT(listener.WaitForNotification(ctx_.WithTimeout(10ms)), FailsAs(kErrDeadlineExceeded));
  db_.Exec("SELECT pg_notify($1, '7')", "New \"jobs\"");
  EXPECT_THAT(listener.WaitForNotification(ctx_), IsOkAnd(FieldsAre("New \"jobs\"", "7")));
  EXPECT_TRUE(listener.TakeNotifications().empty());
  db_.Exec("SELECT pg_notify($1, '8'), pg_notify($1, '9')", "New \"jobs\"");
  std::vector<Notification> taken;
  ASSERT_TRUE(Eventually([&] {
    std::ranges::move(listener.TakeNotifications(), std::back_inserter(taken));
    return taken.size() >= 2;
  }));
  EXPECT_THAT(taken, ElementsAre(FieldsAre("New \"jobs\"", "8"), FieldsAre("New \"jobs\"", "9")));

  db_.Exec("SELECT pg_terminate_backend($1)", Must(listener.QueryOne<int>(ctx_, "SELECT pg_backend_pid()")));
  EXPECT_FALSE(listener.WaitForNotification(ctx_));

  Must(Must(pool_->Acquire(ctx_)).Listen(ctx_, "jobs"));
  // The pool's next user must not inherit the LISTEN: the function gives a row per channel, so 0
  // means none is left.
  EXPECT_THAT(pool_->Exec(ctx_, "SELECT pg_listening_channels()"), IsOkAnd(0));
}

TEST_F(DbTest, PreparedStatementsFollowTheSchemaAndAreBounded) {
  db_.Exec("INSERT INTO notes VALUES (1)");
  const auto read = [&] {
    return pool_->QueryOne<std::string>(ctx_, "SELECT n FROM notes WHERE n > $1::int", 0);
  };
  EXPECT_THAT(read(), IsOkAnd("1"));
  db_.Exec("ALTER TABLE notes ALTER n TYPE numeric(3, 1)");
  // The text is the same but the column's type is not, and PostgreSQL refuses a prepared statement
  // whose result type changed. The read succeeds only if the text is prepared again; 1 as
  // numeric(3, 1) reads 1.0.
  EXPECT_THAT(read(), IsOkAnd("1.0"));

  for (int n = 0; n < 600; ++n) {
    ASSERT_THAT(pool_->QueryOne<int>(ctx_, fmt::format("SELECT {} + $1", n), 1), IsOkAnd(n + 1));
  }
  EXPECT_THAT(pool_->Exec(ctx_, "SELECT FROM pg_prepared_statements"), IsOkAnd(512));
}

// Past this test no new text gets a number in this process, so it comes after the tests that need names;
// ctest runs each test in a process of its own. A text past the last number still runs, on the unnamed
// statement, and one numbered before it is prepared once on a new connection under that one's own first name.
TEST_F(DbTest, StatementsPastTheLastNumberStillRun) {
  for (int n = 0; n < 4200; ++n) {
    ASSERT_THAT(pool_->QueryOne<int>(ctx_, fmt::format("SELECT {} - $1", n), 1), IsOkAnd(n - 1));
  }
  EXPECT_THAT(pool_->Exec(ctx_, "SELECT FROM pg_prepared_statements"), IsOkAnd(512));

  const std::unique_ptr<Pool> fresh = test::OpenPool(db_.URL(), 1);
  // In the first round both texts are new to this connection. The second shows that the numbered
  // one is reused and the other leaves no name behind: the list below holds one entry.
  for (int again = 0; again < 2; ++again) {
    EXPECT_THAT(fresh->QueryOne<int>(ctx_, "SELECT 0 - $1", 1), IsOkAnd(-1));
    EXPECT_THAT(fresh->QueryOne<int>(ctx_, "SELECT 4199 - $1", 1), IsOkAnd(4198));
  }
  EXPECT_THAT(fresh->QueryOne<std::string>(
                  ctx_, "SELECT string_agg(name || ' ' || statement, '; ') FROM pg_prepared_statements"),
              IsOkAnd("qv_1 SELECT 0 - $1"));
}

TEST_F(DbTest, ValuesLargerThanTheSocketBuffersPassBothWays) {
  const std::string large(size_t{24} << 20, 'x');
  // Compared inside EXPECT_TRUE, so that a failure does not print both strings.
  EXPECT_TRUE(Must(pool_->QueryOne<std::string>(ctx_, "SELECT $1::text", large)) == large);
}

TEST_F(DbTest, QuotedTextStaysText) {
  const std::string text = "a'; \\' \"b";
  const Rows rows =
      Must(pool_->QueryRows(ctx_, fmt::format("SELECT {} AS {}", QuoteLiteral(text), QuoteIdentifier(text))));
  EXPECT_EQ(rows.At(0, 0).Text, text);
  EXPECT_EQ(rows.ColumnName(0), text);
}

// A request's answer becomes "database unavailable" only for the program's own database, which its pools
// reach, and only for work that depends on it: a server that a caller tries on its own connection, or a
// best-effort write, is the caller's to answer.
TEST_F(DbTest, OnlyAPoolsOutageReachesTheWatchesAndNoneThatIsBestEffort) {
  const ConnConfig closed = Must(
      ConnConfig::Parse(fmt::format("postgres://qv:pw@127.0.0.1:{}/qv?connect_timeout=5", test::FreePort())));
  Pool down(closed, 1);
  const auto noted = [](const auto& work) {
    const OutageWatch watch;
    work();
    return watch.First().has_value();
  };
  EXPECT_FALSE(noted([&] { EXPECT_FALSE(Conn::Connect(ctx_, closed)); }));
  EXPECT_TRUE(noted([&] { EXPECT_FALSE(down.Exec(ctx_, "SELECT 1")); }));
  // The inner watch ends with the lambda, before First is read, and passes nothing on.
  EXPECT_FALSE(noted([&] {
    const BestEffort write;
    EXPECT_FALSE(down.Exec(ctx_, "SELECT 1"));
  }));
  // A statement of an own connection that the server ends is one.
  EXPECT_TRUE(noted([&] {
    Conn conn = Must(pool_->Acquire(ctx_));
    EXPECT_FALSE(conn.Exec(ctx_, "SELECT pg_terminate_backend(pg_backend_pid())"));
  }));
}

TEST(DbRestartUnixTest, ThePoolOutlivesTheServer) {
  const Context ctx = Context::Background();
  const test::Cluster cluster;
  const auto pool = test::OpenPool(cluster.URL(), 3);
  const auto use_every_connection = [&] {
    // Held together until the lambda returns, so that three different connections are in use and a
    // stale one cannot go unnoticed.
    Conn conns[] = {Must(pool->Acquire(ctx)), Must(pool->Acquire(ctx)), Must(pool->Acquire(ctx))};
    for (Conn& conn : conns) EXPECT_THAT(conn.QueryOne<int>(ctx, "SELECT $1::int", 1), IsOkAnd(1));
  };
  use_every_connection();
  cluster.Restart();
  use_every_connection();

  Tx interrupted = Must(pool->Begin(ctx));
  cluster.Stop();
  EXPECT_FALSE(interrupted.Commit(ctx));
  const Status away = pool->Ping(ctx);
  ASSERT_FALSE(away);
  // An empty state means that the error is not the server's: nobody was there to answer.
  EXPECT_EQ(SqlState(away.error()), "") << away.error();
  cluster.Start();
  use_every_connection();
}

}  // namespace
}  // namespace qv::db
