/*
 * Checks the repository locks against a real database, reading their state from PostgreSQL's own
 * views. Waiters run on threads of their own, and the tests poll those views to learn when a
 * waiter has got as far as they need. Many holds are temporaries, released at the end of the
 * statement that took them.
 */
#include "gitops/lock.h"

#include <thread>

#include "gitops/ops_testing.h"
#include "support/database.h"
#include "support/eventually.h"

namespace qv::gitops {
namespace {

class GitLockTest : public OpsFixture {
 protected:
  // Held and awaited locks as a pair: (1, 1) is one holder with one waiter queued in the database.
  // A polling waiter does not count as awaited.
  bool LocksBecome(int64_t held, int64_t awaited) {
    return test::Eventually([&] { return Locks(true) == held && Locks(false) == awaited; });
  }
  int64_t Locks(bool granted) {
    // pg_locks covers the whole server, so the rows are narrowed to this test's database.
    return db_.Count(
        "pg_locks l JOIN pg_database d ON d.oid = l.database "
        "WHERE locktype = 'advisory' AND datname = current_database() AND granted = $1",
        granted);
  }

  test::Database db_{test::Database::kEmpty};
  const RepoLock lock_ = GitAdvisoryLock(db_.Pool(), log_.Logger());
};

TEST_F(GitLockTest, SecondHolderWaitsAndReleaseOutlastsTheContext) {
  const CancelScope task = ctx_.WithCancel();
  Hold first = test::Must(lock_(task, "app"));
  EXPECT_OK(lock_(ctx_, "other"));
  // Transaction and session locks share one key space, so this fails while `first` holds the key,
  // and pins down how the key is spelled.
  EXPECT_FALSE(db_.Get<bool>("SELECT pg_try_advisory_xact_lock(hashtext('quorvantelisk:git:app'))"));

  std::jthread second([&] { EXPECT_OK(lock_(ctx_, "app")); });
  EXPECT_TRUE(LocksBecome(1, 1));
  // Cancelled before the release, which must still reach the database; otherwise `second` would go
  // on waiting.
  task.Cancel();
  first.Release();
  second.join();
  EXPECT_EQ(Locks(true), 0);
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(GitLockTest, CancelledWaitLeavesNoLockBehind) {
  Hold first = test::Must(lock_(ctx_, "app"));
  const CancelScope request = ctx_.WithCancel();
  ops_.GitLock = lock_;
  std::jthread waiter([&] {
    EXPECT_THAT(ops_.RefreshRepo(request, {"app"}, "main"),
                test::FailsWith(
                    "could not lock repository for refresh: acquire git advisory lock: context canceled"));
  });
  EXPECT_TRUE(LocksBecome(1, 1));
  // Noted while the waiter is still blocked, to check later that its session is gone and not just
  // idle in the pool.
  const int64_t session = db_.Get(
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event = 'advisory'");
  request.Cancel();
  waiter.join();
  first.Release();
  EXPECT_TRUE(test::Eventually([&] { return db_.Count("pg_stat_activity WHERE pid = $1", session) == 0; }));
  EXPECT_TRUE(LocksBecome(0, 0));
}

TEST_F(GitLockTest, APolledWaiterTakesTheLockOnceFreeOrGivesUpWithItsContext) {
  const RepoLock polled = PolledGitAdvisoryLock(db_.Pool(), log_.Logger());
  Hold first = test::Must(lock_(ctx_, "app"));
  const CancelScope request = ctx_.WithCancel();
  std::jthread waiter(
      [&] { EXPECT_THAT(polled(request, "app"), test::FailsWith(::testing::EndsWith("context canceled"))); });
  // It asks again and again, and never waits inside the database.
  EXPECT_TRUE(test::Eventually([&] {
    return db_.Count(
               "pg_stat_activity WHERE datname = current_database() AND query LIKE '%pg_try_advisory%'") > 0;
  }));
  EXPECT_EQ(Locks(false), 0);
  request.Cancel();
  waiter.join();
  // The one lock left is that of `first`; the waiter that gave up took none.
  EXPECT_TRUE(LocksBecome(1, 0));

  // May ask before or after the release; either way it ends up with the lock.
  std::jthread second([&] { EXPECT_OK(polled(ctx_, "app")); });
  first.Release();
  second.join();
  EXPECT_TRUE(LocksBecome(0, 0));
}

TEST_F(GitLockTest, FailedUnlockClosesTheConnection) {
  const auto pool = test::OpenPool(db_.URL(), 1);
  // Stands in for the built-in function: hashtext gives an int, and PostgreSQL prefers this exact
  // match to the built-in that takes a bigint. Every call then divides by zero.
  test::Must(
      pool->Exec(ctx_,
                 "CREATE FUNCTION public.pg_advisory_unlock(key int) RETURNS int AS 'SELECT 1 / (key - key)' "
                 "LANGUAGE sql"));
  for (const bool polled : {false, true}) {
    const test::LogCapture log;
    const RepoLock lock =
        polled ? PolledGitAdvisoryLock(*pool, log.Logger()) : GitAdvisoryLock(*pool, log.Logger());
    EXPECT_OK(lock(ctx_, "app"));
    EXPECT_TRUE(log.Contains("could not release git advisory lock — closing its connection")) << polled;
    // The unlock failed, so the lock can only have gone with its session.
    EXPECT_TRUE(LocksBecome(0, 0));
  }
}

}  // namespace
}  // namespace qv::gitops
