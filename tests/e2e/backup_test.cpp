#include <chrono>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/format.h"
#include "backup/testing.h"
#include "os/fs.h"
#include "platform/envfile/envfile.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"
#include "support/source_path.h"
#include "support/worker.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kBackupPassphrase = "host-a passphrase";

int64_t Rows(const Worker& worker, std::string_view key) {
  return worker.DB().Get("SELECT count(*) FROM settings WHERE key = $1", key);
}

// Host A's backup, made by its route and read back by a reader that knows only the format.
TEST(BackupUnixTest, ABackupOfOneHostRestoresOnAnother) {
  Worker a({.Settings = {{"VAULT_ENCRYPTION_KEY", "vault-key-a"}, {"TELEGRAM_CHAT_ID", "111"}}});
  a.DB().Exec("INSERT INTO settings (key, value) VALUES ('only_on_a', '1')");
  ASSERT_EQ(
      a.Api().Post("/internal/vault/secrets", R"({"name": "DEPLOY_TOKEN", "value": "token-of-a"})").Status,
      200);
  const ApiResponse made = a.Api().Post(
      "/internal/backups", json::Encode(json::Object{{"passphrase", std::string(kBackupPassphrase)}}));
  ASSERT_EQ(made.Status, 200) << made.Body;
  const std::string archive = made.JSON()["path"].String();

  const proc::Output read =
      Must(proc::Run(Context::Background(), {"python3", SourcePath("tests/e2e/backup_reader.py"), archive,
                                             std::string(kBackupPassphrase)}));
  ASSERT_EQ(read.ExitCode, 0) << read.Stderr;
  EXPECT_THAT(read.Stdout, HasSubstr("database/quorvantelisk.dump\ndatabase/settings.json\nenv/dot-env\n"));
  EXPECT_THAT(read.Stdout, HasSubstr("vault/keys.json\nindex.json"));

  Worker b({.Settings = {{"VAULT_ENCRYPTION_KEY", "vault-key-b"}, {"TELEGRAM_CHAT_ID", "222"}}});
  b.DB().Exec("INSERT INTO settings (key, value) VALUES ('only_on_b', '1')");
  const ApiResponse uploaded =
      b.Api().Post("/internal/backups/upload?name=from-a.zip", Must(os::ReadFile(archive)));
  ASSERT_EQ(uploaded.Status, 200) << uploaded.Body;
  const std::string name = uploaded.JSON()["name"].String();
  EXPECT_EQ(b.Api()
                .Post("/internal/backups/stage",
                      json::Encode(json::Object{{"name", name}, {"passphrase", "not the passphrase"}}))
                .Status,
            403);
  const ApiResponse staged = b.Api().Post(
      "/internal/backups/stage",
      json::Encode(json::Object{{"name", name}, {"passphrase", std::string(kBackupPassphrase)}}));
  ASSERT_EQ(staged.Status, 200) << staged.Body;
  // Nothing changes until the restart.
  EXPECT_EQ(Rows(b, "only_on_b"), 1);
  EXPECT_EQ(Rows(b, "only_on_a"), 0);

  const std::string b_database = Must(envfile::Parse(b.Root().Path(".env"))).at("DATABASE_URL");
  b.Restart();
  b.AwaitLog("restore: finished");
  const json::Value list = b.Api().Get("/internal/backups").JSON();
  ASSERT_EQ(list["last_restore"]["status"].String(), "ok") << json::Encode(list["last_restore"]);
  EXPECT_TRUE(list["staged"].IsNull());
  EXPECT_EQ(Rows(b, "only_on_a"), 1);
  EXPECT_EQ(Rows(b, "only_on_b"), 0);
  EXPECT_EQ(Rows(a, "only_on_a"), 1);

  // B keeps its own connection, ports and key, takes the rest of A's settings, and opens A's secrets.
  const envfile::Values env = Must(envfile::Parse(b.Root().Path(".env")));
  EXPECT_EQ(env.at("DATABASE_URL"), b_database);
  EXPECT_EQ(env.at("WORKER_PORT"), std::to_string(b.Port()));
  EXPECT_EQ(env.at("VAULT_ENCRYPTION_KEY"), "vault-key-b");
  EXPECT_EQ(env.at("TELEGRAM_CHAT_ID"), "111");
  EXPECT_EQ(b.Api().Get("/internal/vault/secrets/global/DEPLOY_TOKEN").JSON()["value"].String(),
            "token-of-a");
  const std::vector<json::Value> safety = list["backups"].Items();
  EXPECT_TRUE(std::ranges::any_of(safety, [](const json::Value& item) { return item["safety"].Bool(); }));
}

