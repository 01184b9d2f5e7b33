/*
 * Takes skill libraries of three kinds, a git repository, an archive and an index, through sync,
 * update and removal or rollback over the worker's HTTP interface. Each test publishes a first
 * version, registers the library, publishes a second and checks that a sync reports it without
 * changing the registered skill. The registered text is read from the database, and the pending
 * change from the diff route. Git and archive libraries have one pin for the whole library, while
 * an index pins each skill.
 */
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/path.h"
#include "os/fs.h"
#include "skills/format/testing.h"
#include "skills/package/testing.h"
#include "skills/providers/testing.h"
#include "support/git_repo.h"
#include "support/worker.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kGitLocation = "https://git.example.test/skills.git";
// The number is the id of the library, which holds because each test has its own worker and
// creates a single library in it.
const std::string kLibrary = "/internal/skill-sources/1";

class SkillLibrariesUnixTest : public ::testing::Test {
 protected:
  // The name is also that of the library's folder on disk, which the git test looks for.
  void Create(json::Object fields) const {
    fields.Set("name", "lib");
    const ApiResponse created = worker_.Api().Post("/internal/skill-sources", json::Encode(fields));
    ASSERT_EQ(created.Status, 200) << created.Body;
  }

  // Checks the status without aborting, since a function that returns a value cannot use the fatal
  // assertions. Actions that should be refused are posted directly instead.
  json::Value Do(std::string_view action, const json::Object& body = {}) const {
    const ApiResponse answer = worker_.Api().Post(kLibrary + "/" + std::string(action), json::Encode(body));
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    return answer.JSON();
  }

  std::string RegisteredBody() const {
    return worker_.DB().Get<std::string>("SELECT body FROM skills WHERE name = 'tool'");
  }

  std::string IncomingDiff() const {
    return worker_.Api().Get("/internal/skills/tool/diff").JSON()["diff"]["skill_md"].String();
  }

  GitRepo upstream_ = GitRepo::Create({{"tool/SKILL.md", SkillText("tool", "", "one")}});
  SkillPublisher publisher_;
  // The three variables give git one setting, which makes it read the local repository wherever
  // the https location is asked for, so no network is needed. They use the path of upstream_,
  // which must therefore be declared first.
  Worker worker_{{.Settings = {{"SKILL_SOURCES_ALLOW_PRIVATE", "true"}},
                  .Env = {{"GIT_CONFIG_COUNT", "1"},
                          {"GIT_CONFIG_KEY_0", "url." + upstream_.Path() + ".insteadOf"},
                          {"GIT_CONFIG_VALUE_0", kGitLocation}}}};
};

TEST_F(SkillLibrariesUnixTest, AGitLibraryMovesOnlyWhenTold) {
  Create({{"kind", "git"}, {"location", kGitLocation}});
  const std::string first = upstream_.Rev();
  EXPECT_EQ(Do("sync")["source"]["pinned_sha"], first);

  const std::string second = upstream_.Commit({{"tool/SKILL.md", SkillText("tool", "", "two")}});
  // The pin has to survive a restart: the sync afterwards still reports the first commit as pinned
  // and the second as a change.
  worker_.Restart();
  const json::Value synced = Do("sync");
  EXPECT_EQ(synced["source"]["pinned_sha"], first);
  EXPECT_THAT(synced["status"]["changed_skills"].Strings(), ElementsAre("tool"));
  EXPECT_TRUE(synced["auto_applied"].IsNull());
  EXPECT_EQ(RegisteredBody(), "one");
  EXPECT_THAT(IncomingDiff(), HasSubstr("+ two\n- one\n"));

  EXPECT_EQ(Do("update", {{"sha", second}})["source"]["pinned_sha"], second);
  EXPECT_EQ(RegisteredBody(), "two");
  EXPECT_EQ(worker_.Api().Post(kLibrary + "/rollback").Refusal(),
            "400 a git library keeps no previous version");
  // A git library goes back by an update to an older commit, as rollback is refused for it.
  Do("update", {{"sha", first}});
  EXPECT_EQ(RegisteredBody(), "one");

  worker_.Api().Patch(kLibrary, R"({"auto_update": true})");
  // With automatic updates on, the same sync that only reported before now moves the pin from the
  // first commit to the second.
  EXPECT_EQ(Do("sync")["source"]["pinned_sha"], second);

  const std::string libraries = worker_.Api().Get("/internal/skill-sources").JSON()["libraries_dir"].String();
  EXPECT_TRUE(os::Exists(path::Join(libraries, "lib")));
  EXPECT_EQ(worker_.Api().Delete(kLibrary).Status, 200);
  EXPECT_FALSE(os::Exists(path::Join(libraries, "lib")));
}

