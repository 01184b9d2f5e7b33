#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/archive.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "platform/httpx/client.h"
#include "platform/proc/proc.h"
#include "support/cluster.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/worker.h"

// A backup and a staged restore, with the worker killed while the database tools work for it.
namespace qv::test {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kRestorePassphrase = "restore passphrase";

// The database tools that the worker finds, as they are, except that pg_dump and pg_restore stop half-way
// while the file "hold" lies beside them, say so with the file "half", and go on once the file "go" is
// there. pg_restore's output stops before its first row of data, where whole statements end: the schema is
// replayed, and every table is empty.
class HeldTools {
 public:
  HeldTools() {
    std::string real = os::Getenv("PG_BIN_DIR");
    if (real.empty()) real = path::Dir(proc::LookPath("pg_restore").value_or(""));
    Must(os::Walk(real, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
      if (entry.Relative.empty()) return os::WalkStep::kContinue;
      if (entry.Relative != "pg_dump" && entry.Relative != "pg_restore")
        TRY(os::Symlink(entry.Path, dir_.Path(entry.Relative)));
      return os::WalkStep::kSkipDir;
    }));
    for (const std::string_view tool : {"pg_dump", "pg_restore"}) {
      dir_.Write(tool,
                 fmt::format("#!/bin/sh\n"
                             "[ -e '{0}/hold' ] && [ \"$1\" != --version ] || exec '{1}/{2}' \"$@\"\n"
                             "'{1}/{2}' \"$@\" > '{0}/{2}.out' || exit $?\n"
                             "awk '/^COPY /{{exit}} {{print}}' '{0}/{2}.out'\n"
                             ": > '{0}/half'\n"
                             "while [ ! -e '{0}/go' ]; do sleep 0.05; done\n"
                             "awk '/^COPY /{{rest=1}} rest' '{0}/{2}.out'\n",
                             dir_.Path(), real, tool),
                 0755);
    }
  }

  std::string Dir() const { return dir_.Path(); }
  void Hold() const { dir_.Write("hold", ""); }
  void Release() const { Must(os::Remove(dir_.Path("hold"))); }
  bool Halfway() const { return os::Exists(dir_.Path("half")); }
  void Go() const { dir_.Write("go", ""); }

  // Whether a tool started from here still runs.
  bool Running() const { return !ProcessesNaming(dir_.Path()).empty(); }

  // A tool that waits here outlives a worker that is killed unless the worker binds it to itself.
  void EndLeftovers() const {
    for (const os::ProcessEntry& process : os::ListProcesses()) {
      if (process.CommandLine.contains(dir_.Path())) os::KillProcess(process.ID).Ignore();
    }
  }

  ~HeldTools() { EndLeftovers(); }

 private:
  TempDir dir_;
};

class RestoreFaultUnixTest : public ::testing::Test {
 protected:
  explicit RestoreFaultUnixTest(bool own_server = false) {
    OpenDatabase(own_server, server_, db_);
    worker_.emplace(WorkerOptions{.Shared = &*db_, .Env = {{"PG_BIN_DIR", tools_.Dir()}}});
  }

  // A backup with the row "only_in_backup", staged after the row has gone and "after_backup" has come.
  void StageBackup() {
    worker_->DB().Exec("INSERT INTO settings (key, value) VALUES ('only_in_backup', '1')");
    const std::string archive = Backup();
    worker_->DB().Exec("DELETE FROM settings WHERE key = 'only_in_backup'");
    worker_->DB().Exec("INSERT INTO settings (key, value) VALUES ('after_backup', '1')");
    const ApiResponse staged =
        worker_->Api().Post("/internal/backups/stage",
                            json::Encode(json::Object{{"name", path::Base(archive)},
                                                      {"passphrase", std::string(kRestorePassphrase)}}));
    ASSERT_EQ(staged.Status, 200) << staged.Body;
  }

  // Restarts the worker, which applies the staged restore, and waits until the replay has run the schema.
  void RestartIntoHeldReplay() {
    tools_.Hold();
    ASSERT_EQ(worker_->Stop(), 0);
    worker_->Launch();
    ASSERT_TRUE(Eventually([&] { return tools_.Halfway(); })) << worker_->Log();
    ASSERT_TRUE(Eventually([&] {
      return worker_->DB().Count(
                 "pg_stat_activity WHERE datname = current_database() AND application_name = "
                 "'quorvantelisk-backup' AND state = 'idle in transaction'") == 1;
    })) << worker_->Log();
  }

