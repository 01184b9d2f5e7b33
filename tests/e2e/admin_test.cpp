#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/envfile/envfile.h"
#include "platform/proc/env.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/scripted_agent.h"
#include "support/source_path.h"
#include "support/temp_dir.h"
#include "support/worker.h"

namespace qv::test {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Ran {
  int Code = 0;
  std::string Out;
  std::string Err;
};

// quorvantelisk-admin with a state root, a home and a .env file of its own.
class Admin {
 public:
  Admin() { Configure({}); }

  // Replaces the .env file's keys. An empty value leaves the key blank.
  void Configure(const config::Values& settings) const { Must(envfile::Write(root_.Path(".env"), settings)); }

  Ran Run(std::vector<std::string> args, std::string input = {}, const proc::Env& extra = {}) const {
    return RunProgram(ProgramPath("quorvantelisk-admin"), std::move(args), std::move(input), extra);
  }

  // The same with another copy of the program.
  Ran RunProgram(const std::string& program, std::vector<std::string> args, std::string input = {},
                 const proc::Env& extra = {}) const {
    proc::Env env = proc::Env::Current();
    env.Set(os::kWindows ? "USERPROFILE" : "HOME", home_.Path());
    env.Set("QUORVANTELISK_ROOT", root_.Path());
    env.Unset("QUORVANTELISK_ENV_FILE");
    env.SetAll(extra);
    args.insert(args.begin(), program);
    const proc::Output output =
        Must(proc::Run(Context::Background().WithTimeout(300s), args,
                       {.WorkDir = root_.Path(), .Env = env, .Stdin = std::move(input)}));
    return {.Code = output.ExitCode, .Out = output.Stdout, .Err = output.Stderr};
  }

  const TempDir& Root() const { return root_; }
  const TempDir& Home() const { return home_; }

 private:
  TempDir root_;
  TempDir home_;
};

std::string ClosedPortURL() {
  return fmt::format("postgres://nobody:x@127.0.0.1:{}/none?sslmode=disable", FreePort());
}

TEST(AdminDispatchTest, UsageFaultsExitWithTwo) {
  const Admin admin;
  const Ran bare = admin.Run({});
  EXPECT_EQ(bare.Code, 2);
  EXPECT_EQ(bare.Err,
            "usage: quorvantelisk-admin <migrate|doctor|vault|pi|db|setup-link|backup|restore|artifacts>\n");

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"vault"},
                                             {"db"},
                                             {"pi"},
                                             {"pi", "frobnicate"},
                                             {"backup"},
                                             {"restore"},
                                             {"artifacts"},
                                             {"artifacts", "import"}}) {
    const Ran ran = admin.Run(args);
    EXPECT_EQ(ran.Code, 2) << args.back();
    EXPECT_THAT(ran.Err, StartsWith("usage: quorvantelisk-admin ")) << args.back();
    EXPECT_EQ(ran.Out, "") << args.back();
  }
  const Ran unknown = admin.Run({"vault", "frob"});
  EXPECT_EQ(unknown.Code, 2);
  EXPECT_THAT(unknown.Err,
              StartsWith("unknown vault command \"frob\"\n\nusage: quorvantelisk-admin vault <command>\n"));
  EXPECT_THAT(unknown.Err,
              HasSubstr("\n  get <ref> --reveal           print the plaintext (host-only, by design)\n"
                        "  delete <ref> [--file-only]   remove a secret from every backend; refused when\n"));
  EXPECT_THAT(admin.Run({"db", "frob"}).Err, StartsWith("unknown db command \"frob\"\n\n"));
  EXPECT_THAT(admin.Run({"backup", "frob"}).Err, StartsWith("unknown backup command \"frob\"\n\n"));

  admin.Configure({{"WORKER_PORT", "eighty"}});
  const Ran bad = admin.Run({"vault", "status"});
  EXPECT_EQ(bad.Code, 1);
  EXPECT_THAT(bad.Err, StartsWith("error: "));
}

TEST(AdminMigrateTest, ExitCodesTellTheSchemaStep) {
  const Admin admin;
  const Ran none = admin.Run({"migrate"});
  EXPECT_EQ(none.Code, 3);
  EXPECT_EQ(none.Err,
            "skipped: no database is configured (DATABASE_URL is not set) — schema not applied; the worker "
            "applies it when it starts against a reachable database\n");
  EXPECT_EQ(none.Out, "");
  const Ran doctor = admin.Run({"doctor"});
  EXPECT_EQ(doctor.Code, 1);
  EXPECT_EQ(
      doctor.Err,
      fmt::format("error: DATABASE_URL is not set in the environment or in {}: set QUORVANTELISK_ROOT to "
                  "the state folder of the worker (`state` in a checkout that `scripts/start` runs), or "
                  "set DATABASE_URL\n",
                  admin.Root().Path(".env")));

  const Database db(Database::kEmpty);
  admin.Configure({{"DATABASE_URL", db.URL()}});
  const Ran pending = admin.Run({"doctor", "--json"});
  EXPECT_EQ(pending.Code, 0) << pending.Err;
  EXPECT_THAT(pending.Out, MatchesPattern("db: ok\nmigrations: [0-9]+ pending: \\[001_initial.sql .*\\]\n"));

  const Ran applied = admin.Run({"migrate"});
  EXPECT_EQ(applied.Code, 0) << applied.Err;
  EXPECT_EQ(applied.Out, "migrations up to date\n");
  EXPECT_EQ(admin.Run({"doctor"}).Out, "db: ok\nmigrations: none pending\n");

  db.Exec("UPDATE schema_migrations SET sha256 = NULL WHERE filename = '001_initial.sql'");
  EXPECT_EQ(admin.Run({"doctor"}).Out, "db: ok\nmigrations: 1 pending: [001_initial.sql]\n");
  EXPECT_EQ(admin.Run({"migrate"}).Code, 0);

  db.Exec("INSERT INTO schema_migrations (filename, sha256) VALUES ('999_later.sql', 'abc')");
  const Ran ahead = admin.Run({"migrate"});
  EXPECT_EQ(ahead.Code, 4);
  EXPECT_EQ(
      ahead.Err,
      "schema ahead: the database was migrated by a newer build (999_later.sql) — update this program\n");
}

