/*
 * Tests the token handling, the admin tool's runner and the schema step against a shell script put
 * in the admin tool's place. Admin writes a script whose body decides the output and exit code,
 * the code under test runs it, and Calls reads back what it was given. The results are then seen
 * in the shell context's token and notes and in the captured log. The script can be replaced in
 * mid-test while the record of calls goes on growing.
 */
#include "desktop/database/step.h"

#include <string>

#include "base/path.h"
#include "base/text.h"
#include "desktop/database/admin.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::database {
namespace {

using qv::test::Must;
using testing::ElementsAre;
using testing::IsEmpty;

// A stand-in admin tool: it records each call with its standard input and answers as ADMIN_SCRIPT says.
class DatabaseAdminUnixTest : public testing::Test {
 protected:
  // Clears what could decide a test from outside. A token in the environment would win over the
  // script's answer, and with Pg reset PrepareDatabase skips its psql part and goes straight to
  // migrate.
  DatabaseAdminUnixTest() {
    env_.Unset("INTERNAL_API_TOKEN");
    shell_.Paths = startup::BuildShellPaths(path::Join(dir_.Path(), "root"),
                                            path::Join(dir_.Path(), "runtime"), {}, false);
    shell_.Paths.Pg.reset();
    Must(os::MkdirAll(shell_.Paths.Root));
    Must(os::MkdirAll(path::Join(shell_.Paths.Runtime, "bin")));
  }

  // Each call becomes one line, the arguments, a bar and then the standard input, such as "vault
  // get x|". The recording comes before the body, so a call that the body fails is still counted,
  // and the body alone sets the exit code.
  void Admin(std::string_view body) {
    Must(os::WriteFile(
        startup::AdminExePath(shell_.Paths.Runtime),
        fmt::format("#!/bin/sh\nprintf '%s|' \"$*\" >> {0}/calls\ncat >> {0}/calls\necho >> {0}/calls\n{1}\n",
                    dir_.Path(), body),
        0755));
  }
  std::vector<std::string> Calls() {
    // The last newline is trimmed before the split so that it does not begin a further entry.
    return ToStrings(
        Split(TrimRight(os::ReadFile(path::Join(dir_.Path(), "calls")).value_or(""), "\n"), "\n"));
  }

  qv::test::TempDir dir_;
  qv::test::ScopedEnv env_;
  startup::ShellContext shell_;
  desktop::test::ShellLogCapture log_;
};

TEST_F(DatabaseAdminUnixTest, AMissingTokenIsCreatedAndStored) {
  // Only get fails; set matches no branch and exits with 0. The blank line after the error shows
  // that the reason is still found when it is not the very last line.
  Admin(
      R"(case "$2" in get) echo 'error: no such secret: global/INTERNAL_API_TOKEN' >&2; echo '' >&2; exit 1 ;; esac)");
  EnsureApiToken(Context::Background(), shell_, true);
  const auto token = *shell_.ApiToken.Lock();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 64U);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The token stands after the bar, so it reached the tool through standard input and not as an
  // argument.
  EXPECT_THAT(Calls(), ElementsAre("vault get global/INTERNAL_API_TOKEN --reveal|",
                                   "vault set global/INTERNAL_API_TOKEN --stdin --backend=file|" + *token));
  // Found once, it is not asked for again.
  EnsureApiToken(Context::Background(), shell_, true);
  // The count is still two because the token now held in the context ends the second request
  // early.
  EXPECT_EQ(Calls().size(), 2U);
  EXPECT_FALSE(log_.Contains(*token));
}