  void ExpectPreviousDatabase() const {
    EXPECT_EQ(Rows("after_backup"), 1);
    EXPECT_EQ(Rows("only_in_backup"), 0);
  }

  int64_t Rows(std::string_view key) const {
    return db_->Get("SELECT count(*) FROM settings WHERE key = $1", key);
  }

  // The database sessions of a restore's replay.
  int64_t Replays() const {
    return db_->Count(
        "pg_stat_activity WHERE datname = current_database() AND application_name = 'quorvantelisk-backup'");
  }

  std::string Backup() const {
    const ApiResponse made = worker_->Api().Post(
        "/internal/backups", json::Encode(json::Object{{"passphrase", std::string(kRestorePassphrase)}}));
    EXPECT_EQ(made.Status, 200) << made.Body;
    return made.JSON()["path"].String();
  }

  std::optional<Cluster> server_;
  std::optional<Database> db_;
  HeldTools tools_;
  std::optional<Worker> worker_;
};

TEST_F(RestoreFaultUnixTest, AWorkerKilledMidReplayKeepsThePreviousDatabaseAndTheNextStartRestores) {
  ASSERT_NO_FATAL_FAILURE(StageBackup());
  ASSERT_NO_FATAL_FAILURE(RestartIntoHeldReplay());
  worker_->Kill();

  // Nothing of the replay was kept, and nothing that the worker started goes on with it.
  EXPECT_TRUE(Eventually([&] { return !tools_.Running(); }));
  ASSERT_TRUE(Eventually([&] { return Replays() == 0; }));
  ExpectPreviousDatabase();

  tools_.Release();
  worker_->Start();
  EXPECT_THAT(worker_->Log(), HasSubstr("restore: applying staged backup"));
  EXPECT_THAT(worker_->Log(), HasSubstr("restore: finished"));
  const json::Value list = worker_->Api().Get("/internal/backups").JSON();
  EXPECT_EQ(list["last_restore"]["status"].String(), "ok") << json::Encode(list["last_restore"]);
  EXPECT_TRUE(list["staged"].IsNull());
  EXPECT_EQ(Rows("only_in_backup"), 1);
  EXPECT_EQ(Rows("after_backup"), 0);
}

TEST_F(RestoreFaultUnixTest, AWorkerKilledMidBackupLeavesNoArchiveAndTheNextBackupIsWhole) {
  worker_->DB().Exec("INSERT INTO settings (key, value) VALUES ('kept', '1')");
  tools_.Hold();
  std::jthread request([&] {
    try {
      worker_->Api().Post("/internal/backups",
                          json::Encode(json::Object{{"passphrase", std::string(kRestorePassphrase)}}));
    } catch (const std::exception&) {  // The worker is gone before it answers.
    }
  });
  ASSERT_TRUE(Eventually([&] { return tools_.Halfway(); })) << worker_->Log();
  worker_->Kill();
  request.join();
  // pg_dump dies with the worker, and leaves the dump it wrote in the clear until the next start.
  EXPECT_TRUE(Eventually([&] { return !tools_.Running(); }));
  tools_.EndLeftovers();
  tools_.Release();
  const std::string backups = worker_->Root().Path("backups");
  const auto left = [&] {
    std::vector<std::string> names;
    for (const os::DirEntry& entry : Must(os::ReadDir(backups))) {
      if (entry.Name.starts_with(".backup-work-") || entry.Name.ends_with(".partial"))
        names.push_back(entry.Name);
    }
    return names;
  };
  const std::vector<std::string> before = left();
  ASSERT_TRUE(std::ranges::any_of(before, [&](const std::string& name) {
    return os::IsFile(path::Join(backups, name, "quorvantelisk.dump"));
  })) << Join(before, ", ");

  worker_->Start();
  EXPECT_THAT(left(), ::testing::IsEmpty());
  EXPECT_THAT(worker_->Log(), HasSubstr("backup: removed what an interrupted backup left"));
  EXPECT_EQ(Rows("kept"), 1);
  const json::Value list = worker_->Api().Get("/internal/backups").JSON();
  EXPECT_EQ(list["backups"].Items().size(), 0u) << json::Encode(list["backups"]);
  const std::string archive = Backup();
  const json::Value after = worker_->Api().Get("/internal/backups").JSON();
  ASSERT_EQ(after["backups"].Items().size(), 1u) << json::Encode(after["backups"]);
  EXPECT_FALSE(after["backups"][0].Has("error")) << json::Encode(after["backups"][0]);
  const std::string extracted = worker_->Root().Path("extracted");
  Must(Must(backup::Open(archive)).Extract(Context::Background(), kRestorePassphrase, extracted));
  EXPECT_TRUE(os::IsFile(extracted + "/database/quorvantelisk.dump"));
}

