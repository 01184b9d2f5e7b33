/*
 * Checks the way from mention to prompt block: which texts count as mentions, how Resolve filters
 * and cuts against a real database, which folders RepoPath accepts, and the wording Render gives.
 */
#include "context/reporefs/reporefs.h"

#include <gmock/gmock.h>

#include "platform/config/testing.h"
#include "support/database.h"
#include "support/log_capture.h"

namespace qv::reporefs {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Texts = std::vector<std::string>;

TEST(RepoRefsTest, FindsMentions) {
  // "@-x" fails because a name starts with a letter or digit, and "@api" repeats "Api", whose
  // first spelling is kept.
  EXPECT_THAT(Mentions(Texts{"@Api, me@host, a/@b, @-x (@web-app.)", "@api @Backlog: x"}),
              ElementsAre("Api", "web-app", "Backlog"));
  Texts many;
  for (int i = 0; i < 33; ++i) many.push_back("@r" + std::to_string(i));
  EXPECT_EQ(Mentions(many).size(), 32u);
}

TEST(RepoRefsTest, ResolvesWithinTheCapAndThePeersGrant) {
  test::Database db;
  const test::LogCapture log;
  const int64_t own = db.InsertRepo({{"name", "own"}});
  db.InsertRepo({{"name", "old"}, {"active", false}});
  int64_t last = 0;
  // Ends with the id of "f", the one repository granted to the peer below.
  for (const char* name : {"A", "b", "c", "d", "e", "f"}) last = db.InsertRepo({{"name", name}});
  db.Insert("a2a_peers",
            {{"name", "P"}, {"slug", "p"}, {"token_sha256", "0"}, {"allowed_repo_ids", json::Array{last}}});
  const auto resolve = [&](std::string_view created_by) {
    return Resolve(Context::Background(), &db.Pool(), log.Logger(), own, created_by,
                   Texts{"@own @Old @b @a @c @d @e @f"});
  };

  const Result all = resolve("a2a");
  // Six references remain once "own" is passed over and the inactive "old" is unresolved; 4 are
  // kept and 2 counted. "@a" comes back as "A", the registered name.
  EXPECT_THAT(all.Names(), ElementsAre("b", "A", "c", "d"));
  EXPECT_THAT(all.Unresolved, ElementsAre("Old"));
  EXPECT_EQ(all.Truncated, 2);
  // "f" is mentioned last, beyond the cap, so it appears only because the grant is applied first.
  EXPECT_THAT(resolve("a2a:p").Names(), ElementsAre("f"));
  EXPECT_THAT(resolve("a2a:stranger").Refs, IsEmpty());

  // Makes the grant query fail while the lookup in repos still works.
  db.Exec("DROP TABLE a2a_peers CASCADE");
  EXPECT_THAT(resolve("a2a:p").Refs, IsEmpty());
  EXPECT_TRUE(log.Contains("peer scope unreadable"));
}

TEST(RepoRefsTest, FindsOnlyFoldersThatExist) {
  const test::ScopedConfig config;
  const std::string hosted = config.Root().Mkdir("worktrees/api");
  const std::string local = config.Root().Mkdir("mine");
  EXPECT_EQ(RepoPath("github", local, "api"), hosted);
  // Case and outer blanks of the provider are ignored, and so is the blank after the path.
  EXPECT_EQ(RepoPath(" Local ", local + " ", "api"), local);
  EXPECT_EQ(RepoPath("local", "", "api"), "");
  // Except for "missing", these would lead to existing folders if joined to the worktree root, so
  // the name check must refuse them.
  for (const char* name : {"missing", "", "..", "../mine"}) {
    EXPECT_EQ(RepoPath("gitea", "", name), "") << name;
  }
}

TEST(RepoRefsTest, RendersTheLanesOfTheFirstReference) {
  const std::vector<Ref> refs = {{7, "api", "local", "main", "/src/api"}, {8, "web", "gitea", "dev", ""}};
  EXPECT_EQ(Render({}, true), "");
  // Id 9 is not among the references, so the wording stays without an exception.
  EXPECT_THAT(Render(refs, false, {9}), HasSubstr("platform.\nThey are READ-ONLY"));
  EXPECT_THAT(Render(refs, false), EndsWith("/repos/7/repo-map\" \\\n      --data-urlencode 'subdir=src'"));
  const std::string full = Render(refs, true, {7});
  EXPECT_THAT(full, HasSubstr("otherwise, they are READ-ONLY"));
  EXPECT_THAT(full,
              HasSubstr("\n\n- @api — repo_id 7, default branch main, at /src/api — WRITABLE (dependent "
                        "workspace)\n- @web — repo_id 8, default branch dev (not checked out"));
  EXPECT_THAT(full, HasSubstr("$WORKER_URL/internal/repos/7/memory/recall"));
}

}  // namespace
}  // namespace qv::reporefs
