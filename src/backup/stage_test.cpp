/*
 * Drives staging, listing, cancelling and applying of restores against temporary folders, a real
 * lock file and live databases. A staged restore is a folder holding stage.json and a payload;
 * Stage fills it, ApplyStaged consumes it and, when a restore ran, leaves a report that LastReport
 * returns. The first tests need no database and write the folders by hand. The lock tests hold the
 * restore lock from a child process to prove that callers wait. The fixture tests back up one
 * installation and restore it onto a second one with a different key and database.
 */
#include "backup/stage.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/create.h"
#include "backup/folders.h"
#include "backup/restore.h"
#include "backup/testing.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "platform/envfile/envfile.h"
#include "platform/proc/proc.h"
#include "support/database.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "vault/keyring.h"

namespace qv::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(BackupStagePartsTest, Normalises) {
  // Names are trimmed and lower-cased before they are compared, so "SKILLS" repeats "skills" and
  // is dropped, and the blank name is passed over: four inputs give two parts.
  EXPECT_EQ(NormaliseParts({" Database", "skills", "SKILLS", ""}).value(),
            (std::vector<std::string>{"database", "skills"}));
  // An empty list stands for all four parts, in the canonical order.
  EXPECT_EQ(NormaliseParts({}).value(),
            (std::vector<std::string>{"database", "secrets", "skills", "results"}));
  EXPECT_EQ(NormaliseParts({"memory"}).error().Message(),
            R"(unknown part "memory" (want database, secrets, skills, results))");
  // A list that holds only blanks is refused, unlike an empty one; otherwise a selection of
  // nothing would turn into a restore of everything.
  EXPECT_EQ(NormaliseParts({" ", ""}).error().Message(), "select at least one part to restore");
}

TEST(BackupStageFolderTest, ResolvesAndListsNames) {
  test::ScopedConfig config;
  const test::TempDir& root = config.Root();
  root.Write("backups/a.zip", "x");
  root.Mkdir("backups/dir.zip");
  root.Write("backups/scheduled/scheduled-20260101-000000.zip", "x");
  // Refused by their form alone: an empty file name, climbing out of the folder, a hidden file, a
  // colon, another extension, a folder other than safety or scheduled, and a climb hidden behind
  // the safety prefix.
  for (const char* bad :
       {"safety/", "../x.zip", ".hidden.zip", "a:b.zip", "x.tar", "sub/x.zip", "safety/../a.zip"}) {
    EXPECT_EQ(Resolve(bad).error().Message(), fmt::format("invalid backup name {}", Quoted(bad))) << bad;
  }
  // The name is well formed, but it belongs to a directory, so the answer is that no such backup
  // exists.
  EXPECT_EQ(Resolve("dir.zip").error().Message(), R"(no backup named "dir.zip")");
  EXPECT_EQ(Resolve("scheduled/scheduled-20260101-000000.zip").value(),
            root.Path("backups/scheduled/scheduled-20260101-000000.zip"));

  // With dir.zip these make three things that List must pass over: a directory, a hidden archive
  // and a file without the zip extension. Only a.zip and the scheduled archive remain.
  root.Write("backups/.partial.zip", "x");
  root.Write("backups/notes.txt", "x");
  const std::vector<Listed> listed = List();
  ASSERT_EQ(listed.size(), 2u);
  // Both files were written moments apart, so the test doesn't rely on which of them sorts as the
  // newer.
  const Listed& damaged = listed[0].Name == "a.zip" ? listed[0] : listed[1];
  EXPECT_EQ(damaged.Name, "a.zip");
  EXPECT_FALSE(damaged.Manifest);
  EXPECT_EQ(damaged.Error, "not a Quorvantelisk backup: file too short");
}

TEST(BackupStageFolderTest, AnUnreadableStageIsNeitherShownNorApplied) {
  test::ScopedConfig config;
  config.Root().Write("backups/.staged-restore/stage.json", "not json");
  EXPECT_FALSE(Staged());
  // The first call reports the unreadable stage and also removes its folder, so the same error
  // cannot return at each start. 27 is the length of the expected prefix; the parser's own words
  // follow it.
  EXPECT_EQ(ApplyStaged(Context::Background()).error().Message().substr(0, 27),
            "staged restore unreadable: ");
  EXPECT_FALSE(config.Root().Exists("backups/.staged-restore"));
  EXPECT_FALSE(LastReport());
  // The second call finds nothing staged, which is a success without a report. Dismissing a report
  // that doesn't exist succeeds as well.
  EXPECT_FALSE(ApplyStaged(Context::Background()).value());
  EXPECT_TRUE(DismissLastReport());
}