class RestoreOutageUnixTest : public RestoreFaultUnixTest {
 protected:
  RestoreOutageUnixTest() : RestoreFaultUnixTest(/*own_server=*/true) {}

  // The outage lasts 20 s of real time: nothing in a replay or a dump waits by a clock of its own.
  // `during` runs with the server stopped.
  void Outage(const std::function<void()>& during) const {
    server_->Stop();
    during();
    std::this_thread::sleep_for(20s);
    server_->Start();
  }
};

TEST_F(RestoreOutageUnixTest, AReplayThatLosesTheDatabaseKeepsThePreviousOneAndTheStartSaysSo) {
  ASSERT_NO_FATAL_FAILURE(StageBackup());
  ASSERT_NO_FATAL_FAILURE(RestartIntoHeldReplay());
  Outage([&] { tools_.Go(); });

  worker_->AwaitLog("restore: finished");
  // The worker names its address just before it listens, and it notices the database's return at its next
  // retry of the migrations: wait until it answers.
  ASSERT_TRUE(Eventually([&] {
    return httpx::Client(std::chrono::seconds(2))
        .Do(Context::Background(), httpx::Get(worker_->Api().URL("/health")))
        .has_value();
  })) << worker_->Log();
  ExpectPreviousDatabase();
  const json::Value report = worker_->Api().Get("/internal/backups").JSON()["last_restore"];
  EXPECT_EQ(report["status"].String(), "failed") << json::Encode(report);
  EXPECT_THAT(report["error"].String(),
              HasSubstr("database restore failed — the previous database is unchanged: psql: "));
  EXPECT_FALSE(tools_.Running());
}

TEST_F(RestoreOutageUnixTest, ABackupThatLosesTheDatabaseLeavesNoArchiveAndTheNextIsWhole) {
  worker_->DB().Exec("INSERT INTO settings (key, value) VALUES ('kept', '1')");
  tools_.Hold();
  std::optional<ApiResponse> made;
  std::jthread request([&] {
    made = worker_->Api().Post("/internal/backups",
                               json::Encode(json::Object{{"passphrase", std::string(kRestorePassphrase)}}));
  });
  ASSERT_TRUE(Eventually([&] { return tools_.Halfway(); })) << worker_->Log();
  Outage([&] { tools_.Go(); });
  request.join();

  ASSERT_TRUE(made);
  const json::Value list = worker_->Api().Get("/internal/backups").JSON();
  if (made->Status == 200) {
    // It had all that it needed from the database before the outage.
    ASSERT_EQ(list["backups"].Items().size(), 1u) << json::Encode(list["backups"]);
    EXPECT_FALSE(list["backups"][0].Has("error")) << json::Encode(list["backups"][0]);
  } else {
    EXPECT_GE(made->Status, 500) << made->Body;
    EXPECT_EQ(list["backups"].Items().size(), 0u) << json::Encode(list["backups"]);
  }
  EXPECT_EQ(Rows("kept"), 1);
  tools_.Release();
  const std::string archive = Backup();
  const std::string extracted = worker_->Root().Path("extracted");
  Must(Must(backup::Open(archive)).Extract(Context::Background(), kRestorePassphrase, extracted));
  EXPECT_TRUE(os::IsFile(extracted + "/database/quorvantelisk.dump"));
}

}  // namespace
}  // namespace qv::test