// With its database unreachable the admin tool cannot tell a missing token from one it cannot read; the
// shell asks the file tier alone, where it keeps the token, and makes one there.
TEST_F(DatabaseAdminUnixTest, WithoutTheDatabaseTheTokenIsFoundOrMadeInTheFileTier) {
  // The script gives a connection error whenever it sees DATABASE_URL. That is not a "no such
  // secret" answer and would make no token, so the two calls below show that the last argument,
  // false, keeps the variable from the tool.
  shell_.ChildEnv["DATABASE_URL"] = "postgresql://quorvantelisk:pw@127.0.0.1:1/quorvantelisk";
  Admin(R"(if [ -n "$DATABASE_URL" ]; then echo 'error: failed to connect: Connection refused' >&2; exit 1; fi
case "$2" in get) echo 'error: no such secret: global/INTERNAL_API_TOKEN' >&2; exit 1 ;; esac)");
  EnsureApiToken(Context::Background(), shell_, true, false);
  const auto token = *shell_.ApiToken.Lock();
  ASSERT_TRUE(token.has_value());
  EXPECT_THAT(Calls(), ElementsAre("vault get global/INTERNAL_API_TOKEN --reveal|",
                                   "vault set global/INTERNAL_API_TOKEN --stdin --backend=file|" + *token));

  // A store that has no key yet, which it makes only with its database, cannot keep the token: it serves
  // this run.
  os::Remove(path::Join(dir_.Path(), "calls")).Ignore();
  *shell_.ApiToken.Lock() = std::nullopt;
  // Both get and set fail now, and get does so for a reason other than a missing secret. Making a
  // token then could hide one that exists but cannot be read.
  Admin(R"(echo 'error: vault: no encryption key configured' >&2; exit 1)");
  EnsureApiToken(Context::Background(), shell_, true, false);
  EXPECT_EQ(Calls().size(), 1U);
  EXPECT_FALSE(shell_.ApiToken.Lock()->has_value()) << "a get that fails otherwise makes no token";
  // Here get reports a missing secret and set fails, so a token is made, is not stored and lives
  // only in this context.
  Admin(R"(case "$2" in get) echo 'error: no such secret: x' >&2; exit 1 ;; esac
echo 'error: vault: no encryption key configured' >&2; exit 1)");
  EnsureApiToken(Context::Background(), shell_, true, false);
  ASSERT_TRUE(shell_.ApiToken.Lock()->has_value());
  EXPECT_TRUE(
      log_.Contains("[Shell] The secrets store could not keep a new INTERNAL_API_TOKEN (error: vault: "
                    "no encryption key configured)"));
}

TEST_F(DatabaseAdminUnixTest, WithoutCreateNoTokenIsMade) {
  Admin(R"(echo 'error: no such secret: x' >&2; exit 1)");
  EnsureApiToken(Context::Background(), shell_, false);
  EXPECT_FALSE(shell_.ApiToken.Lock()->has_value());
  // The single call is the get: without leave to create, no set follows.
  EXPECT_EQ(Calls().size(), 1U);
  EXPECT_TRUE(log_.Contains("[Shell] No INTERNAL_API_TOKEN available"));
}

TEST_F(DatabaseAdminUnixTest, TheTokenThatTheWorkerUsesComesFirst) {
  // The order shown is environment, env file, store. The store's answer ends in \r\n, which must
  // not become part of the token.
  Admin("printf 'from-store\\r\\n'");
  Must(os::WriteFile(shell_.Paths.EnvFile, "INTERNAL_API_TOKEN=from-env-file\n"));
  env_.Set("INTERNAL_API_TOKEN", "from-environment");
  EnsureApiToken(Context::Background(), shell_, true);
  EXPECT_EQ(*shell_.ApiToken.Lock(), "from-environment");

  // A fresh context is needed for each source, since the one before already holds its token.
  startup::ShellContext second;
  second.Paths = shell_.Paths;
  env_.Unset("INTERNAL_API_TOKEN");
  EnsureApiToken(Context::Background(), second, true);
  EXPECT_EQ(*second.ApiToken.Lock(), "from-env-file");

  startup::ShellContext third;
  third.Paths = shell_.Paths;
  Must(os::Remove(shell_.Paths.EnvFile));
  EnsureApiToken(Context::Background(), third, true);
  EXPECT_EQ(*third.ApiToken.Lock(), "from-store");
  // Three requests led to one call: the store is asked only when the first two sources have
  // nothing.
  EXPECT_THAT(Calls(), ElementsAre("vault get global/INTERNAL_API_TOKEN --reveal|"));
}