// Another program that holds the restore lock, and applies what is staged meanwhile, is waited for.
TEST(BackupStageLockUnixTest, ASecondProgramWaitsAndFindsNothingLeft) {
  test::ScopedConfig config;
  const test::TempDir& root = config.Root();
  // Written by hand, this stage would be readable and could be applied. An empty result below
  // therefore means that the call waited, not that the stage was bad.
  root.Write("backups/.staged-restore/stage.json", json::EncodeIndented(StageInfo{.Archive = "a.zip"}));
  root.Mkdir("backups/.staged-restore/payload");
  // The script runs inside flock, so the file "held" can appear only once the lock is taken. The
  // stage is deleted a second later, still under the lock.
  std::jthread other([&] {
    const std::string script = fmt::format("touch {} && sleep 1 && rm -rf {}", root.Path("held"),
                                           root.Path("backups/.staged-restore"));
    proc::Run(Context::Background(), {"flock", root.Path("backups/.restore.lock"), "sh", "-c", script})
        .Ignore();
  });
  ASSERT_TRUE(test::Eventually([&] { return root.Exists("held"); }));
  // The look at the stage has to come after the lock is gained. A call that looked first would
  // find a.zip and go on to restore a folder that is about to vanish.
  EXPECT_FALSE(ApplyStaged(Context::Background()).value());
  EXPECT_FALSE(root.Exists("backups/last-restore.json"));
}

// Staging and cancelling touch the staging folders only under the restore lock, so neither can disturb a
// restore that another program is applying.
TEST(BackupStageLockUnixTest, StagingAndCancellingWaitForTheLock) {
  test::ScopedConfig config;
  const test::TempDir& root = config.Root();
  root.Write("backups/.staged-restore/stage.json", json::EncodeIndented(StageInfo{.Archive = "old.zip"}));
  const std::string archive = WriteTestArchive(
      root.Path("backups/new.zip"), "passphrase-a",
      {{.Name = std::string(kDumpMember), .Data = "dump"}, {.Name = "skills/a.md", .Data = "a"}});
  // The child would sleep for 60 seconds; cancelling this scope ends it as soon as the waiting has
  // been shown.
  const CancelScope holder = Context::Background().WithCancel();
  std::jthread other([&] {
    proc::Run(holder, {"flock", root.Path("backups/.restore.lock"), "sh", "-c",
                       fmt::format("touch {} && sleep 60", root.Path("held"))})
        .Ignore();
  });
  ASSERT_TRUE(test::Eventually([&] { return root.Exists("held"); }));

  {
    // A caller's deadline also bounds the wait for the lock, and it surfaces as the deadline error
    // instead of a hang.
    const CancelScope waited = Context::Background().WithTimeout(300ms);
    EXPECT_TRUE(CancelStaged(waited).Is(kErrDeadlineExceeded));
  }
  {
    const CancelScope waited = Context::Background().WithTimeout(2s);
    EXPECT_TRUE(
        Stage(waited, archive, {.Passphrase = "passphrase-a", .Parts = {"skills"}, .SkipSafetyBackup = true})
            .Is(kErrDeadlineExceeded));
  }
  // Neither timed-out call left a trace: the earlier stage still stands and no temporary staging
  // folder remains.
  EXPECT_EQ(Staged().value().Archive, "old.zip");
  EXPECT_FALSE(root.Exists("backups/.staged-restore.tmp"));

  holder.Cancel();
  // Joining makes sure that the run of the lock holder has returned before the same staging is
  // tried again, this time with success.
  other.join();
  EXPECT_EQ(Stage(Context::Background(), archive,
                  {.Passphrase = "passphrase-a", .Parts = {"skills"}, .SkipSafetyBackup = true})
                .value()
                .Archive,
            "new.zip");
  EXPECT_TRUE(CancelStaged(Context::Background()));
  EXPECT_FALSE(Staged());
}