TEST_F(SkillLibrariesUnixTest, AnArchiveLibraryIsUpdatedAndRolledBack) {
  const std::string first = publisher_.PublishArchive(SkillZip("tool", "one"));
  Create({{"kind", "archive"},
          {"location", publisher_.ArchiveURL()},
          {"config", json::Object{{"sha256", first}}},
          {"credential", "library-token-77"}});
  EXPECT_EQ(Do("sync")["source"]["skill_count"], 1);
  EXPECT_EQ(publisher_.Server().Last().Header("Authorization"), "Bearer library-token-77");

  const std::string second = publisher_.PublishArchive(SkillZip("tool", "two"));
  // The archive at the address is already the second one, but the pin stays on the first until the
  // update names the new hash.
  EXPECT_EQ(Do("sync")["source"]["pinned_sha"], first);
  EXPECT_THAT(IncomingDiff(), HasSubstr("+ two\n- one\n"));
  EXPECT_EQ(Do("update", {{"sha", second}})["source"]["pinned_sha"], second);
  EXPECT_EQ(RegisteredBody(), "two");
  EXPECT_EQ(Do("rollback")["source"]["pinned_sha"], first);
  EXPECT_EQ(RegisteredBody(), "one");
  // Checked last, after the requests that may have carried the token.
  EXPECT_THAT(worker_.Log(), Not(HasSubstr("library-token-77")));
}

TEST_F(SkillLibrariesUnixTest, AnIndexLibraryPinsEachSkill) {
  publisher_.PublishIndex({publisher_.Entry("tool", "1", SkillZip("tool", "one")),
                           publisher_.Entry("hostile", "1", SkillZip("hostile", kHostileBody))});
  Create({{"kind", "index"}, {"location", publisher_.IndexURL()}});
  // The catalog is refused until a first sync has fetched the index.
  EXPECT_EQ(worker_.Api().Get(kLibrary + "/catalog").Status, 409);
  Do("sync");
  // The spaces around the name are ignored.
  EXPECT_EQ(Do("install", {{"name", " tool "}})["scan"]["status"], "ok");
  const ApiResponse refused = worker_.Api().Post(kLibrary + "/install", R"({"name": "hostile"})");
  EXPECT_THAT(refused.Refusal(), StartsWith("400 refused: "));
  EXPECT_EQ(refused.JSON()["scan"]["status"], "blocked");

  publisher_.PublishIndex({publisher_.Entry("tool", "2", SkillZip("tool", "two"))});
  EXPECT_EQ(Do("sync")["status"]["updates"][0]["incoming"], "2");
  EXPECT_TRUE(worker_.Api().Get(kLibrary + "/catalog?q=TOOL").JSON()["entries"][0]["update"].Bool());
  EXPECT_THAT(IncomingDiff(), HasSubstr("+ two\n- one\n"));
  // The library's own pin stays empty, since versions are held per skill, as in tool@1 below.
  EXPECT_EQ(Do("update", {{"name", "tool"}})["source"]["pinned_sha"], "");
  EXPECT_EQ(RegisteredBody(), "two");
  EXPECT_EQ(Do("rollback", {{"name", "tool"}})["pin"], "tool@1");
  EXPECT_EQ(RegisteredBody(), "one");
}

}  // namespace
}  // namespace qv::test