TEST(AdminMigrateTest, AFailedApplyExitsWithOne) {
  const Admin admin;
  const Database db(Database::kEmpty);
  db.Exec("CREATE TABLE run_metrics (unrelated int)");
  admin.Configure({{"DATABASE_URL", db.URL()}});
  const Ran failed = admin.Run({"migrate"});
  EXPECT_EQ(failed.Code, 1);
  EXPECT_THAT(failed.Err, HasSubstr("error: "));
  EXPECT_EQ(failed.Out, "");
}

TEST(AdminMigrateTest, ADatabaseURLKeptInTheVaultsFileTierCounts) {
  const Admin admin;
  const Database db(Database::kEmpty);
  const std::string key = Trim(admin.Run({"vault", "keygen"}).Out);
  admin.Configure({{"VAULT_ENCRYPTION_KEY", key}});
  const Ran stored =
      admin.Run({"vault", "set", "global/DATABASE_URL", "--stdin", "--backend=file"}, db.URL() + "\n");
  ASSERT_EQ(stored.Code, 0) << stored.Err;
  const Ran applied = admin.Run({"migrate"});
  EXPECT_EQ(applied.Code, 0) << applied.Err;
  EXPECT_EQ(applied.Out, "migrations up to date\n");
}

TEST(AdminVaultTest, TheDesktopShellsCommandsPrintExactly) {
  const Admin admin;
  const Ran key = admin.Run({"vault", "keygen"});
  ASSERT_EQ(key.Code, 0);
  ASSERT_THAT(key.Out, MatchesPattern("[0-9a-f]{64}\n"));
  EXPECT_THAT(key.Err, HasSubstr("Store this as VAULT_ENCRYPTION_KEY"));

  const std::vector<std::string> set{"vault", "set", "global/INTERNAL_API_TOKEN", "--stdin",
                                     "--backend=file"};
  const Ran keyless = admin.Run(set, "token-1\n");
  EXPECT_EQ(keyless.Code, 1);
  EXPECT_THAT(
      keyless.Err,
      HasSubstr("error: vault: no encryption key configured (set VAULT_ENCRYPTION_KEY or VAULT_KEY_FILE)\n"));

  admin.Configure({{"VAULT_ENCRYPTION_KEY", std::string(Trim(key.Out))}});
  for (const bool with_database : {false, true}) {
    std::optional<Database> db;
    if (with_database) {
      db.emplace();
      admin.Configure({{"DATABASE_URL", db->URL()}});
    }
    const std::string token = with_database ? "token-with-db" : "token-without-db";
    const Ran stored = admin.Run(set, token + "\r\n\r\n");
    EXPECT_EQ(stored.Code, 0) << stored.Err;
    EXPECT_EQ(stored.Out,
              fmt::format("stored global/INTERNAL_API_TOKEN (backend file, fingerprint {}, key v1)\n",
                          crypto::Sha256Hex(token).substr(0, 16)));
    EXPECT_EQ(stored.Err.contains("writing the file backend only"), !with_database) << stored.Err;
    // Every command loads the vault's secrets; that is no news for the terminal.
    EXPECT_THAT(stored.Err, Not(HasSubstr("secret layer loaded")));

    const Ran read = admin.Run({"vault", "get", "global/INTERNAL_API_TOKEN", "--reveal"});
    EXPECT_EQ(read.Code, 0) << read.Err;
    EXPECT_EQ(read.Out, token + "\n");
    EXPECT_THAT(read.Err, HasSubstr("global/INTERNAL_API_TOKEN (key v1)\n"));
    EXPECT_THAT(read.Err, Not(HasSubstr("secret layer loaded")));

    const Ran missing = admin.Run({"vault", "get", "global/DATABASE_URL", "--reveal"});
    EXPECT_EQ(missing.Code, 1) << missing.Err;
    EXPECT_EQ(missing.Out, "");
    EXPECT_THAT(missing.Err, HasSubstr("error: no such secret: global/DATABASE_URL\n"));
  }
}

TEST(AdminVaultTest, FromKeygenToWipeWithItsGuards) {
  const Admin admin;
  const Database db;
  const std::string key(Trim(admin.Run({"vault", "keygen"}).Out));
  admin.Configure({{"VAULT_ENCRYPTION_KEY", key}, {"DATABASE_URL", db.URL()}});
  const std::string next_key(Trim(admin.Run({"vault", "keygen"}).Out));

  const Ran on_line = admin.Run({"vault", "set", "global/X", "value"}, "ignored\n");
  EXPECT_EQ(on_line.Code, 1);
  EXPECT_THAT(on_line.Err, HasSubstr("pass the value on stdin, not on the command line"));
  EXPECT_EQ(admin.Run({"vault", "set", "global/X", "--stdin"}, "   \n").Code, 1);
  const Ran unasked = admin.Run({"vault", "set", "global/X"});
  EXPECT_EQ(unasked.Code, 1);
  EXPECT_THAT(unasked.Err, HasSubstr("error: standard input gave no value: type it in a terminal, or give it "
                                     "on standard input with --stdin\n"));
  EXPECT_THAT(admin.Run({"vault", "get", "global/X"}).Err,
              HasSubstr("refusing to print a secret without --reveal"));

  ASSERT_EQ(admin.Run({"vault", "set", "global/GIT_A", "--stdin"}, "it'd").Code, 0);
  ASSERT_EQ(admin.Run({"vault", "set", "global/FILE_B", "--stdin", "--backend=file"}, "b").Code, 0);
  const Ran listed = admin.Run({"vault", "list", "global"});
  EXPECT_EQ(listed.Out, admin.Run({"vault", "list", "global/"}).Out);
  EXPECT_THAT(listed.Out, HasSubstr("global/GIT_A"));
  EXPECT_THAT(listed.Out, HasSubstr("\n2 secret(s). Values are not shown"));
  EXPECT_THAT(admin.Run({"vault", "list", "global/GIT"}).Out, HasSubstr("\n1 secret(s)."));

  const Ran exported = admin.Run({"vault", "export", "--reveal"});
  const json::Value rows = Must(json::Parse(exported.Out));
  ASSERT_EQ(rows.Items().size(), 2u);
  EXPECT_THAT(exported.Err, HasSubstr("This output contains plaintext secrets."));

  admin.Configure({{"VAULT_ENCRYPTION_KEY", next_key},
                   {"VAULT_KEY_VERSION", "2"},
                   {"VAULT_ENCRYPTION_KEY_OLD", "1:" + key}});
  const Ran rewrapped = admin.Run({"vault", "rewrap"});
  EXPECT_EQ(rewrapped.Code, 0) << rewrapped.Err;
  EXPECT_EQ(rewrapped.Out, "rewrapped 2 to key v2, 0 already current, 0 failed\n");

  // Without the database the database tier's copy would survive a delete.
  admin.Configure({{"DATABASE_URL", ""}});
  const Ran refused = admin.Run({"vault", "delete", "global/FILE_B"});
  EXPECT_EQ(refused.Code, 1);
  EXPECT_THAT(refused.Err,
              HasSubstr("error: DATABASE_URL is not set for this shell, so a copy in the database"));
  const Ran file_only = admin.Run({"vault", "delete", "global/FILE_B", "--file-only"});
  EXPECT_EQ(file_only.Code, 0) << file_only.Err;
  EXPECT_EQ(file_only.Out, "deleted global/FILE_B\n");

  // A tier that is down is a failure, not an empty store.
  admin.Configure({{"DATABASE_URL", ClosedPortURL()}});
  const Ran down = admin.Run({"vault", "rewrap"});
  EXPECT_EQ(down.Code, 1);
  EXPECT_THAT(down.Err, HasSubstr("error: "));
  EXPECT_EQ(down.Out, "");
  EXPECT_EQ(admin.Run({"vault", "export"}).Code, 1);

  admin.Configure({{"DATABASE_URL", db.URL()},
                   {"VAULT_ENCRYPTION_KEY", ""},
                   {"VAULT_ENCRYPTION_KEY_OLD", ""},
                   {"VAULT_KEY_VERSION", ""}});
  EXPECT_THAT(admin.Run({"vault", "wipe", "--confirm=yes"}).Err,
              HasSubstr("refusing: pass --confirm=\"DELETE ALL SECRETS\""));
  const Ran status = admin.Run({"vault", "status"});
  EXPECT_THAT(status.Err, HasSubstr("Secrets are stored but their key is missing."));
  const Ran wiped = admin.Run({"vault", "wipe", "--confirm=DELETE ALL SECRETS"});
  EXPECT_EQ(wiped.Code, 0) << wiped.Err;
  EXPECT_EQ(wiped.Out, "deleted 1 secret(s)\n");
  EXPECT_EQ(db.Get<int64_t>("SELECT count(*) FROM vault_secrets"), 0);
}