// Two installations, each with a database, a vault key, and a .env of its own.
class BackupRestoreUnixTest : public ::testing::Test {
 protected:
  // Each database gets a row that tells its origin, and installation A also gets a secret sealed
  // under its own key. The archive is made while A's settings are in force; they end with this
  // method, so each test must set up the host it restores onto.
  void SetUp() override {
    a_.Exec("INSERT INTO settings (key, value) VALUES ('from_a', '\"yes\"')");
    b_.Exec("INSERT INTO settings (key, value) VALUES ('from_b', '\"yes\"')");
    const vault::Keyring key_a = vault::NewKeyring("key-a");
    const vault::Sealed sealed = key_a.Seal("global/TELEGRAM_BOT_TOKEN", "bot-token").value();
    a_.Exec("INSERT INTO vault_secrets (ref, name, value_enc, key_version) VALUES ($1, $2, $3, $4)",
            "global/TELEGRAM_BOT_TOKEN", "TELEGRAM_BOT_TOKEN", sealed.Envelope, sealed.KeyVersion);
    const test::ScopedConfig host_a({{"DATABASE_URL", a_.URL()},
                                     {"VAULT_ENCRYPTION_KEY", "key-a"},
                                     {"WEB_PORT", "3201"},
                                     {"TELEGRAM_CHAT_ID", "111"}});
    // The archive goes to a folder that belongs to neither host, as if it had been carried from
    // one to the other.
    archive_ = Create(Context::Background(), {.Passphrase = "passphrase-a", .OutPath = shared_.Path("a.zip")})
                   .value()
                   .Path;
  }

  // Every value differs from A's, so after a restore each line of the .env file shows which host
  // it came from.
  config::Values HostB() const {
    return {{"DATABASE_URL", b_.URL()},
            {"VAULT_ENCRYPTION_KEY", "key-b"},
            {"WEB_PORT", "3300"},
            {"TELEGRAM_CHAT_ID", "222"}};
  }

  int64_t Count(const test::Database& db, std::string_view key) const {
    return db.Get("SELECT count(*) FROM settings WHERE key = $1", key);
  }

  test::Database a_;
  test::Database b_;
  test::TempDir shared_;
  std::string archive_;
};

TEST_F(BackupRestoreUnixTest, AnotherHostTakesTheBackupAndKeepsItsOwnConnection) {
  test::ScopedConfig host_b(HostB());
  // No parts are named, so all four are staged, and the safety backup is left on.
  const StageInfo staged = Stage(Context::Background(), archive_, {.Passphrase = "passphrase-a"}).value();
  EXPECT_EQ(staged.Archive, "a.zip");
  EXPECT_THAT(staged.SafetyBackup, StartsWith(SafetyDir()));
  ASSERT_TRUE(Staged());
  // Nothing changes before the restore is applied.
  EXPECT_EQ(Count(b_, "from_b"), 1);

  const Report report = ApplyStaged(Context::Background()).value().value();
  ASSERT_EQ(report.Status, "ok") << report.Error << json::Encode(report.Steps);
  EXPECT_EQ(report.Steps[0].Name, "database");
  EXPECT_THAT(report.Steps[0].Detail,
              HasSubstr("; schema migrated; 1 secret(s) re-sealed under this host's key"));
  // The database was replaced, not merged: A's row is there and B's is gone. A's own database
  // still has its row, which shows that the replay went to the server of this host and not to the
  // one the backup came from.
  EXPECT_EQ(Count(b_, "from_a"), 1);
  EXPECT_EQ(Count(b_, "from_b"), 0);
  EXPECT_EQ(Count(a_, "from_a"), 1);

  // The cast fixes the column's type on the wire to the int64_t that the tuple expects.
  const auto [sealed, version] = b_.Get<std::tuple<std::string, int64_t>>(
      "SELECT value_enc, key_version::bigint FROM vault_secrets WHERE ref = 'global/TELEGRAM_BOT_TOKEN'");
  // The secret was sealed under key-a and now opens under key-b with the same reference, so it was
  // sealed anew and not merely copied.
  EXPECT_EQ(vault::NewKeyring("key-b").Open("global/TELEGRAM_BOT_TOKEN", sealed, version).value(),
            "bot-token");

  // The database address, the port and the vault key stay those of this host, while the chat id is
  // taken from the backup: 111 replaces 222. Taking over the old address would point this host at
  // the other one's database.
  const envfile::Values env = envfile::Parse(config::EnvFilePath()).value();
  EXPECT_EQ(env.at("DATABASE_URL"), b_.URL());
  EXPECT_EQ(env.at("WEB_PORT"), "3300");
  EXPECT_EQ(env.at("VAULT_ENCRYPTION_KEY"), "key-b");
  EXPECT_EQ(env.at("TELEGRAM_CHAT_ID"), "111");
  // Applying uses up the stage but keeps the report.
  EXPECT_FALSE(Staged());
  EXPECT_EQ(LastReport()->Status, "ok");
}

