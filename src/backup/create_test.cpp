#include "backup/create.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/folders.h"
#include "backup/members.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace qv::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> Names(const std::vector<Member>& members) {
  std::vector<std::string> names;
  for (const Member& member : members) names.push_back(member.Name);
  return names;
}

TEST(BackupMembersUnixTest, FiltersAndLeavesOutWhatCannotComeBack) {
  test::TempDir dir;
  for (const char* name :
       {"logs/worker.log", "logs/worker.log.1", "logs/web.log", "logs/x.pid", "logs/run.lock",
        "logs/sub/worker.log", "logs/.git/HEAD", "logs/a/node_modules/x.js"}) {
    dir.Write(name, "x");
  }
  EXPECT_THAT(Names(WalkMembers(dir.Path("logs"), "results/logs/", IsHostProcessFile).Members),
              ElementsAre("results/logs/sub/worker.log"));

  dir.Write("skills/presets/p.md", "x");
  dir.Write("skills/a/presets/p.md", "x");
  EXPECT_THAT(
      Names(WalkMembers(dir.Path("skills"), "skills/", [](std::string_view r) { return r == "presets"; })
                .Members),
      ElementsAre("skills/a/presets/p.md"));

  dir.Write("libs/checkout/.git/HEAD", "x");
  dir.Write("libs/checkout/s.md", "x");
  dir.Write("libs/plain/s.md", "x");
  dir.Write("libs/loose.md", "x");
  EXPECT_THAT(Names(LibraryMembers(dir.Path("libs")).Members), ElementsAre("skill-libraries/plain/s.md"));

  dir.Write("odd/a:b.txt", "x");
  dir.Write("odd/c\\d.txt", "x");
  dir.Write("odd/fine.txt", "x");
  const Walked odd = WalkMembers(dir.Path("odd"), "results/artifacts/");
  EXPECT_THAT(Names(odd.Members), ElementsAre("results/artifacts/fine.txt"));
  EXPECT_THAT(odd.Unrestorable, ElementsAre(dir.Path("odd/a:b.txt"), dir.Path("odd/c\\d.txt")));
}

TEST(BackupFoldersTest, SafeNames) {
  EXPECT_EQ(SafeName("Build Box #2"), "build-box--2");
  EXPECT_EQ(SafeName("#!?"), "host");
  EXPECT_EQ(SafeName(std::string(50, 'a')), std::string(40, 'a'));
  EXPECT_EQ(SafeName("Café"), "caf");
}

class BackupCreateUnixTest : public ::testing::Test {
 protected:
  test::Database db_;
  test::ScopedConfig config_{{{"DATABASE_URL", db_.URL()}, {"INSTANCE_NAME", "Box A"}}};
};

TEST_F(BackupCreateUnixTest, RefusesAShortPassphraseBeforeTouchingTheDatabase) {
  config_.Set("DATABASE_URL", "postgres://nobody@127.0.0.1:1/none");
  EXPECT_EQ(Create(Context::Background(), {.Passphrase = "1234567"}).error().Message(),
            "a backup passphrase of at least 8 characters is required — the archive carries the vault key");
  EXPECT_EQ(Create(Context::Background(), {}).error().Message(),
            "a backup passphrase of at least 8 characters is required — the archive carries the vault key");
  EXPECT_THAT(Create(Context::Background(), {.Passphrase = "12345678"}).error().Message(),
              HasSubstr("database unreachable: "));
}

TEST_F(BackupCreateUnixTest, WritesADatabaseOnlyArchiveWithoutKey) {
  db_.Exec("INSERT INTO settings (key, value) VALUES ('backup_keep', '3')");
  const CreateResult result = Create(Context::Background(), {.WithoutKey = true}).value();
  EXPECT_THAT(result.Name, ::testing::MatchesRegex(R"(quorvantelisk-backup-box-a-[0-9]{8}-[0-9]{6}\.zip)"));
  EXPECT_EQ(os::Stat(result.Path)->Size, result.Size);
  // The .env file is all there is of the secrets.
  EXPECT_EQ(result.Manifest.Parts, (std::vector<std::string>{"database", "secrets"}));
  EXPECT_FALSE(result.Manifest.PassphraseProtected);
  EXPECT_FALSE(result.Manifest.IncludesKey);
  EXPECT_GE(result.Manifest.Postgres.Major, 16);
  EXPECT_EQ(result.Manifest.Schema.File, "001_initial.sql");
  EXPECT_EQ(result.Manifest.Schema.Sha256.size(), 64u);
  EXPECT_THAT(result.Warnings, IsEmpty());

  const Archive archive = Open(result.Path).value();
  ASSERT_TRUE(archive.VerifyIntegrity());
  ASSERT_TRUE(archive.Extract(Context::Background(), "", config_.Root().Path("out")));
  EXPECT_THAT(config_.Root().Read("out/database/settings.json"), HasSubstr("backup_keep"));
  // Nothing but the archive is left in the folder.
  EXPECT_THAT(os::ReadDir(Dir()).value().size(), 1u);
}

