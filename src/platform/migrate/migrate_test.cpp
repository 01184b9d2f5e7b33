/*
 * Runs the migrations against real databases and checks the ledger, the log and the schema they
 * leave. The fixture gives each test a database without migrations and a captured log, and most
 * checks compare Pending, Ahead or the ledger before and after Up. Concurrency is tested with
 * separate processes held back by the same advisory lock. Retries run on a fake clock from a
 * second thread, so that the test can step through the waits without spending them.
 */
#include "platform/migrate/migrate.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/proc/proc.h"
#include "support/database.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/programs.h"

namespace qv::migrate {
namespace {

using test::FailsWith;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

class MigrateTest : public testing::Test {
 protected:
  Status Apply(std::span<const EmbeddedFile> files) { return Up(ctx_, db_.Pool(), files, log_.Logger()); }

  // `columns` is pasted into the statement, so it must be SQL from the test itself. The order by
  // file name makes index 0 the first migration.
  std::vector<std::string> Ledger(std::string_view columns = "filename") {
    return db_.All<std::string>(fmt::format("SELECT {} FROM schema_migrations ORDER BY filename", columns));
  }

  const Context ctx_ = Context::Background();
  test::LogCapture log_;
  test::Database db_{test::Database::kEmpty};
};

TEST_F(MigrateTest, AnEmptyDatabaseMigratesAndASecondRunChangesNothing) {
  EXPECT_EQ(Pending(ctx_, db_.Pool(), Files()).size(), 8u);
  ASSERT_OK(Apply(Files()));
  EXPECT_THAT(Ledger(), ElementsAre("001_initial.sql", "007_google_oidc_peers.sql", "008_model_rotation.sql",
                                    "009_default_rotation_glm54.sql", "010_model_evals.sql",
                                    "011_webhook_deliveries.sql", "019_run_result_text.sql",
                                    "020_model_health_key_fingerprint.sql"));
  EXPECT_EQ(Ledger("sha256")[0], crypto::Sha256Hex(Files()[0].Content));
  EXPECT_EQ(CountOf(log_.Text(), "migration applied"), 8u);
  // Zero means no limit: a timeout set by a migration must not linger on the session.
  EXPECT_EQ(db_.Get<std::string>("SHOW statement_timeout"), "0");

  // A replay would set applied_at anew, so equal stamps show that the second run applied nothing.
  const auto stamps = Ledger("applied_at");
  const std::string logged = log_.Text();
  ASSERT_OK(Apply(Files()));
  EXPECT_EQ(Ledger("applied_at"), stamps);
  EXPECT_EQ(log_.Text(), logged);
  EXPECT_THAT(Pending(ctx_, db_.Pool(), Files()), IsEmpty());
}

TEST_F(MigrateTest, ProcessesMigratingAtOnceAllSucceed) {
  // The lock is held until all of them wait for it, so that they really overlap.
  constexpr int kProcesses = 3;
  // The lock belongs to this open transaction, so the processes stop at their first step, the
  // creation of the ledger.
  db::Tx gate = test::Must(db_.Pool().Begin(ctx_));
  test::Must(gate.Exec(ctx_, "SELECT pg_advisory_xact_lock(1835624306)"));
  std::vector<std::jthread> runs;
  for (int i = 0; i < kProcesses; ++i) {
    runs.emplace_back([&] {
      EXPECT_THAT(proc::Run(ctx_, {test::ProgramPath("migrator"), db_.URL()}),
                  test::IsOkAnd(testing::FieldsAre(0, "", "")));
    });
  }
  EXPECT_TRUE(test::Eventually([&] {
    return db_.Count("pg_stat_activity WHERE datname = $1 AND wait_event = 'advisory'", db_.Name()) ==
           kProcesses;
  }));
  // Ending the transaction frees the lock, and the processes go on one after another.
  gate.Rollback();
  // Destroying the jthreads joins them, so the processes have ended and their results are checked
  // before Pending is read.
  runs.clear();
  EXPECT_THAT(Pending(ctx_, db_.Pool(), Files()), IsEmpty());
}

TEST_F(MigrateTest, AChangedFileIsReplayedWithoutResettingSettings) {
  ASSERT_OK(Apply(Files()));
  db_.SetSetting("system_llm_model", "mine");
  const auto settings = [&] {
    return db_.Get<json::Object>("SELECT jsonb_object_agg(key, value) FROM settings");
  };
  const json::Object before = settings();

  std::vector<EmbeddedFile> files(Files().begin(), Files().end());
  const std::string changed = std::string(files[0].Content) + "\nCREATE TABLE newcomer ();";
  files[0].Content = changed;
  // The first file is due because its content changed, the other seven because their digests are
  // gone, which gives the eight replays expected below.
  db_.Exec("UPDATE schema_migrations SET sha256 = NULL WHERE filename <> $1", files[0].Name);
  ASSERT_OK(Apply(files));
  EXPECT_EQ(CountOf(log_.Text(), "migration replayed (content changed)"), 8u);
  // Counting rows fails if the table is missing, so zero also proves that the added statement ran.
  EXPECT_EQ(db_.Count("newcomer"), 0);
  EXPECT_EQ(settings(), before);
}

TEST_F(MigrateTest, AFailingFileLeavesNoTraceAndStopsTheRun) {
  // Listed in reverse to show that the names decide the order. 1.sql is committed, 2.sql fails
  // after creating its table, and 3.sql is not reached.
  const EmbeddedFile files[] = {{"3.sql", "CREATE TABLE c ()"},
                                {"2.sql", "CREATE TABLE b (); SELECT 1 / 0"},
                                {"1.sql", "CREATE TABLE a ()"},
                                {"0.txt", "not SQL"}};
  EXPECT_THAT(Apply(files), FailsWith("apply 2.sql: ERROR: division by zero (SQLSTATE 22012)"));
  EXPECT_THAT(Ledger(), ElementsAre("1.sql"));
  EXPECT_THAT(db_.All<std::string>("SELECT tablename FROM pg_tables WHERE length(tablename) = 1"),
              ElementsAre("a"));
  // A division by zero would fail again in the same way, so it is not retried.
  EXPECT_FALSE(log_.Contains("retrying"));
  EXPECT_THAT(Pending(ctx_, db_.Pool(), files), ElementsAre("2.sql", "3.sql"));
}

TEST_F(MigrateTest, AheadNamesWhatANewerBuildRecorded) {
  // There is no ledger table yet, and a failed read counts as an empty ledger.
  EXPECT_THAT(Ahead(ctx_, db_.Pool(), {}), IsEmpty());
  const EmbeddedFile files[] = {{"1.sql", ""}, {"2.sql", ""}, {"3.sql", ""}};
  ASSERT_OK(Apply(files));
  db_.Exec("UPDATE schema_migrations SET sha256 = NULL WHERE filename = '2.sql'");
  // Just 1.sql is known here. 2.sql has lost its digest and counts as old, which leaves 3.sql as
  // newer.
  EXPECT_THAT(Ahead(ctx_, db_.Pool(), std::span(files).first(1)), ElementsAre("3.sql"));
}

TEST_F(MigrateTest, ABlockedFileIsTriedEightTimes) {
  // Raises the condition by name, which gives SQLSTATE 55P03 without a real lock.
  const EmbeddedFile files[] = {{"1.sql", "DO $$ BEGIN RAISE lock_not_available; END $$"}};
  test::FakeClock clock;
  auto run = std::async(std::launch::async,
                        [&] { return Up(Context::Background(clock), db_.Pool(), files, log_.Logger()); });
  // The wait doubles until 32 seconds would exceed the limit of 30. Each step waits for the
  // sleeper first, so the clock cannot run ahead of it.
  for (const Duration wait : {2s, 4s, 8s, 16s, 30s, 30s, 30s}) clock.AwaitAndAdvance(wait);
  EXPECT_THAT(run.get(), FailsWith("apply 1.sql: ERROR: lock_not_available (SQLSTATE 55P03)"));
  EXPECT_EQ(CountOf(log_.Text(), "migration blocked, retrying"), 7u);
}

TEST_F(MigrateTest, AnAbsentServerIsAwaitedUntilTheContextEnds) {
  // Nothing is expected to listen on port 1, so connecting fails without an SQLSTATE, which counts
  // as transient.
  db::Pool absent(db::ConnConfig(db_.Pool().Config()).Set("port", "1"), 1);
  test::FakeClock clock;
  const auto ctx = Context::Background(clock).WithCancel();
  auto run = std::async(std::launch::async, [&] { return Up(ctx, absent, Files(), log_.Logger()); });
  // Cancelling only once the first wait has begun makes the run end inside its sleep and not in an
  // attempt.
  clock.AwaitTimer(2s);
  ctx.Cancel();
  EXPECT_THAT(run.get(),
              FailsWith(testing::AllOf(StartsWith("create ledger: failed to connect"),
                                       testing::EndsWith(" (gave up waiting: context canceled)"))));
  EXPECT_TRUE(log_.Contains("file=ledger attempt=1 in=2s"));
}

}  // namespace
}  // namespace qv::migrate
