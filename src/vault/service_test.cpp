/*
 * Runs the process-wide vault end to end: a temporary vault is built from a key file, a sealed
 * bundle and, where a test passes a pool, a database. The effects are read back through the
 * settings, the redactor, the status and the log. The usual pattern is to change what is stored or
 * configured, attach again so that the service takes it up, and then ask Active(). Since that
 * service is shared by the process, every test holds its own ScopedVault, which restores the
 * former one when it ends.
 */
#include "vault/service.h"

#include <atomic>
#include <optional>
#include <string>

#include <gmock/gmock.h>

#include "base/thread_group.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "platform/db/outage_watch.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "vault/keygen.h"
#include "vault/testing.h"

namespace qv::vault {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::Must;
using test::ScopedVault;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

class ServiceTest : public testing::Test {
 protected:
  // Without a pool just the file tier can be looked at; whether that is enough depends on
  // DATABASE_URL, as the last test shows.
  Result<VaultKeygenResult> Keygen(db::Pool* pool = nullptr) {
    return GenerateVaultKey(ctx_, pool, log_.Logger());
  }

  const Context ctx_ = Context::Background();
  // Makes env:prod/ secrets the ones that apply. As a fixture member it exists before any
  // ScopedVault in a test body, which is the order that class asks for.
  test::ScopedConfig config_{{"QUORVANTELISK_ENVIRONMENT", "prod"}};
  test::LogCapture log_;
};

TEST_F(ServiceTest, PublishesSecretsAsSettingsAndRedactsThem) {
  test::Database db;
  ScopedVault vault(&db.Pool());
  vault.Put("global/GITEA_TOKEN", "global-token");
  vault.Put("env:prod/GITEA_TOKEN", "prod-token");
  vault.Put("env:test/GITHUB_TOKEN", "test-token");
  // Both references name the same setting, and the one for the running environment beats the
  // global one.
  EXPECT_EQ(config::Current()->GiteaToken, "prod-token");
  EXPECT_EQ(config::Get("GITHUB_TOKEN"), "");
  // The global value lost as a setting but is a secret all the same, so both are hidden, each
  // under its own reference.
  EXPECT_EQ(Redact("global-token prod-token").Text, "[global/GITEA_TOKEN] [env:prod/GITEA_TOKEN]");

  // Attaching under a context that is already cancelled must still publish the settings. The flush
  // pushes out any pending read counts, so the zero below means that building the layer counted
  // none.
  const CancelScope hung_up = ctx_.WithCancel();
  hung_up.Cancel();
  Attach(hung_up, &db.Pool(), log_.Logger())->FlushTouches();
  EXPECT_EQ(config::Get("GITEA_TOKEN"), "prod-token");
  EXPECT_EQ(db.Count("vault_secrets WHERE read_count > 0"), 0);
}

TEST_F(ServiceTest, EveryStoredSecretIsHiddenOnceTheServiceIsBuilt) {
  test::Database db;
  ScopedVault vault(&db.Pool());
  // Written straight to the store, because ScopedVault::Put would attach and so tell the redactor
  // at once.
  ASSERT_OK(Active()->GetStore().Put(ctx_, {.Ref = "repo:7/DEPLOY_TOKEN", .Value = "repo-seven-value"}));
  EXPECT_EQ(Redact("with repo-seven-value").Text, "with repo-seven-value");
  vault.Attach();
  EXPECT_EQ(Redact("with repo-seven-value").Text, "with [repo:7/DEPLOY_TOKEN]");
  Active()->FlushTouches();
  EXPECT_EQ(db.Count("vault_secrets WHERE read_count > 0"), 0);
}

// The status never fails, and an open route serves it: a database tier that cannot be read is named in the
// record without the server and the login, which go to the log, and the request that asked is not answered
// as an outage for it.
TEST_F(ServiceTest, TheStatusNamesAnUnreadableDatabaseWithoutTheDriversWords) {
  const ScopedVault vault;
  const auto down =
      test::OpenPool(fmt::format("postgres://qv_owner:pw@127.0.0.1:{}/qv_data", test::FreePort()));
  // Uses the bundle and key that the vault above made, but with the dead pool, so the status is
  // configured and in error at the same time.
  const auto service = Init(config::Get, down.get(), vault.FilePath(), log_.Logger());
  // Created after Init, so that it covers the Status call and not the reads made while the service
  // was built.
  const db::OutageWatch request;
  const KeyStatus status = service->Status(ctx_);
  EXPECT_TRUE(status.Configured);
  EXPECT_EQ(status.Error, "database unavailable");
  EXPECT_FALSE(request.First().has_value());
  EXPECT_TRUE(log_.Contains("user=qv_owner database=qv_data")) << log_.Text();
}

TEST_F(ServiceTest, ResolvesNamesAndReferenceValues) {
  ScopedVault vault;
  vault.Put("env:prod/K", "sealed with the old key");
  // This setting takes the place of the key file. The secret above stays stored, but nothing can
  // open it any more.
  config_.Set("VAULT_ENCRYPTION_KEY", "another key");
  vault.Attach();
  vault.Put("repo:7/K", "repo-value");
  vault.Put("global/K", "global-value");
  EXPECT_THAT(Active()->Status(ctx_).Undecryptable, ElementsAre("env:prod/K"));
  EXPECT_TRUE(log_.Contains("vault: secrets that cannot be decrypted"));

  // The env:prod copy fails to decrypt; that is logged, and the search goes on to the copy for
  // repository 7.
  EXPECT_EQ(Active()->Resolve(ctx_, "prod", 7, "K"), "repo-value");
  EXPECT_TRUE(log_.Contains("vault: resolve failed"));
  EXPECT_EQ(Redact("repo-value").Text, "[repo:7/K]");
  // Repository 8 has no K of its own and no environment is given, so the global one answers.
  EXPECT_EQ(Active()->Resolve(ctx_, "", 8, "K"), "global-value");
  EXPECT_EQ(Active()->Resolve(ctx_, "", 0, "OTHER"), std::nullopt);

  // A plain value comes back with its spaces untouched; they are ignored just around the vault:
  // prefix.
  EXPECT_EQ(ResolveRefValue(ctx_, " plain "), " plain ");
  EXPECT_EQ(ResolveRefValue(ctx_, " vault: repo:7/K"), "repo-value");
  EXPECT_EQ(ResolveRefValuePtr(ctx_, "vault:global/OTHER"), std::nullopt);
  EXPECT_TRUE(log_.Contains("points at a secret that does not exist"));
}

TEST_F(ServiceTest, BackendSettingPicksOneTier) {
  // Case and trailing space do not matter: "DB " selects "db". With no pool that single tier is
  // read-only, and the write fails rather than go to the file.
  config_.SetEnv("VAULT_BACKEND", "DB ");
  ScopedVault vault;
  EXPECT_EQ(Active()->Status(ctx_).Backend, "db");
  EXPECT_FALSE(Active()->UsesFileTier());
  EXPECT_THAT(Active()->GetStore().Put(ctx_, {.Ref = "global/X", .Value = "v"}), FailsAs(kErrReadOnly));
}

TEST_F(ServiceTest, CreatesAKeyOnlyWhenEveryTierIsKnownToBeEmpty) {
  test::Database db;
  ScopedVault vault(&db.Pool(), ScopedVault::kNoKey);
  EXPECT_FALSE(Boot(log_.Logger())->Configured());

  // Renaming the table makes the tier unreadable, which is not the same as empty: it may hold
  // secrets that a new key could never open. Neither attaching nor an explicit request may create
  // a key then.
  db.Exec("ALTER TABLE vault_secrets RENAME TO away");
  vault.Attach();
  EXPECT_TRUE(log_.Contains("vault: not creating a key"));
  EXPECT_THAT(Keygen(&db.Pool()), FailsAs(kErrCannotConfirmEmpty));
  EXPECT_FALSE(os::Exists(vault.KeyPath()));

  db.Exec("ALTER TABLE away RENAME TO vault_secrets");
  // Both tiers can now be read and are empty, so attaching is enough to create the key file.
  vault.Attach();
  EXPECT_EQ(Active()->Status(ctx_).KeySource, "file");
  EXPECT_EQ(Must(os::Permissions(vault.KeyPath())), os::kPrivateFile);
}

TEST_F(ServiceTest, ALostKeyIsReportedAndOnlyTheRightOneRestored) {
  test::Database db;
  ScopedVault vault(&db.Pool());
  vault.Put("global/A", "value-a");
  vault.Put("global/B", "value-b");
  // Restoring and wiping are meant for a vault whose key is lost; while a key is loaded both are
  // refused.
  EXPECT_THAT(Active()->RestoreKey(ctx_, "key"), FailsAs(kErrKeyLoaded));
  EXPECT_TRUE(Active()->Wipe(ctx_).Err.value().Is(kErrKeyLoaded));

  const std::string key = vault.LoseKey();
  EXPECT_TRUE(log_.Contains("vault: secrets are stored but no key is configured"));
  EXPECT_THAT(
      json::Encode(Active()->Status(ctx_)),
      HasSubstr(R"("secrets":1,"key_missing":true,"layer_keys":0,"redactor_size":0,"undecryptable":[],)"
                R"("error":"no encryption key configured"})"));
  EXPECT_THAT(Active()->GetStore().Put(ctx_, {.Ref = "global/A", .Value = "v"}), FailsAs(kErrNoKey));
  // A fresh key could not open the two stored secrets, so generation is refused as long as they
  // exist.
  EXPECT_THAT(Keygen(&db.Pool()), FailsAs(kErrKeyMissing));
  // The candidate is tried on what is stored before anything is written, hence no key file after a
  // wrong one.
  EXPECT_THAT(Active()->RestoreKey(ctx_, "wrong"), FailsAs(kErrWrongKey));
  EXPECT_FALSE(os::Exists(vault.KeyPath()));

  // Space around a pasted key is dropped. The result is the path of the file written.
  EXPECT_THAT(Active()->RestoreKey(ctx_, " " + key), test::IsOkAnd(vault.KeyPath()));
  vault.Attach();
  EXPECT_EQ(config::Get("A"), "value-a");
}

TEST_F(ServiceTest, WipeStopsAtTheFirstFailure) {
  test::Database db;
  ScopedVault vault(&db.Pool());
  for (const char* ref : {"global/A", "global/B", "global/C"}) vault.Put(ref, "v");
  // Wipe refuses to run while a key is loaded.
  vault.LoseKey();
  // The foreign key blocks the deletion of global/B. Going in reference order, the wipe deletes A,
  // fails at B and does not reach C, so it reports 1; the second run then deletes B and C and
  // reports 2.
  db.Exec("CREATE TABLE pin (ref TEXT REFERENCES vault_secrets (ref)); INSERT INTO pin VALUES ('global/B')");
  const WipeReport stopped = Active()->Wipe(ctx_);
  EXPECT_EQ(stopped.Deleted, 1);
  EXPECT_THAT(stopped.Err.value().Message(), StartsWith("vault: wipe stopped at global/B: "));

  db.Exec("DROP TABLE pin");
  EXPECT_EQ(Active()->Wipe(ctx_).Deleted, 2);
  EXPECT_THAT(Active()->CheckKey(ctx_, "key"), FailsAs(kErrNothingToCheck));
}

TEST_F(ServiceTest, OneOfManyKeyGenerationsWins) {
  ScopedVault vault(nullptr, ScopedVault::kNoKey);
  std::atomic<int> refused = 0;
  Guarded<std::string> fingerprint;
  ThreadGroup threads;
  // Eight threads race for one key file: one creates it, and the other seven must be told that a
  // key is configured.
  for (int i = 0; i < 8; ++i) {
    threads.Spawn([&] {
      const auto result = Keygen();
      if (result) *fingerprint.Lock() = result->KeyFingerprint;
      refused += result.Is(kErrKeyConfigured);
    });
  }
  threads.Join();
  EXPECT_EQ(refused, 7);
  // The winner's fingerprint must match the key on disk; otherwise a loser has overwritten it.
  EXPECT_EQ(fingerprint.Copy(), NewKeyring(ReadKeyFile(vault.KeyPath())).Fingerprint());
}

TEST_F(ServiceTest, KeyGenerationRefusesWhatItCannotSee) {
  ScopedVault vault(nullptr, ScopedVault::kNoKey);
  // The setting names a database but no pool is passed, so secrets may exist where this call
  // cannot look.
  config_.Set("DATABASE_URL", "postgresql://127.0.0.1:1/x");
  EXPECT_THAT(Keygen(), FailsWith(HasSubstr("(db): the database is configured but not connected")));

  config_.Set("DATABASE_URL", "");
  // The running service has not loaded this file, yet generation must find it and leave its
  // content alone.
  Must(WriteKeyFile(vault.KeyPath(), "made by another program"));
  EXPECT_THAT(Keygen(), FailsAs(kErrKeyConfigured));
  EXPECT_EQ(ReadKeyFile(vault.KeyPath()), "made by another program");
}

}  // namespace
}  // namespace qv::vault