TEST_F(BackupCreateUnixTest, AnArchiveIsNeverReplaced) {
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i)
    names.push_back(Create(Context::Background(), {.WithoutKey = true}).value().Name);
  const std::string given = config_.Root().Path("mine.zip");
  for (int i = 0; i < 3; ++i) {
    names.push_back(Create(Context::Background(), {.WithoutKey = true, .OutPath = given}).value().Name);
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_THAT(std::vector(names.begin() + 2, names.end()),
              ElementsAre("mine.zip", "mine_2.zip", "mine_3.zip"));
  EXPECT_EQ(os::ReadDir(Dir()).value().size(), 2u);
  for (const std::string_view name : {"mine.zip", "mine_2.zip", "mine_3.zip"}) {
    EXPECT_TRUE(Open(config_.Root().Path(name)).value().VerifyIntegrity()) << name;
  }
}

TEST_F(BackupCreateUnixTest, CarriesSecretsSkillsAndResultsAndWarnsOfWhatItLeftOut) {
  config_.Set("VAULT_ENCRYPTION_KEY", "host-a-key");
  config_.Set("VAULT_ENCRYPTION_KEY_OLD", " old-1 , ,old-2");
  config_.Set("LOG_DIR", config_.Root().Mkdir("logs"));
  config_.Root().Write("logs/task-1.log", "log");
  config_.Root().Write("logs/worker.log", "mine");
  config_.Root().Write("skills/s/SKILL.md", "skill");
  const CreateResult result =
      Create(
          Context::Background(),
          {.Passphrase = "long enough", .IncludeResults = true, .IncludeSkills = true, .WithoutMemory = true})
          .value();
  EXPECT_EQ(result.Manifest.Parts, (std::vector<std::string>{"database", "secrets", "skills", "results"}));
  EXPECT_TRUE(result.Manifest.IncludesKey);
  EXPECT_TRUE(result.Manifest.MemoryExcluded);
  ASSERT_TRUE(Open(result.Path)->Extract(Context::Background(), "long enough", config_.Root().Path("out")));
  EXPECT_EQ(config_.Root().Read("out/vault/keys.json"),
            R"({"current":"host-a-key","version":1,"old":["old-1","old-2"]})");
  EXPECT_EQ(config_.Root().Read("out/results/logs/task-1.log"), "log");
  EXPECT_FALSE(config_.Root().Exists("out/results/logs/worker.log"));
  EXPECT_EQ(config_.Root().Read("out/skills/s/SKILL.md"), "skill");
  EXPECT_THAT(config_.Root().Read("out/env/dot-env"), HasSubstr("VAULT_ENCRYPTION_KEY=host-a-key"));
}

TEST_F(BackupCreateUnixTest, NamesTablesTheRoleCannotRead) {
  db_.Exec("CREATE ROLE backup_reader LOGIN PASSWORD 'pw'");
  db_.Exec(fmt::format("GRANT CONNECT ON DATABASE {} TO backup_reader", db_.Name()));
  db_.Exec("GRANT USAGE ON SCHEMA public TO backup_reader");
  db_.Exec("CREATE TABLE zz_one (x int)");
  db_.Exec("CREATE TABLE zz_two (x int)");
  // Grant everything but the two.
  db_.Exec("GRANT SELECT ON ALL TABLES IN SCHEMA public TO backup_reader");
  db_.Exec("GRANT SELECT ON ALL SEQUENCES IN SCHEMA public TO backup_reader");
  db_.Exec("REVOKE SELECT ON zz_one, zz_two FROM backup_reader");
  std::string url = db_.URL();
  const size_t at = url.find('@');
  url = "postgres://backup_reader:pw" + url.substr(at);
  config_.Set("DATABASE_URL", url);
  const Result<CreateResult> result = Create(Context::Background(), {.WithoutKey = true});
  db_.Exec("DROP OWNED BY backup_reader");
  db_.Exec("DROP ROLE backup_reader");
  EXPECT_THAT(result.error().Message(),
              HasSubstr(R"(the database role "backup_reader" cannot read 2 table(s) owned by )"));
  EXPECT_THAT(result.error().Message(),
              HasSubstr(R"(zz_one, zz_two. Connected as a PostgreSQL superuser, run: )"
                        R"(ALTER TABLE public."zz_one" OWNER TO "backup_reader"; )"
                        R"(ALTER TABLE public."zz_two" OWNER TO "backup_reader";)"));
}

}  // namespace
}  // namespace qv::backup
