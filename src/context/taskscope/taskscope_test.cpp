/*
 * Runs scope resolution against a test database: rows for repositories and tasks go in, a scope is
 * resolved by task key or by repository ID, and the result is compared as a whole. The
 * expectations fix the role given to a repository, the order of the lists and the wording of the
 * encoded JSON. Insertion order matters throughout, since repositories are told apart by the IDs
 * their inserts return.
 */
#include "context/taskscope/taskscope.h"

#include <gmock/gmock.h>

#include "base/collections.h"
#include "base/crypto.h"
#include "support/database.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace qv::taskscope {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class TaskScopeTest : public ::testing::Test {
 protected:
  std::optional<Scope> ByKey(std::string_view key) {
    return ResolveTaskKey(ctx_, &db_.Pool(), {}, key, false);
  }

  const Context ctx_ = Context::Background();
  test::Database db_;
  test::TempDir dir_;
};

// The dependency list holds a duplicate (hosted), the repository itself (own), an inactive one
// (off) and an ID with no row (999). Of its six entries only hosted and lib come out as
// dependencies, in the order in which they were first listed.
TEST_F(TaskScopeTest, ListsEachRepositoryOnceInItsStrongestRole) {
  const int64_t other = db_.InsertRepo({{"name", "other"}});
  const int64_t lib = db_.InsertRepo({{"name", "lib"}, {"provider", "local"}, {"gitea_url", dir_.Path()}});
  const int64_t hosted = db_.InsertRepo({{"name", "hosted"}});
  const int64_t off = db_.InsertRepo({{"active", false}});
  const int64_t own = db_.InsertRepo({{"name", "own"}});
  db_.Exec("UPDATE repos SET dependent_repo_ids = $2 WHERE id = $1", own,
           std::vector<int64_t>{hosted, own, lib, hosted, off, 999});
  db_.InsertTask({{"task_key", "K"}, {"repo_id", other}});
  // lib is a dependency already, so its mention must not turn it into a reference or list it
  // twice. nobody matches no repository and has to surface as unresolved.
  db_.InsertTask({{"task_key", "K"}, {"repo_id", own}, {"title", "@lib @nobody"}, {"acceptance", "@other"}});

  const Scope scope = ByKey("K").value();
  EXPECT_EQ(scope.Status, "ok");
  ASSERT_THAT(Transform(scope.Repos, [](const Repo& repo) { return repo.Name + ":" + repo.Role; }),
              ElementsAre("own:primary", "hosted:dependency", "lib:dependency", "other:reference"));
  // These come in insertion order, so lib stands before own although own is the primary.
  EXPECT_THAT(scope.WritableIDs(), ElementsAre(lib, own));
  EXPECT_EQ(scope.Repos[2].WritablePath, dir_.Path());
  EXPECT_EQ(scope.Repos[2].Checkout.Status, "not_requested");
  EXPECT_THAT(scope.Unresolved, ElementsAre("nobody"));
  EXPECT_THAT(scope.Filter({}).Allowed, ElementsAre(other, lib, hosted, own));
  // An explicit request keeps the order it was asked in, and off, asked for twice, is denied once.
  const Filtered filtered = scope.Filter(std::vector{off, off, own, lib});
  EXPECT_THAT(filtered.Allowed, ElementsAre(own, lib));
  EXPECT_THAT(filtered.Denied, ElementsAre(off));
}

// Three outcomes are kept apart: a task without a repository still has a scope, an unknown key has
// none, and a repository ID without a row gives a scope marked unavailable.
TEST_F(TaskScopeTest, TellsNoRepositoryFromAFailedLookUp) {
  const int64_t task = db_.InsertTask({{"task_key", "K"}});
  EXPECT_EQ(json::Encode(ByKey("K")),
            fmt::format(R"({{"task_id":{},"task_key":"K","status":"no_repository","repos":null}})", task));
  EXPECT_FALSE(ByKey("unknown"));
  const Scope missing = Resolve(ctx_, &db_.Pool(), {}, {.RepoID = 999});
  EXPECT_EQ(missing.Status, "unavailable");
  EXPECT_THAT(missing.Repos, IsEmpty());
}

// Rows read ahead are taken for the repository that they were read for alone.
TEST_F(TaskScopeTest, TakesTheRowsReadAheadOnlyForTheirRepository) {
  const int64_t other = db_.InsertRepo({{"name", "other"}});
  const int64_t own = db_.InsertRepo({{"name", "own"}});
  const Rows own_rows = ReadRows(ctx_, db_.Pool(), own, false);
  const Rows other_rows = ReadRows(ctx_, db_.Pool(), other, false);
  // The rename comes after both reads, so the name in the result shows its source: "own" can only
  // come from the rows read ahead, "renamed" only from a fresh query.
  db_.Exec("UPDATE repos SET name = 'renamed' WHERE id = $1", own);
  const auto roles = [&](const Rows& read) {
    return Transform(Resolve(ctx_, &db_.Pool(), {}, {.RepoID = own, .Read = read}).Repos,
                     [](const Repo& repo) { return repo.Name + ":" + repo.Role; });
  };
  EXPECT_THAT(roles(own_rows), ElementsAre("own:primary"));
  EXPECT_THAT(roles(other_rows), ElementsAre("renamed:primary"));
}

using TaskScopeUnixTest = TaskScopeTest;

TEST_F(TaskScopeUnixTest, CapturesCheckoutAndIndex) {
  const int64_t own = db_.InsertRepo();
  const auto capture = [&](const std::string& worktree) {
    return Resolve(ctx_, &db_.Pool(), {}, {.RepoID = own, .Worktree = worktree, .Capture = true}).Repos.at(0);
  };
  EXPECT_EQ(capture("").Checkout.Status, "not_checked_out");
  EXPECT_EQ(capture("").Index.Status, "unindexed");
  EXPECT_THAT(capture(dir_.Path()).Checkout.Detail, HasSubstr("not a git repository"));

  const auto git = test::GitRepo::Create();
  EXPECT_EQ(capture(git.Path()).Checkout.Branch, "main");
  // On a detached HEAD there is no branch to name, so the JSON expected below has a commit and no
  // branch.
  git.Git({"checkout", "--detach"});
  // Three chunks carry two distinct hashes. The revision is the MD5 of those sorted and joined,
  // "a,b", so neither the repeat nor the insertion order shows in it.
  for (int chunk = 0; const char* sha : {"b", "a", "b"}) {
    db_.Insert("corpus_chunks", {{"repo_id", own},
                                 {"kind", "code"},
                                 {"path", sha},
                                 {"chunk_idx", chunk++},
                                 {"content", "x"},
                                 {"file_sha", sha},
                                 {"updated_at", "2026-03-01T10:05:00.5+01:00"}});
  }
  const Repo repo = capture(git.Path());
  EXPECT_EQ(json::Value(repo.Checkout),
            json::Value(json::Object{{"status", "ok"}, {"path", git.Path()}, {"commit", git.Rev()}}));
  // 10:05:00.5+01:00 comes back as 09:05:00Z: converted to UTC, with the fraction dropped.
  EXPECT_EQ(json::Encode(repo.Index),
            R"({"status":"indexed","revision":")" + crypto::Md5Hex("a,b") +
                R"(","revision_source":"corpus_file_hashes","commit":"unknown","chunks":3,"embedded":0,)"
                R"("updated_at":"2026-03-01T09:05:00Z"})");
}

}  // namespace
}  // namespace qv::taskscope
