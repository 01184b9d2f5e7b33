/*
 * Runs PrepareRoot against a test database and checks the folder or the error message that comes
 * back. The fixture inserts a repository row and prepares it in one step. The last test takes the
 * repository's advisory lock on a second connection and prepares in a thread, to show that the
 * wait does not use up the pool.
 */
#include "knowledge/corpus/prepare.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::corpus {
namespace {

class PrepareRootTest : public ::testing::Test {
 protected:
  // Each call inserts a new row, so two calls in one test prepare two different repositories.
  Result<std::string> Prepare(const json::Object& columns) const {
    return PrepareRoot(Context::Background(), db_.Pool(), log_.Logger(), db_.InsertRepo(columns));
  }

  // Declared first, so the scoped configuration is in place before the other members are built and
  // outlives them.
  test::ScopedConfig config_;
  test::LogCapture log_;
  test::Database db_;
  test::TempDir root_;
};

TEST_F(PrepareRootTest, ALocalRepositoryIsUsedInPlaceWhenItsFolderExists) {
  EXPECT_EQ(*Prepare({{"provider", "local"}, {"gitea_url", root_.Path()}}), root_.Path());
  // The odd case and the trailing space still lead to the local branch, as the message shows.
  EXPECT_EQ(Prepare({{"provider", "Local "}, {"gitea_url", root_.Path("gone")}}).error().Message(),
            "local repo root not available on this worker");
}

TEST_F(PrepareRootTest, AHostedRepositoryNeedsACloneURLAndAResolvableToken) {
  EXPECT_EQ(Prepare({{"provider", "gitea"}}).error().Message(), "repository clone URL is not configured");
  const std::string unreachable = "http://127.0.0.1:9/unreachable.git";
  EXPECT_EQ(Prepare({{"provider", "gitea"}, {"clone_url", unreachable}, {"gitea_token", "vault:NOPE"}})
                .error()
                .Message(),
            "repository access token reference cannot be resolved");
  // The mirror folder is still missing, so the token reference is resolved before any clone
  // begins.
  EXPECT_FALSE(os::Exists(config::Current()->WorktreeRoot() + "/.bare")) << "no git command ran";
  EXPECT_EQ(PrepareRoot(Context::Background(), db_.Pool(), log_.Logger(), 999999).error().Message(),
            "could not load repository for indexing");
}

// The ingest clones with git, which the Windows test runs do not have.
class PrepareRootUnixTest : public PrepareRootTest {};

TEST_F(PrepareRootUnixTest, WaitingForTheGitLockKeepsNoConnectionOfThePool) {
  const test::GitRepo origin = test::GitRepo::CreateRemote();
  const int64_t repo = db_.InsertRepo({{"name", "app"}, {"provider", "gitea"}, {"clone_url", origin.Path()}});
  const Context ctx = Context::Background();
  // Another worker's git work on the repository.
  db::Conn other = test::Must(db_.Pool().Acquire(ctx));
  // The lock belongs to this session until the same connection unlocks it. The key must be the
  // text that PrepareRoot hashes, which ends in the repository's name.
  test::Must(other.Exec(ctx, "SELECT pg_advisory_lock(hashtext($1))", "quorvantelisk:git:app"));

  // With a single connection, a wait that kept it would make the queries below run into their
  // timeout.
  const auto pool = test::OpenPool(db_.URL(), 1);
  Result<std::string> prepared = Error("not yet");
  std::jthread ingest([&] { prepared = PrepareRoot(ctx, *pool, log_.Logger(), repo); });
  // Waits until a session shows the lock statement, so the checks below run while the ingest is
  // waiting. The test's own lock statements pass the key as a parameter and cannot match this
  // pattern.
  EXPECT_TRUE(test::Eventually([&] {
    return db_.Count("pg_stat_activity WHERE datname = current_database() AND query LIKE $1",
                     "%'quorvantelisk:git:' ||%") > 0;
  }));
  for (int i = 0; i < 10; ++i) {
    const Result<int64_t> asked = pool->Exec(ctx.WithTimeout(2s), "SELECT 1");
    EXPECT_OK(asked) << "the pool's one connection is free";
    if (!asked) break;
  }

  test::Must(other.Exec(ctx, "SELECT pg_advisory_unlock(hashtext($1))", "quorvantelisk:git:app"));
  ingest.join();
  EXPECT_EQ(test::Must(prepared), path::Join(config::Current()->WorktreeRoot(), "app"));
  // The try returns false at once while another session holds the lock, so success shows that the
  // preparation has released it.
  EXPECT_TRUE(test::Eventually([&] {
    return test::Must(
        other.QueryOne<bool>(ctx, "SELECT pg_try_advisory_lock(hashtext($1))", "quorvantelisk:git:app"));
  }));
}

}  // namespace
}  // namespace qv::corpus