TEST(AdminVaultTest, ASecretThatTheEnvFileAlsoSetsIsStoredWithoutAWordOfRefusals) {
  const Admin admin;
  const Database db;
  const std::string key(Trim(admin.Run({"vault", "keygen"}).Out));
  admin.Configure({{"VAULT_ENCRYPTION_KEY", key},
                   {"DATABASE_URL", db.URL()},
                   {"ANTHROPIC_API_KEY", "sk-ant-in-the-file"},
                   {"TELEGRAM_BOT_TOKEN", "123:in-the-file"}});
  // Nothing was refused, so the .env's lines have nothing to say about cool-downs.
  for (const std::string_view ref : {"global/ANTHROPIC_API_KEY", "global/TELEGRAM_BOT_TOKEN"}) {
    SCOPED_TRACE(ref);
    const Ran stored = admin.Run({"vault", "set", std::string(ref), "--stdin"}, "stored-value\n");
    ASSERT_EQ(stored.Code, 0) << stored.Err;
    EXPECT_THAT(stored.Out, StartsWith(fmt::format("stored {} (backend ", ref)));
    EXPECT_EQ(std::ranges::count(stored.Out, '\n'), 1) << stored.Out;
    EXPECT_EQ(stored.Err, "");
  }
}

TEST(AdminVaultTest, UnderAWrongKeyNothingIsWrittenThatCannotBeRead) {
  const Admin admin;
  const Database db;
  const std::string right(Trim(admin.Run({"vault", "keygen"}).Out));
  admin.Configure({{"VAULT_ENCRYPTION_KEY", right}, {"DATABASE_URL", db.URL()}});
  ASSERT_EQ(admin.Run({"vault", "set", "global/KEPT", "--stdin", "--backend=file"}, "kept").Code, 0);
  ASSERT_EQ(admin.Run({"vault", "set", "global/IN_DB", "--stdin"}, "in db").Code, 0);
  const std::string listed = admin.Run({"vault", "list"}).Out;

  // The same version, but another key: nothing it seals could be read beside what is stored.
  admin.Configure({{"VAULT_ENCRYPTION_KEY", std::string(Trim(admin.Run({"vault", "keygen"}).Out))},
                   {"GITEA_TOKEN", "gitea-secret"}});
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"vault", "set", "global/NEW", "--stdin"},
                                             {"vault", "set", "global/KEPT", "--stdin", "--backend=file"},
                                             {"vault", "import-env"},
                                             {"vault", "secure"},
                                             {"vault", "export", "--reveal"},
                                             {"vault", "export-env"}}) {
    const Ran refused = admin.Run(command, "value");
    EXPECT_EQ(refused.Code, 1) << Join(command, " ") << "\n" << refused.Out << refused.Err;
    EXPECT_THAT(refused.Err,
                HasSubstr("error: vault: the loaded key opens none of the stored secrets (2 stored)"))
        << Join(command, " ");
    EXPECT_EQ(refused.Out, "") << Join(command, " ");
  }
  const Ran rewrapped = admin.Run({"vault", "rewrap"});
  EXPECT_EQ(rewrapped.Code, 1);
  EXPECT_EQ(rewrapped.Out, "rewrapped 0 to key v1, 0 already current, 2 failed\n");
  EXPECT_THAT(rewrapped.Err, HasSubstr("cannot rewrap global/KEPT: the loaded keys do not open it\n"));
  EXPECT_EQ(admin.Run({"vault", "list"}).Out, listed);
  EXPECT_EQ(Must(envfile::Parse(admin.Root().Path(".env"))).at("GITEA_TOKEN"), "gitea-secret");

  // The right key, retired, opens them again, and what is then written is readable.
  admin.Configure({{"VAULT_ENCRYPTION_KEY_OLD", right}});
  const Ran stored = admin.Run({"vault", "set", "global/NEW", "--stdin"}, "new");
  EXPECT_EQ(stored.Code, 0) << stored.Err;
  EXPECT_EQ(admin.Run({"vault", "get", "global/KEPT", "--reveal"}).Out, "kept\n");
}