TEST_F(BackupRestoreUnixTest, SkillsAskedOfABackupWithoutThemAreSkippedNamingTheOptionThatTakesThem) {
  test::ScopedConfig host_b(HostB());
  // Asking for a part that the archive lacks doesn't stop the staging; it turns up in the report
  // as a skipped step.
  ASSERT_TRUE(Stage(Context::Background(), archive_,
                    {.Passphrase = "passphrase-a", .Parts = {"skills"}, .SkipSafetyBackup = true}));
  const Report report = ApplyStaged(Context::Background()).value().value();
  ASSERT_EQ(report.Steps.size(), 1u) << json::Encode(report.Steps);
  EXPECT_EQ(report.Steps[0].Name, "skills");
  EXPECT_EQ(report.Steps[0].Status, "skipped");
  EXPECT_EQ(report.Steps[0].Detail,
            "the backup holds no skills (Include skills was not ticked); here, it was made without "
            "`--include-skills`");
  EXPECT_EQ(Count(b_, "from_b"), 1) << "the database was not asked for";
}

TEST_F(BackupRestoreUnixTest, AFailedReplayLeavesEveryRow) {
  test::ScopedConfig host_b(HostB());
  // A dump cut short: pg_restore fails partway, after psql has already run the clean-up.
  ASSERT_TRUE(Open(archive_)->Extract(Context::Background(), "passphrase-a", shared_.Path("x")));
  const std::string dump = shared_.Read("x/database/quorvantelisk.dump");
  // The first two thirds of the dump are packed into a new archive, so a dump of 900 bytes would
  // keep 600. Its digests match the shortened data, which lets staging accept it and leaves the
  // failure to pg_restore.
  const std::string damaged =
      WriteTestArchive(shared_.Path("damaged.zip"), "passphrase-a",
                       {{.Name = std::string(kDumpMember), .Data = dump.substr(0, dump.size() * 2 / 3)}});
  ASSERT_TRUE(Stage(Context::Background(), damaged,
                    {.Passphrase = "passphrase-a", .Parts = {"database"}, .SkipSafetyBackup = true}));
  const Report report = ApplyStaged(Context::Background()).value().value();
  EXPECT_EQ(report.Status, "failed");
  EXPECT_THAT(
      report.Error,
      StartsWith("database restore failed — the previous database is unchanged: pg_restore: exit status"));
  // The row and the tables outlive a clean-up that had already run, so clean-up and replay have to
  // succeed or be undone together.
  EXPECT_EQ(Count(b_, "from_b"), 1);
  EXPECT_GT(b_.Get("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"), 30);
}

