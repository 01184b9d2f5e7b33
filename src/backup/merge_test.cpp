/*
 * Checks the host-or-backup decision, the two merges built on it, the report text and the folder
 * copies of a restore. The merge tests give host and backup different values for the same names,
 * so that the result shows which side won. Files live in a temporary folder made by each test, and
 * secrets are sealed with real keyrings, so a result can be opened again to prove which key it is
 * under.
 */
#include "backup/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/copy.h"
#include "backup/folders.h"
#include "backup/machine.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace qv::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(BackupMachineTest, NamesThatStayWithTheHost) {
  // Covers exact names, each prefix, and a name that matches only after trimming and upper-casing.
  for (const char* name :
       {"DATABASE_URL", " web_port ", "ARTIFACT_DIR", "PI_BIN", "VAULT_KEY_FILE", "QUORVANTELISK_ENV_FILE",
        "NEXT_PUBLIC_X", "BUNDLED_PG_DIR", "INTERNAL_API_TOKEN"}) {
    EXPECT_TRUE(MachineSpecific(name)) << name;
  }
  // "PGX" shows that the PG names are matched in full and not as a prefix.
  for (const char* name : {"TELEGRAM_CHAT_ID", "GITEA_TOKEN", "ANTHROPIC_API_KEY", "PGX"}) {
    EXPECT_FALSE(MachineSpecific(name)) << name;
  }
}

TEST(BackupMergeTest, EnvTakesOnlyWhatIsNotThisMachines) {
  test::TempDir dir;
  const std::string env =
      dir.Write(".env", "# mine\nDATABASE_URL=postgres://b\nWEB_PORT=3300\nTELEGRAM_CHAT_ID=222\n");
  const envfile::Values backup = {{"DATABASE_URL", "postgres://a"},
                                  {"WEB_PORT", "3201"},
                                  {"TELEGRAM_CHAT_ID", "111"},
                                  {"GITEA_URL", "https://git.example"}};
  // The names come back in key order, although the file below has GITEA_URL last, because it is
  // new there.
  EXPECT_THAT(MergeEnvFile(Context::Background(), env, backup).value(),
              ElementsAre("GITEA_URL", "TELEGRAM_CHAT_ID"));
  // The comment and the order of the existing lines survive; only the chat id changes in place.
  EXPECT_EQ(dir.Read(".env"),
            "# "
            "mine\nDATABASE_URL=postgres://b\nWEB_PORT=3300\nTELEGRAM_CHAT_ID=111\nGITEA_URL=https://"
            "git.example\n");
  // The one setting offered is machine-specific, so nothing is left to update.
  EXPECT_TRUE(MergeEnvFile(Context::Background(), env, {{"WEB_PORT", "1"}}).value().empty());
}

TEST(BackupMergeTest, TheReportNamesTheSettingsThatTheMergeUpdated) {
  EXPECT_EQ(EnvMergeDetail({}), "0 setting(s) updated");
  EXPECT_EQ(EnvMergeDetail({"GITEA_URL", "TELEGRAM_CHAT_ID"}),
            "2 setting(s) updated: GITEA_URL, TELEGRAM_CHAT_ID");
  // 100 names of 16 bytes with 99 separators of 2 make 1798 bytes, well over the cap of 400.
  const std::string cut = EnvMergeDetail(std::vector<std::string>(100, "TELEGRAM_CHAT_ID"));
  EXPECT_TRUE(cut.starts_with("100 setting(s) updated: TELEGRAM_CHAT_ID, ")) << cut;
  EXPECT_TRUE(cut.ends_with("…")) << cut;
  // 24 bytes of lead, 400 of names and 3 for the ellipsis in UTF-8 make 427.
  EXPECT_EQ(cut.size(),
            std::string_view("100 setting(s) updated: ").size() + 400 + std::string_view("…").size());
}