// A backup needs PostgreSQL's client tools, which the Windows test runs do not have.
TEST(AdminVaultUnixTest, UnderAWrongKeyNoBackupIsMade) {
  const Admin admin;
  const Database db;
  admin.Configure({{"VAULT_ENCRYPTION_KEY", std::string(Trim(admin.Run({"vault", "keygen"}).Out))},
                   {"DATABASE_URL", db.URL()}});
  ASSERT_EQ(admin.Run({"vault", "set", "global/KEPT", "--stdin", "--backend=file"}, "kept").Code, 0);
  admin.Configure({{"VAULT_ENCRYPTION_KEY", std::string(Trim(admin.Run({"vault", "keygen"}).Out))}});
  const Ran refused = admin.Run({"backup", "create", "--out=" + admin.Root().Path("wrong-key.zip")}, {},
                                proc::Env{{"QUORVANTELISK_BACKUP_PASSPHRASE", "a passphrase long enough"}});
  EXPECT_EQ(refused.Code, 1) << refused.Out << refused.Err;
  EXPECT_THAT(refused.Err,
              HasSubstr("error: vault: the loaded key opens none of the stored secrets (1 stored)"));
  EXPECT_EQ(refused.Out, "");
  EXPECT_FALSE(os::Exists(admin.Root().Path("wrong-key.zip")));
}

TEST(AdminVaultTest, ExportEnvQuotesForEachShell) {
  const Admin admin;
  EXPECT_EQ(admin.Run({"vault", "export-env"}).Out, "");
  admin.Configure({{"VAULT_ENCRYPTION_KEY", std::string(Trim(admin.Run({"vault", "keygen"}).Out))}});
  ASSERT_EQ(admin.Run({"vault", "set", "global/GITEA_TOKEN", "--stdin", "--backend=file"}, "it'd").Code, 0);
  ASSERT_EQ(admin.Run({"vault", "set", "global/OPENAI_API_KEY", "--stdin", "--backend=file"}, "o").Code, 0);
  EXPECT_EQ(admin.Run({"vault", "export-env"}, {}, proc::Env({{"OPENAI_API_KEY", ""}})).Out,
            "export GITEA_TOKEN='it'\\''d'\n");
  EXPECT_EQ(
      admin.Run({"vault", "export-env", "--format=ps1", "--all"}, {}, proc::Env({{"OPENAI_API_KEY", ""}}))
          .Out,
      "$env:GITEA_TOKEN = 'it''d'\n$env:OPENAI_API_KEY = 'o'\n");
  EXPECT_EQ(admin.Run({"vault", "export-env", "--format=zsh"}).Code, 1);
}

TEST(AdminVaultTest, SecureMovesThePlaintextSecretsIntoTheFileTier) {
  const Admin admin;
  admin.Configure({{"GITEA_TOKEN", "gitea-secret"}, {"INTERNAL_API_TOKEN", "internal-secret"}});
  const Ran dry = admin.Run({"vault", "secure", "--dry-run"});
  EXPECT_THAT(dry.Out, HasSubstr("would move 2 secret(s) from "));
  EXPECT_THAT(dry.Out, HasSubstr("and would first create the encryption key "));
  const Ran secured = admin.Run({"vault", "secure"});
  ASSERT_EQ(secured.Code, 0) << secured.Err;
  EXPECT_THAT(secured.Out, HasSubstr("created the encryption key "));
  EXPECT_THAT(secured.Out, HasSubstr("imported 2, already stored 0 (scope global)\n  + GITEA_TOKEN\n"));
  const envfile::Values env = Must(envfile::Parse(admin.Root().Path(".env")));
  EXPECT_EQ(env.at("GITEA_TOKEN"), "");
  EXPECT_FALSE(env.at("VAULT_KEY_FILE").empty());
  EXPECT_EQ(admin.Run({"vault", "get", "global/GITEA_TOKEN", "--reveal"}).Out, "gitea-secret\n");
}