TEST_F(BackupRestoreUnixTest, TheOldestSafetyBackupCanBeStagedAndConcurrentAppliesRunOnce) {
  test::ScopedConfig host_b(HostB());
  ASSERT_TRUE(os::MkdirAll(SafetyDir()));
  // The stamps sort by name in order of time, so the first name in the folder is the oldest
  // backup.
  for (const char* stamp : {"20260101-000000", "20260102-000000", "20260103-000000"}) {
    ASSERT_TRUE(os::CopyFileTo(archive_, fmt::format("{}/pre-restore-{}.zip", SafetyDir(), stamp)));
  }
  const std::string oldest = Resolve("safety/pre-restore-20260101-000000.zip").value();
  ASSERT_TRUE(Stage(Context::Background(), oldest, {.Passphrase = "passphrase-a", .Parts = {"secrets"}}));
  // The folder holds three files before and after staging, and the archive being staged must still
  // be one of them.
  EXPECT_TRUE(os::Exists(oldest));
  std::vector<std::string> names;
  const std::vector<os::DirEntry> entries = os::ReadDir(SafetyDir()).value();
  for (const os::DirEntry& entry : entries) names.push_back(entry.Name);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "pre-restore-20260101-000000.zip");

  std::optional<Report> first;
  std::optional<Report> second;
  {
    // Both threads are joined at the end of the block, so the two results are read only after both
    // calls have returned.
    std::jthread one([&] { first = ApplyStaged(Context::Background()).value(); });
    std::jthread two([&] { second = ApplyStaged(Context::Background()).value(); });
  }
  // Exactly one call may carry a report. The other one finds the stage already used up, which
  // counts as success.
  EXPECT_NE(first.has_value(), second.has_value());
  const Report& report = first ? *first : *second;
  EXPECT_EQ(report.Parts, std::vector<std::string>{"secrets"});
  EXPECT_EQ(report.Status, "ok") << report.Error;
}

TEST_F(BackupRestoreUnixTest, StagingRefusesAWrongPassphraseAndANewerServer) {
  test::ScopedConfig host_b(HostB());
  const Result<StageInfo> wrong = Stage(Context::Background(), archive_, {.Passphrase = "not-the-one"});
  EXPECT_TRUE(wrong.Is(kErrWrongPassphrase));
  EXPECT_FALSE(Staged());
  // Only the manifest in memory is changed, so the version check can be tried without a server of
  // that version.
  Manifest newer = Open(archive_)->Manifest;
  newer.Postgres.Major = 99;
  EXPECT_THAT(
      CheckCompatibility(17, true, newer).error().Message(),
      "this backup was dumped from PostgreSQL 99; this server runs 17 — restore onto PostgreSQL 99 or newer");
  // An unreachable database is found while staging, before anything is due to be applied.
  host_b.Set("DATABASE_URL", "");
  EXPECT_THAT(Stage(Context::Background(), archive_, {.Passphrase = "passphrase-a"}).error().Message(),
              StartsWith("this host's database is not reachable"));
}

// Tens of thousands of files make a manifest far beyond the first reading limit of 4 MiB.
TEST_F(BackupRestoreUnixTest, AnArchiveOfManyFilesIsListedVerifiedAndStaged) {
  test::ScopedConfig host_b(HostB());
  constexpr int kFiles = 40'000;
  const std::string artifacts = shared_.Mkdir("artifacts");
  // A stored path such as results/artifacts/079/ plus the file name has 122 characters; 40,000 of
  // them come to about 4.9 million bytes, more than the 4,194,304 of the first limit.
  const std::string long_name(90, 'n');
  for (int i = 0; i < kFiles; ++i) {
    shared_.Write(fmt::format("artifacts/{:03}/{}-{:05}.txt", i / 500, long_name, i), "x");
  }
  host_b.Set("ARTIFACT_DIR", artifacts);
  // Written into the backup folder itself, so that List and Resolve can find it by name.
  const CreateResult made =
      Create(Context::Background(),
             {.Passphrase = "passphrase-b", .IncludeResults = true, .OutPath = path::Join(Dir(), "many.zip")})
          .value();
  EXPECT_EQ(made.Manifest.Entries.size(), kFiles + 4u);  // With the database, .env and the key.
  const Archive archive = Open(made.Path).value();
  EXPECT_GT(json::Encode(archive.Manifest).size(), size_t{4} << 20);
  const Status sound = archive.VerifyIntegrity();
  EXPECT_TRUE(sound) << sound.error();
  const std::vector<Listed> listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Error, "");
  ASSERT_TRUE(Stage(Context::Background(), Resolve("many.zip").value(),
                    {.Passphrase = "passphrase-b", .Parts = {"results"}, .SkipSafetyBackup = true}));
  // The last file has number 39999, and 39999 / 500 is 79, hence folder 079. Finding it shows that
  // extraction went through to the end of the files.
  EXPECT_TRUE(os::IsFile(path::Join(Dir(), ".staged-restore", "payload", "results", "artifacts", "079",
                                    fmt::format("{}-39999.txt", long_name))));
}

}  // namespace
}  // namespace qv::backup
