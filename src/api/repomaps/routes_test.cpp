/*
 * Runs the three routes against a test database and a small checkout on disk. The fixture sets up
 * one repository with two source files and one task tied to it; the tests check the answers, the
 * limits on the parameters and the exact text of the refusals.
 */
#include "api/repomaps/routes.h"

#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"

namespace qv::api::repomaps {
namespace {

using ::testing::HasSubstr;

class RepoMapsTest : public test::RouteTest {
 protected:
  // The tests count on this content: the repository gets id 1, its name matches the folder under
  // worktrees, and the two files lie at different depths.
  RepoMapsTest() {
    config_.Root().Write("worktrees/app/main.py", "def start():\n  pass\n");
    config_.Root().Write("worktrees/app/src/lib/util.py", "def helper():\n  pass\n");
    db_.InsertTask({{"task_key", "AB-1"}, {"repo_id", db_.InsertRepo({{"name", "app"}})}});
  }

  const test::ApiClient api_ = Serve(Register).WithoutToken();
};

TEST_F(RepoMapsTest, MapsTheCheckoutOrASubfolderWithinTheBudget) {
  // Both parameters are out of bounds. The path that climbs out of the checkout falls back to the
  // whole of it, and the negative budget does not cut the map short.
  const json::Value whole = api_.Get("/internal/repos/1/repo-map?subdir=../other&max_chars=-5").JSON();
  EXPECT_EQ(whole["subdir"], "");
  EXPECT_EQ(whole["files"], 2);
  EXPECT_EQ(whole["truncated"], false);
  // The task route is called without parameters and must give the same answer, which shows that
  // the bad values above ended up as the defaults.
  EXPECT_EQ(api_.Get("/internal/tasks/AB-1/repo-map").JSON(), whole);

  // %5C is a backslash; the subfolder comes back with a forward slash.
  const json::Value part = api_.Get("/internal/repos/1/repo-map?subdir=src%5Clib").JSON();
  EXPECT_EQ(part["subdir"], "src/lib");
  EXPECT_EQ(part["files"], 1);
  EXPECT_THAT(part["text"].String(), HasSubstr("helper"));
  EXPECT_EQ(api_.Get("/internal/repos/1/repo-map?max_chars=1").JSON()["truncated"], true);

  db_.InsertTask({{"task_key", "AB-2"}});
  const json::Value none = api_.Get("/internal/tasks/AB-2/repo-map").JSON();
  EXPECT_EQ(none["detail"], "task is not tied to a repository");
  EXPECT_EQ(none["files"], 0);
}

TEST_F(RepoMapsTest, DrawsTheFolders) {
  const json::Value diagram = api_.Get("/internal/repos/1/diagram").JSON();
  EXPECT_THAT(diagram["mermaid"].String(), HasSubstr("lib"));
  // The checkout itself, src and lib make three nodes, and two edges join them.
  EXPECT_EQ(diagram["stats"], (json::Object{{"nodes", 3}, {"edges", 2}, {"truncated", false}}));
}

TEST_F(RepoMapsTest, EachFamilyHasItsOwnRefusals) {
  // Gets id 2 and has no folder on disk, which the "not checked out" cases need.
  db_.InsertRepo({{"name", "away"}});
  // The id 0 shows the difference between the families: the map takes it as an integer and finds
  // no such repository, the diagram refuses it as not positive. 99999999999 does not fit into 32
  // bits, so it must get through as a bigint and simply not be found.
  const std::pair<std::string, std::string> cases[] = {
      {"repos/x/repo-map", "422 repo_id must be an integer"},
      {"repos/0/repo-map", "404 repo not found: 0"},
      {"repos/2/repo-map", "404 repo 'away' is not checked out on this host"},
      {"tasks/nope/repo-map", "404 task not found: nope"},
      {"repos/0/diagram", "400 repo_id must be a positive integer"},
      {"repos/99999999999/diagram", "404 Repository not found"},
      {"repos/2/diagram", "404 Repository is not checked out on this host"},
  };
  for (const auto& [route, refusal] : cases) EXPECT_EQ(api_.Get("/internal/" + route).Refusal(), refusal);

  const test::ApiClient api = ServeWithoutDatabase(Register);
  // The map is asked with a malformed id because it checks for the database first. The diagram
  // needs a valid one, as it checks the id first.
  for (const std::string route : {"repos/x/repo-map", "tasks/AB-1/repo-map", "repos/1/diagram"}) {
    EXPECT_EQ(api.Get("/internal/" + route).Refusal(), "503 Database unavailable");
  }
  // Breaks every later read of the table, so it has to stay at the end.
  db_.Exec("ALTER TABLE repos RENAME TO gone");
  EXPECT_EQ(api_.Get("/internal/repos/1/diagram").Refusal(), "503 Could not load repository");
  EXPECT_EQ(api_.Get("/internal/repos/1/repo-map").Status, 500);
}

}  // namespace
}  // namespace qv::api::repomaps