TEST(BackupMergeTest, SecretsAreResealedAndThisHostKeepsItsOwnConnection) {
  test::TempDir dir;
  const vault::Keyring backup_keys = vault::NewKeyring("key-a");
  // Key version 3 differs from the backup's records, so a re-sealed record can be told by its
  // number.
  const vault::Keyring host_keys = vault::NewKeyring("key-b", 3);
  // Seals under the given reference, which the merge must use again to open the value. The
  // "created_by" field is one the merge does not know and has to preserve.
  const auto record = [](const vault::Keyring& keys, const std::string& ref, const std::string& name,
                         const std::string& value) {
    const vault::Sealed sealed = keys.Seal(ref, value).value();
    return json::Object{{"name", name},
                        {"value_enc", sealed.Envelope},
                        {"key_version", sealed.KeyVersion},
                        {"created_by", "me"}};
  };
  // DATABASE_URL has an empty name, so it is recognised as machine-specific only through its
  // reference. BROKEN holds an envelope that the backup's key cannot open.
  const std::string backup = dir.Write(
      "backup.json",
      json::Encode(json::Object{
          {"version", 2},
          {"secrets",
           json::Object{{"global/GITEA_TOKEN", record(backup_keys, "global/GITEA_TOKEN", "GITEA_TOKEN", "g")},
                        {"global/DATABASE_URL", record(backup_keys, "global/DATABASE_URL", "", "pg://a")},
                        {"global/BROKEN", json::Object{{"value_enc", "v1:AAAA"}, {"key_version", 1}}}}}}));
  // OLD exists only here and is not machine-specific, so the merge must drop it.
  const std::string host = dir.Write(
      "host.json",
      json::Encode(json::Object{
          {"version", 1},
          {"secrets",
           json::Object{{"global/DATABASE_URL", record(host_keys, "global/DATABASE_URL", "", "pg://b")},
                        {"global/OLD", record(host_keys, "global/OLD", "OLD", "gone")}}}}));

  const VaultMerge merged =
      MergeVaultFile(Context::Background(), backup, host, backup_keys, host_keys).value();
  // Only GITEA_TOKEN counts: DATABASE_URL is passed over without a warning, BROKEN with one, and
  // the host's kept record is not a restored one.
  EXPECT_EQ(merged.Restored, 1);
  EXPECT_THAT(merged.Warnings,
              ElementsAre("global/BROKEN is unreadable with the backup's key and was skipped"));
  const json::Value result = json::Parse(dir.Read("host.json")).value();
  // The version is the backup's 2, not the host's 1.
  EXPECT_EQ(result["version"].Int(), 2);
  const json::Value& secrets = result["secrets"];
  EXPECT_FALSE(secrets.Has("global/OLD"));
  EXPECT_EQ(secrets["global/GITEA_TOKEN"]["created_by"].String(), "me");
  EXPECT_EQ(secrets["global/GITEA_TOKEN"]["key_version"].Int(), 3);
  EXPECT_EQ(
      host_keys.Open("global/GITEA_TOKEN", secrets["global/GITEA_TOKEN"]["value_enc"].String(), 3).value(),
      "g");
  EXPECT_EQ(
      host_keys.Open("global/DATABASE_URL", secrets["global/DATABASE_URL"]["value_enc"].String(), 3).value(),
      "pg://b");

  dir.Write("bad.json", "{not json");
  EXPECT_THAT(MergeVaultFile(Context::Background(), dir.Path("bad.json"), host, backup_keys, host_keys)
                  .error()
                  .Message(),
              HasSubstr("is not a readable secrets bundle: "));
}

TEST(BackupCopyUnixTest, CopiesFilesAndReplacesOnlyLibrariesThatAreNoCheckouts) {
  test::TempDir dir;
  dir.Write("from/logs/worker.log.1", "mine");
  dir.Write("from/logs/desktop.pid", "1");
  dir.Write("from/logs/sub/worker.log", "kept");
  dir.Write("from/logs/run.sh", "#!/bin/sh\n", 0700);
  dir.Write("to/logs/other.log", "stays");
  // Of four files the filter drops worker.log.1 and desktop.pid; sub/worker.log and run.sh make
  // the count of 2.
  EXPECT_EQ(CopyTree(dir.Path("from/logs"), dir.Path("to/logs"), IsHostProcessFile).value(), 2);
  EXPECT_EQ(dir.Read("to/logs/sub/worker.log"), "kept");
  EXPECT_EQ(dir.Read("to/logs/other.log"), "stays");
  EXPECT_FALSE(dir.Exists("to/logs/worker.log.1"));
  EXPECT_FALSE(dir.Exists("to/logs/desktop.pid"));

  dir.Write("from/libs/plain/SKILL.md", "new");
  dir.Write("from/libs/checkout/SKILL.md", "new");
  dir.Write("from/libs/loose.md", "ignored");
  dir.Write("to/libs/plain/stale.md", "old");
  dir.Write("to/libs/checkout/.git/HEAD", "ref");
  dir.Write("to/libs/checkout/SKILL.md", "local");
  // Only "plain" counts: the target's "checkout" has a .git, and loose.md is a file, not a library
  // folder.
  EXPECT_EQ(ReplaceLibraries(dir.Path("from/libs"), dir.Path("to/libs")).value(), 1);
  EXPECT_EQ(dir.Read("to/libs/plain/SKILL.md"), "new");
  // The stale file is gone because a library is replaced as a whole, while CopyTree above left
  // other.log in place.
  EXPECT_FALSE(dir.Exists("to/libs/plain/stale.md"));
  EXPECT_EQ(dir.Read("to/libs/checkout/SKILL.md"), "local");
  EXPECT_FALSE(dir.Exists("to/libs/loose.md"));
}

}  // namespace
}  // namespace qv::backup