TEST_F(DatabaseAdminUnixTest, TheRunnerReportsOverrunsAndMasksTheLastErrorLine) {
  // Any command but migrate prints an address with a password, then a blank line, and exits with
  // 2; migrate sleeps far beyond the one-second limit below.
  Admin(
      R"(case "$1" in migrate) sleep 30 ;; *) echo 'at postgresql://u:pw@h:5432/db' >&2; echo '  ' >&2; exit 2 ;; esac)");
  // A non-zero exit is a result with its code, not an error of the runner; an overrun, further
  // down, is an error.
  const auto output = Must(RunAdminTool(Context::Background(), shell_, {"x"}, std::nullopt, 10));
  EXPECT_EQ(output.ExitCode, 2);
  // Only the password is replaced, and the user, host and database stay readable.
  EXPECT_EQ(output.LastErrorLine, "at postgresql://u:[redacted]@h:5432/db");
  const auto overrun = RunAdminTool(Context::Background(), shell_, {"migrate"}, std::nullopt, 1);
  ASSERT_FALSE(overrun.has_value());
  EXPECT_EQ(overrun.error().Message(), "quorvantelisk-admin migrate: did not finish within 1s");
}

TEST_F(DatabaseAdminUnixTest, TheSchemaStepJudgesMigrate) {
  // With a token already held, the step makes no vault calls, so the scripts below have only
  // migrate to answer.
  shell_.ApiToken.Lock()->emplace("t");
  Admin("echo 'skipped: no database is configured' >&2; exit 3");
  EXPECT_EQ(PrepareDatabase(Context::Background(), shell_), supervisor::DbStepOutcome(supervisor::Proceed{}));
  EXPECT_TRUE(log_.Contains("[Shell] migrate: Skipped(\"skipped: no database is configured\")"));
  // Exit code 3 is logged but leaves no note for the user.
  EXPECT_THAT(*shell_.StartupNotes.Lock(), IsEmpty());

  // Nothing is printed, so the note has to fall back on the exit code.
  Admin("exit 1");
  EXPECT_EQ(PrepareDatabase(Context::Background(), shell_), supervisor::DbStepOutcome(supervisor::Proceed{}));
  EXPECT_THAT(shell_.StartupNotes.Lock()->at("migrate"),
              testing::StartsWith("Applying the database schema failed (migrate exited with 1)"));

  Admin("echo 'schema ahead: the database was migrated by a newer build (9_x)' >&2; exit 4");
  const auto refused = PrepareDatabase(Context::Background(), shell_);
  ASSERT_TRUE(std::holds_alternative<supervisor::Refuse>(refused));
  EXPECT_THAT(std::get<supervisor::Refuse>(refused).Message,
              testing::EndsWith("(schema ahead: the database was migrated by a newer build (9_x))"));
  // The note is the one left by the failed run above, since a refusal neither sets nor clears it.
  EXPECT_TRUE(shell_.StartupNotes.Lock()->contains("migrate"));

  // Without its file the tool cannot start at all, which gives another note under the same key.
  Must(os::Remove(startup::AdminExePath(shell_.Paths.Runtime)));
  EXPECT_EQ(PrepareDatabase(Context::Background(), shell_), supervisor::DbStepOutcome(supervisor::Proceed{}));
  EXPECT_THAT(shell_.StartupNotes.Lock()->at("migrate"),
              testing::StartsWith("The database schema was not applied (cannot run quorvantelisk-admin: "));
}

}  // namespace
}  // namespace qv::database