TEST(AdminDBTest, CheckAndProvisionAgainstARealServer) {
  const Admin admin;
  const Ran no_url = admin.Run({"db", "check"});
  EXPECT_EQ(no_url.Code, 1);
  EXPECT_EQ(no_url.Err, "error: no database URL — pass one on stdin with --stdin, or set DATABASE_URL\n");

  const Database db;
  const Ran checked = admin.Run({"db", "check", "--stdin"}, "  " + db.URL() + "\n");
  EXPECT_EQ(checked.Code, 0) << checked.Err;
  EXPECT_THAT(checked.Out, MatchesPattern("PostgreSQL [0-9.]+.*, pgvector enabled\n"));

  const std::string admin_url = os::Getenv("QUORVANTELISK_TEST_DATABASE_URL");
  const Ran first = admin.Run({"db", "provision", "--stdin", "--local"}, admin_url);
  ASSERT_EQ(first.Code, 0) << first.Err;
  EXPECT_THAT(first.Err, MatchesPattern("PostgreSQL .*: role created, database created, pgvector enabled\n"));
  EXPECT_THAT(first.Out, StartsWith("postgres"));
  const Ran checked_new = admin.Run({"db", "check", "--stdin"}, first.Out);
  EXPECT_EQ(checked_new.Code, 0) << checked_new.Err;
  // The configured URL in the older form, which the worker accepts too.
  admin.Configure({{"DATABASE_URL", ReplaceFirst(db.URL(), "postgres://", "postgresql+asyncpg://")}});
  const Ran older_form = admin.Run({"db", "check"});
  EXPECT_EQ(older_form.Code, 0) << older_form.Err;
  admin.Configure({{"DATABASE_URL", ""}});
  EXPECT_EQ(admin.Run({"db", "provision"}).Err, "error: usage: db provision --stdin | --local\n");
  EXPECT_EQ(admin.Run({"db", "provision", "--stdin"}, "\n").Err, "error: no administrator URL on stdin\n");
  {
    // pgvector is on the server but not in this database: its owner may enable it, another login may not.
    const Database bare(Database::kEmpty);
    const Ran owner = admin.Run({"db", "check", "--stdin"}, bare.URL());
    EXPECT_EQ(owner.Code, 0) << owner.Err;
    EXPECT_THAT(owner.Out, EndsWith(", pgvector available (the schema enables it)\n"));
    const std::string role = "qv_plain_" + crypto::RandomHex(6);
    const std::string password = crypto::RandomHex(16);
    bare.Exec(fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", role, password));
    const size_t at = bare.URL().find('@');
    const std::string plain =
        fmt::format("postgres://{}:{}{}", role, password, std::string_view(bare.URL()).substr(at));
    const Ran other = admin.Run({"db", "check", "--stdin"}, plain);
    bare.Exec(fmt::format("DROP ROLE {}", role));
    EXPECT_EQ(other.Code, 6) << other.Err;
    EXPECT_THAT(other.Out, MatchesPattern("PostgreSQL [0-9.]+.*, pgvector available, but this login cannot "
                                          "enable it — run CREATE EXTENSION vector as a superuser\n"));
  }
  const Ran unreachable = admin.Run({"db", "check", "--stdin"}, ClosedPortURL());
  EXPECT_EQ(unreachable.Code, 1);
  const Ran no_local =
      admin.Run({"db", "provision", "--local"}, {}, proc::Env({{"PGPORT", std::to_string(FreePort())}}));
  EXPECT_EQ(no_local.Code, 5);
  // Under Wine the PostgreSQL client library adds a line of its own.
  EXPECT_THAT(no_local.Err, StartsWith("no local PostgreSQL administrator login works for this OS user\n"));
}

TEST(AdminDoctorTest, TheFullReportPutsTheHostFirst) {
  const Admin admin;
  // Ports of the test's own, since another program on this machine may hold the usual ones.
  admin.Configure({{"WORKER_PORT", std::to_string(FreePort())}, {"WEB_PORT", std::to_string(FreePort())}});
  const Ran text = admin.Run({"doctor", "--full"});
  EXPECT_EQ(text.Code, 1) << text.Err;  // Nothing answers on the ports.
  EXPECT_THAT(text.Out, StartsWith(fmt::format("\nThis installation\n  [warn] Platform: {}-", os::kName)));
  EXPECT_THAT(text.Out, HasSubstr("  [FAIL] Port "));
  // The admin program of a build folder runs from a checkout, which has no launcher.
  EXPECT_THAT(text.Out, HasSubstr(fmt::format("         → `scripts/start` starts it; its log is {}\n",
                                              path::Join(admin.Root().Path(), "logs", "worker.log"))));
  EXPECT_THAT(text.Out,
              HasSubstr(os::kWindows ? "Service: scheduled task Quorvantelisk is not registered"
                                     : "Service: no systemd user unit quorvantelisk.service — it is "
                                       "optional"));
  EXPECT_THAT(text.Out, MatchesPattern("(.|\n)*\n[0-9]+ ok, [0-9]+ warn, [0-9]+ missing — NOT ready\n"));

  const Ran as_json = admin.Run({"doctor", "--json", "--full"});
  const json::Value report = Must(json::Parse(as_json.Out));
  EXPECT_EQ(report["sections"][0]["id"], "host");
  EXPECT_EQ(report["sections"][0]["checks"].Items().size(), 10u);
  EXPECT_EQ(report["ready"], false);
}

// The skill catalog's detail in a setup report.
std::string CatalogDetail(const json::Value& report) {
  for (const json::Value& section : report["sections"].Items()) {
    for (const json::Value& check : section["checks"].Items()) {
      if (check["id"] == "skills_catalog") return check["detail"].String();
    }
  }
  return {};
}

TEST(AdminDoctorTest, AHealthyInstallationIsReadyWithAWorkerRunning) {
  Worker worker({.WithPresets = true});
  const Admin admin;
  HttpFake dashboard;
  dashboard.On("GET /api/version", 200,
               R"({"skewed": false, "worker": {"ci_tag": "7-abc"}, "web": {"git_sha": "abc"}})");
  admin.Configure({{"DATABASE_URL", worker.DB().URL()},
                   {"WORKER_PORT", std::to_string(worker.Port())},
                   {"WEB_PORT", std::to_string(dashboard.Port())}});
  const Ran full = admin.Run({"doctor", "--full"});
  EXPECT_THAT(full.Out, HasSubstr(fmt::format("  [ok  ] Port {} (worker API): answering on 127.0.0.1:{}\n",
                                              worker.Port(), worker.Port())));
  EXPECT_THAT(full.Out,
              HasSubstr("[ok  ] Worker and dashboard on one build: worker 7-abc, dashboard source abc\n"));
  EXPECT_EQ(admin.Run({"doctor"}).Out, "db: ok\nmigrations: none pending\n");

  // The presets that ship beside the programs count as the worker counts them, though only the worker was
  // told where they are.
  const std::string counted = CatalogDetail(worker.Api().Get("/internal/setup/scan").JSON());
  ASSERT_THAT(counted, StartsWith(fmt::format("{} skills ",
                                              Must(os::ReadDir(SourcePath("share/skills/presets"))).size())));
  EXPECT_EQ(CatalogDetail(Must(
                json::Parse(admin.Run({"doctor", "--full", "--json"}, {}, {{"PRESET_SKILLS_DIR", ""}}).Out))),
            counted);

  // A tier that does not name its build cannot be compared with the other.
  dashboard.On("GET /api/version", 200, R"({"skewed": false, "worker": {"git_sha": "abc"}, "web": {}})");
  EXPECT_THAT(admin.Run({"doctor", "--full"}).Out,
              HasSubstr("  [warn] Worker and dashboard on one build: worker source abc, dashboard (unknown)\n"
                        "         → a tier does not name its build, so the two cannot be compared; "
                        "`scripts/start` runs both from this checkout\n"));
}

// The line of a report that tells of `title`, without its line end.
std::string ReportLine(std::string_view report, std::string_view title) {
  for (const std::string_view line : Split(report, "\n")) {
    if (line.starts_with("  [") && line.contains(fmt::format("] {}: ", title))) return std::string(line);
  }
  return {};
}

// A new user's set-up: the key stored with `vault set`, which puts it in the database, and the agent program
// that the worker installed into AGENT_CLI_DIR, not on PATH. The report finds both where the worker does.
TEST(AdminDoctorTest, FindsTheKeysAndTheProgramWhereTheWorkerDoes) {
  const Database db;
  const Admin admin;
  // A report reads: it makes no key, which would orphan the one that the operator may still restore.
  admin.Configure({{"DATABASE_URL", db.URL()}});
  for (int run = 0; run < 2; ++run) {
    EXPECT_THAT(ReportLine(admin.Run({"doctor", "--full"}).Out, "Encryption key"),
                HasSubstr(": no encryption key — "));
  }
  const std::string key(Trim(admin.Run({"vault", "keygen"}).Out));
  const std::string agents = admin.Root().Path("agents");
  const ScriptedAgent agent;
  agent.Install("claude", path::Join(agents, "bin"));
  admin.Configure({{"VAULT_ENCRYPTION_KEY", key},
                   {"DATABASE_URL", db.URL()},
                   {"AGENT_CLI_DIR", agents},
                   {"WORKER_PORT", std::to_string(FreePort())},
                   {"WEB_PORT", std::to_string(FreePort())}});
  const proc::Env alone({{"ANTHROPIC_API_KEY", ""},
                         {"CLAUDE_CODE_OAUTH_TOKEN", ""},
                         {"CLAUDE_BIN", ""},
                         {"CLAUDE_CONFIG_DIR", admin.Home().Path(".claude")}});
  const Ran stored = admin.Run({"vault", "set", "global/ANTHROPIC_API_KEY", "--stdin"}, "sk-test\n", alone);
  ASSERT_THAT(stored.Out, HasSubstr("(backend db,")) << stored.Err;
  ASSERT_EQ(admin.Run({"vault", "set", "global/GITHUB_TOKEN", "--stdin", "--backend=file"}, "gh\n").Code, 0);
  ASSERT_THAT(admin.Run({"vault", "list"}).Out, HasSubstr("\n2 secret(s)."));

  const std::string full = admin.Run({"doctor", "--full"}, {}, alone).Out;
  EXPECT_THAT(ReportLine(full, "Encryption key"), EndsWith(", holding 2 secret(s)")) << full;
  EXPECT_THAT(ReportLine(full, "Anthropic"),
              HasSubstr(": claude installed, ANTHROPIC_API_KEY set (from vault)"));
  EXPECT_THAT(ReportLine(full, "System LLM"), StartsWith("  [ok  ] System LLM: anthropic / "));
  EXPECT_THAT(ReportLine(full, "Host tokens"), EndsWith(": GitHub (from vault)"));

  // Without the key the program is still there, and both checks say so.
  ASSERT_EQ(admin.Run({"vault", "delete", "global/ANTHROPIC_API_KEY"}).Code, 0);
  const std::string keyless = admin.Run({"doctor", "--full"}, {}, alone).Out;
  EXPECT_THAT(ReportLine(keyless, "Anthropic"),
              HasSubstr(": claude installed, but no ANTHROPIC_API_KEY and no subscription login found"));
  EXPECT_THAT(ReportLine(keyless, "System LLM"),
              AllOf(StartsWith("  [FAIL] System LLM: anthropic / "),
                    HasSubstr(" — but its claude CLI has no subscription login and there is no "
                              "ANTHROPIC_API_KEY, so this panel and every system-LLM call will fail")));
}

// Without libcurl no port can be asked, and the port checks say so rather than that a running worker does not
// answer. The loader finds a damaged copy of the library before the system's.
TEST(AdminDoctorUnixTest, AnHTTPLibraryThatCannotBeLoadedIsNamedInThePortChecks) {
  const HttpFake worker;
  const Admin admin;
  const TempDir libraries;
  libraries.Write("libcurl.so.4", "damaged");
  admin.Configure({{"WORKER_PORT", std::to_string(worker.Port())}, {"WEB_PORT", std::to_string(FreePort())}});
  const Ran full = admin.Run({"doctor", "--full"}, {}, {{"LD_LIBRARY_PATH", libraries.Path()}});
  EXPECT_EQ(full.Code, 1) << full.Err;
  EXPECT_THAT(full.Out,
              HasSubstr(fmt::format("  [FAIL] Port {0} (worker API): 127.0.0.1:{0} could not be asked: "
                                    "libcurl.so.4 could not be loaded: ",
                                    worker.Port())));
  EXPECT_THAT(full.Out, HasSubstr("→ install the system's libcurl 4"));
  EXPECT_THAT(full.Out, Not(HasSubstr("nothing answers")));
}

TEST(AdminPiTest, WorkerCallsTellTheirFailures) {
  const Admin admin;
  const int port = FreePort();
  admin.Configure({{"WORKER_PORT", std::to_string(port)}});
  const Ran none = admin.Run({"pi", "status"});
  EXPECT_EQ(none.Code, 1);
  EXPECT_THAT(none.Err,
              StartsWith(fmt::format("error: worker at http://127.0.0.1:{} did not answer (", port)));
  EXPECT_THAT(admin.Run({"pi", "test", "zai-coding"}).Err, HasSubstr("usage: pi test <endpoint/model>"));

  Worker worker;
  admin.Configure({{"WORKER_PORT", std::to_string(worker.Port())}, {"INTERNAL_API_TOKEN", "another"}});
  const Ran refused = admin.Run({"pi", "test", "nowhere/model"});
  EXPECT_EQ(refused.Code, 1);
  EXPECT_THAT(refused.Err, HasSubstr("the worker refused the internal token"));

  admin.Configure({{"INTERNAL_API_TOKEN", std::string(Worker::kToken)}});
  const Ran status = admin.Run({"pi", "status"});
  EXPECT_EQ(status.Code, 0) << status.Err;
  EXPECT_TRUE(json::Valid(status.Out)) << status.Out;
  EXPECT_THAT(status.Out, StartsWith("{\n  \""));
}

TEST(AdminPiTest, AnswersArePrintedAsTheWorkerSentThem) {
  const Admin admin;
  HttpFake worker;
  admin.Configure({{"WORKER_PORT", std::to_string(worker.Port())}});
  worker.On("GET /internal/pi/status", 200, "not json");
  EXPECT_EQ(admin.Run({"pi", "status"}).Out, "not json\n");
  worker.On("POST /internal/pi/test", 200, R"({"ok":false,"detail":"no key"})");
  const Ran failed = admin.Run({"pi", "test", "zai/glm"});
  EXPECT_EQ(failed.Code, 1);
  EXPECT_EQ(failed.Out, "{\n  \"ok\": false,\n  \"detail\": \"no key\"\n}\n");
  worker.On("POST /internal/pi/test", 200, "[1]");
  EXPECT_EQ(admin.Run({"pi", "test", "zai/glm"}).Code, 0);
  worker.On("POST /internal/pi/scan", 502, "  upstream down \n");
  const Ran refused = admin.Run({"pi", "scan"});
  EXPECT_EQ(refused.Code, 1);
  EXPECT_THAT(refused.Err, EndsWith("error: POST /internal/pi/scan: HTTP 502: upstream down\n"));
}

TEST(AdminPiTest, EndpointsTellWhetherTheirKeysResolve) {
  const Admin admin;
  EXPECT_EQ(admin.Run({"pi", "endpoints"}).Err,
            "error: DATABASE_URL is not set for this shell — the endpoints live in the database\n");
  // A database that is down is no empty list.
  admin.Configure({{"DATABASE_URL", ClosedPortURL()}});
  const Ran down = admin.Run({"pi", "endpoints"});
  EXPECT_EQ(down.Code, 1);
  EXPECT_THAT(down.Err, HasSubstr("error: could not read the Pi endpoints: "));
  EXPECT_EQ(down.Out, "");
  const Database db;
  admin.Configure({{"DATABASE_URL", db.URL()}, {"ZAI_KEY", "sk-zai-0123456789abcdef"}});
  EXPECT_EQ(admin.Run({"pi", "endpoints"}).Out,
            "(no Pi endpoints saved — `pi import` or Settings → Pi) — here, the setting `pi_endpoints`\n");
  db.SetSetting("pi_endpoints", Must(json::Parse(R"([
      {"id": "zai", "base_url": "https://api.example", "api_key_ref": "ZAI_KEY", "models": [{"id": "glm"}]},
      {"id": "far", "base_url": "https://far.example", "api_key_ref": "FAR_KEY", "models": []},
      {"id": "local", "base_url": "http://127.0.0.1:11434", "models": [{"id": "a"}, {"id": "b"}]}])")));
  const Ran listed = admin.Run({"pi", "endpoints"});
  EXPECT_EQ(listed.Code, 0) << listed.Err;
  EXPECT_EQ(
      listed.Out,
      "zai  https://api.example  (ZAI_KEY: resolves)\n  zai/glm\n"
      "far  https://far.example  (FAR_KEY: missing — store it with `vault set global/FAR_KEY --stdin`)\n"
      "local  http://127.0.0.1:11434  (no key)\n  local/a\n  local/b\n");
  EXPECT_FALSE(listed.Out.contains("sk-zai"));
}

TEST(AdminSetupLinkTest, TheFileHoldsOnlyTheTokensDigest) {
  const Admin admin;
  admin.Configure({{"WEB_PORT", "4100"}});
  const Ran first = admin.Run({"setup-link"});
  ASSERT_EQ(first.Code, 0) << first.Err;
  EXPECT_THAT(first.Out, MatchesPattern("http://localhost:4100/welcome\\?token=[0-9a-f]{64}\n"));
  EXPECT_EQ(first.Err, "one-time link, valid 24 h — it lets whoever opens it choose the dashboard sign-in\n");
  const Ran second = admin.Run({"setup-link", "--port=8443"});
  EXPECT_THAT(second.Out, StartsWith("http://localhost:8443/welcome?token="));
  EXPECT_THAT(admin.Run({"setup-link", "--port="}).Out, StartsWith("http://localhost:4100/"));
  for (const std::string_view port : {"abc", "0", "65536", "80/x"}) {
    const std::string before = Must(os::ReadFile(admin.Root().Path(".setup-token")));
    const Ran refused = admin.Run({"setup-link", fmt::format("--port={}", port)});
    EXPECT_EQ(refused.Code, 1) << port;
    EXPECT_THAT(refused.Err, StartsWith("error: --port must be a port number from 1 to 65535")) << port;
    EXPECT_EQ(refused.Out, "") << port;
    EXPECT_EQ(Must(os::ReadFile(admin.Root().Path(".setup-token"))), before) << port;
  }

  const Ran last = admin.Run({"setup-link"});
  const std::string token(Trim(last.Out.substr(last.Out.find("token=") + 6)));
  const std::string file = Must(os::ReadFile(admin.Root().Path(".setup-token")));
  EXPECT_THAT(file,
              MatchesPattern("\\{\"expires_at\":\"[0-9-]+T[0-9:]+Z\",\"sha256\":\"[0-9a-f]{64}\"\\}\n"));
  EXPECT_THAT(file, HasSubstr(crypto::Sha256Hex(token)));
  EXPECT_FALSE(file.contains(token));
  // On Windows owner-only is an access list, which the permission bits do not show.
  if (!os::kWindows) {
    EXPECT_EQ(Must(os::Stat(admin.Root().Path(".setup-token"))).Perm & 0777, 0600u);
  }
}

// An installed copy carries PostgreSQL's programs of the version that its cluster runs. Its admin program
// takes those wherever it is started from, with no PG_BIN_DIR, also where the system's own client tools on
// PATH are older, as Debian 12's are.
TEST(AdminBackupUnixTest, AnInstalledCopyBacksUpWithItsOwnPostgreSqlTools) {
  const Admin admin;
  const Database db;
  admin.Configure({{"DATABASE_URL", db.URL()}, {"WORKER_PORT", std::to_string(FreePort())}});
  const TempDir copy;
  const std::string program = path::Join(copy.Mkdir("runtime/bin"), "quorvantelisk-admin");
  Must(os::CopyFileTo(ProgramPath("quorvantelisk-admin"), program));
  Must(os::Chmod(program, 0755));
  copy.Mkdir("runtime/pgsql/bin");
  for (const std::string_view tool : {"pg_dump", "pg_restore", "psql"}) {
    Must(os::Symlink(path::Join(os::Getenv("PG_BIN_DIR"), tool),
                     copy.Path(path::Join("runtime/pgsql/bin", tool))));
  }
  const Ran made =
      admin.RunProgram(program, {"backup", "create", "--out=" + admin.Root().Path("copy.zip")}, {},
                       {{"PATH", "/usr/bin:/bin"},
                        {"PG_BIN_DIR", ""},
                        {"QUORVANTELISK_BACKUP_PASSPHRASE", "a passphrase long enough"}});
  EXPECT_EQ(made.Code, 0) << made.Err;
  EXPECT_THAT(made.Out, StartsWith("backup written: ")) << made.Err;
}

// Unix alone: a backup runs the PostgreSQL client tools, and those of the test machine are no Windows
// programs.
TEST(AdminBackupUnixTest, ArchivesAreMadeCheckedStagedAndRestored) {
  constexpr std::string_view kPassphrase = "a passphrase long enough";
  const Admin admin;
  const Database db;
  const int64_t marker = db.InsertRepo();
  admin.Configure({{"DATABASE_URL", db.URL()},
                   {"VAULT_ENCRYPTION_KEY", std::string(Trim(admin.Run({"vault", "keygen"}).Out))},
                   {"WORKER_PORT", std::to_string(FreePort())}});
  const proc::Env with_passphrase{{"QUORVANTELISK_BACKUP_PASSPHRASE", kPassphrase}};

  EXPECT_EQ(admin.Run({"backup", "list"}).Out,
            fmt::format("(no backups in {})\n", admin.Root().Path("backups")));
  EXPECT_EQ(admin.Run({"backup", "list", "--json"}).Out, "[]\n");
  const Ran mismatch = admin.Run({"backup", "create"}, "first one\nsecond one\n");
  EXPECT_EQ(mismatch.Code, 1);
  EXPECT_THAT(mismatch.Err,
              HasSubstr("backup passphrase: repeat passphrase: error: passphrases do not match\n"));

  const Ran unasked = admin.Run({"backup", "create"});
  EXPECT_EQ(unasked.Code, 1);
  EXPECT_THAT(unasked.Err,
              HasSubstr("error: a passphrase is needed, and standard input gave none: type it in a "
                        "terminal, or give it in QUORVANTELISK_BACKUP_PASSPHRASE"));

  const Ran made = admin.Run({"backup", "create"}, {}, with_passphrase);
  ASSERT_EQ(made.Code, 0) << made.Err;
  EXPECT_THAT(made.Out,
              MatchesPattern("backup written: .*quorvantelisk-backup-.*\\.zip \\([0-9.]+ [KM]iB\\)\n"
                             "parts: .*database.* · key included: true\n"
                             "Keep the passphrase: without it the archive cannot be restored.\n"));
  const std::string archive(Trim(made.Out.substr(16, made.Out.find(" (") - 16)));
  EXPECT_THAT(admin.Run({"backup", "list"}).Out, HasSubstr(" · database,"));
  EXPECT_EQ(
      Must(json::Parse(admin.Run({"backup", "inspect", archive}).Out))["manifest"]["passphrase_protected"],
      true);

  // The error is all that the terminal gets: the vault's load is not news there.
  EXPECT_EQ(admin.Run({"backup", "verify"}).Err, "error: name one backup file\n");
  EXPECT_EQ(admin.Run({"backup", "verify", archive}).Out,
            "checksum: ok\n(set QUORVANTELISK_BACKUP_PASSPHRASE or pass --passphrase-stdin to decrypt and "
            "check every "
            "file)\n");
  const Ran verified =
      admin.Run({"backup", "verify", archive, "--passphrase-stdin"}, std::string(kPassphrase) + "\n");
  EXPECT_EQ(verified.Code, 0) << verified.Err;
  EXPECT_THAT(verified.Out, MatchesPattern("checksum: ok\ncontents: ok \\([0-9]+ files\\)\n"));
  const Ran unprotected =
      admin.Run({"backup", "create", "--without-key", "--out=" + admin.Root().Path("plain.zip")});
  EXPECT_EQ(unprotected.Code, 0) << unprotected.Err;
  EXPECT_THAT(unprotected.Out, HasSubstr("warning: no passphrase — anyone holding this file can read"));

  {
    HttpFake worker;
    admin.Configure({{"WORKER_PORT", std::to_string(worker.Port())}});
    worker.On("/", 500);
    const Ran refused = admin.Run({"restore", archive, "--live="}, {}, with_passphrase);
    EXPECT_EQ(refused.Code, 1);
    EXPECT_EQ(refused.Err,
              fmt::format("error: a worker is answering on port {} — stop it first, or stage the "
                          "restore (--stage) and restart the worker, which applies it before "
                          "opening its database\n",
                          worker.Port()));
    const Ran staged = admin.Run({"restore", archive, "--stage"}, {}, with_passphrase);
    ASSERT_EQ(staged.Code, 0) << staged.Err;
    EXPECT_THAT(staged.Out, MatchesPattern("safety backup of the current state: .* \\(same passphrase\\)\n"
                                           "restore staged — restart the worker to apply it\n"));
  }
  {
    Worker worker({.WithDatabase = false});
    admin.Configure({{"WORKER_PORT", std::to_string(worker.Port())}});
    EXPECT_THAT(admin.Run({"restore", archive}, {}, with_passphrase).Err,
                HasSubstr("error: a worker is answering"));
  }
  admin.Configure({{"WORKER_PORT", std::to_string(FreePort())}});
  const json::Value status = Must(json::Parse(admin.Run({"restore", "--status", "--cancel-staged"}).Out));
  EXPECT_FALSE(status["staged"].IsNull());
  EXPECT_EQ(admin.Run({"restore", "--cancel-staged"}).Out, "staged restore cancelled\n");
  EXPECT_TRUE(Must(json::Parse(admin.Run({"restore", "--status"}).Out))["staged"].IsNull());
  EXPECT_EQ(admin.Run({"restore", "--apply-staged"}).Out, "no staged restore\n");

  db.Exec("DELETE FROM repos WHERE id = $1", marker);
  const Ran restored =
      admin.Run({"restore", archive, "--no-safety-backup", "--parts=database"}, {}, with_passphrase);
  ASSERT_EQ(restored.Code, 0) << restored.Err;
  EXPECT_THAT(restored.Out, HasSubstr("  [ok] database: "));
  EXPECT_THAT(restored.Out, HasSubstr("restore complete — restart the dashboard and worker"));
  EXPECT_EQ(db.Get<int64_t>("SELECT count(*) FROM repos WHERE id = $1", marker), 1);
  EXPECT_EQ(Must(json::Parse(admin.Run({"restore", "--status"}).Out))["last"]["status"], "ok");
}

TEST(AdminArtifactsTest, ImportsAFolderOfResultFolders) {
  const Admin admin;
  const Database db;
  const int64_t task = db.InsertTask({{"repo_id", db.InsertRepo()}});
  const std::string key = db.Get<std::string>("SELECT task_key FROM tasks WHERE id = $1", task);
  const TempDir results;
  Must(os::MkdirAll(results.Path(key)));
  Must(os::WriteFile(results.Path(key + "/report.md"), "# done\n"));
  Must(os::MkdirAll(results.Path(".hidden")));
  Must(os::MkdirAll(results.Path("NOT-A-TASK")));
  Must(os::WriteFile(results.Path("loose.txt"), "x"));

  EXPECT_EQ(admin.Run({"artifacts", "import", results.Path()}).Err, "error: DATABASE_URL is not set\n");
  admin.Configure({{"DATABASE_URL", db.URL()}});
  const Ran imported = admin.Run({"artifacts", "import", results.Path()});
  EXPECT_EQ(imported.Code, 0) << imported.Err;
  EXPECT_EQ(imported.Out, fmt::format("artifacts: filed 1 result folder(s) from {}\n", results.Path()));
  EXPECT_EQ(admin.Run({"artifacts", "import", results.Path("absent")}).Code, 1);
}

}  // namespace
}  // namespace qv::test