TEST(BackupUnixTest, AFailedReplayKeepsEveryRowAndSaysSo) {
  Worker b;
  b.DB().Exec("INSERT INTO settings (key, value) VALUES ('only_on_b', '1')");
  const ApiResponse made = b.Api().Post(
      "/internal/backups", json::Encode(json::Object{{"passphrase", std::string(kBackupPassphrase)}}));
  ASSERT_EQ(made.Status, 200) << made.Body;
  // A sound archive whose dump pg_restore cannot read to its end.
  const std::string extracted = b.Root().Path("extracted");
  Must(Must(backup::Open(made.JSON()["path"].String()))
           .Extract(Context::Background(), kBackupPassphrase, extracted));
  const std::string dump = Must(os::ReadFile(extracted + "/database/quorvantelisk.dump"));
  backup::WriteTestArchive(
      b.Root().Path("backups/cut.zip"), kBackupPassphrase,
      {{.Name = "database/quorvantelisk.dump", .Data = dump.substr(0, dump.size() * 2 / 3)}});
  b.DB().Exec("DELETE FROM settings WHERE key = 'only_on_b'");
  b.DB().Exec("INSERT INTO settings (key, value) VALUES ('after_backup', '1')");

  const ApiResponse staged = b.Api().Post(
      "/internal/backups/stage", json::Encode(json::Object{{"name", "cut.zip"},
                                                           {"passphrase", std::string(kBackupPassphrase)},
                                                           {"parts", json::Array{"database"}}}));
  ASSERT_EQ(staged.Status, 200) << staged.Body;
  b.Restart();
  b.AwaitLog("restore: finished");
  EXPECT_THAT(b.Log(), HasSubstr("staged restore"));
  const json::Value report = b.Api().Get("/internal/backups").JSON()["last_restore"];
  EXPECT_EQ(report["status"].String(), "failed");
  EXPECT_THAT(report["error"].String(),
              HasSubstr("database restore failed — the previous database is unchanged: pg_restore: "));
  EXPECT_EQ(Rows(b, "after_backup"), 1);
  EXPECT_EQ(Rows(b, "only_on_b"), 0);
}

// A folder that the worker may not read is left out, and the backup says so rather than look complete.
TEST(BackupUnixTest, AnUnreadableFolderIsNamedInTheWarnings) {
  Worker worker({.Start = false, .Unprivileged = true});
  worker.Root().Write("data/artifacts/kept.txt", "kept");
  worker.Root().Write("data/artifacts/locked/inside.txt", "not readable");
  worker.Start();
  const std::string locked = worker.Root().Path("data/artifacts/locked");
  Must(os::Chmod(locked, 0));
  const ApiResponse made = worker.Api().Post(
      "/internal/backups",
      json::Encode(json::Object{{"passphrase", std::string(kBackupPassphrase)}, {"include_results", true}}));
  Must(os::Chmod(locked, os::kPublicDir));
  ASSERT_EQ(made.Status, 200) << made.Body;
  EXPECT_THAT(made.JSON()["warnings"].Items(),
              ::testing::Contains(json::Value("1 folder(s) could not be read and were left out: " + locked)));
  std::vector<std::string> paths;
  for (const json::Value& entry : made.JSON()["manifest"]["entries"].Items())
    paths.push_back(entry["path"].String());
  EXPECT_THAT(paths, ::testing::Contains("results/artifacts/kept.txt"));
  EXPECT_THAT(paths, ::testing::Not(::testing::Contains("results/artifacts/locked/inside.txt")));
}

// A stop of the worker ends a staging whose key derivation is under way, rather than waiting for it.
TEST(BackupUnixTest, AStopEndsAStagingThatDerivesItsKey) {
  Worker worker;
  worker.Root().Mkdir("backups");
  backup::WriteTestArchive(worker.Root().Path("backups/slow.zip"), kBackupPassphrase,
                           {{.Name = std::string(backup::kDumpMember), .Data = "dump"}},
                           backup::kMaxIterations);
  std::future<ApiResponse> staging = std::async(std::launch::async, [&] {
    return worker.Api().Post(
        "/internal/backups/stage",
        json::Encode(json::Object{{"name", "slow.zip"}, {"passphrase", std::string(kBackupPassphrase)}}));
  });
  // So many iterations take seconds; the stop comes while they run.
  ASSERT_TRUE(Sleep(Context::Background(), std::chrono::milliseconds(500)));
  ASSERT_NE(staging.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the derivation ended before the stop";
  EXPECT_EQ(worker.Stop(), 0) << worker.Log();
  EXPECT_EQ(staging.get().Refusal(),
            "503 the worker is stopping, so nothing was staged — ask again once it is back");
  EXPECT_FALSE(worker.Root().Exists("backups/.staged-restore"));
}

}  // namespace
}  // namespace qv::test
