#include "api/skilllibraries/routes.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/skilllibraries/handlers.h"
#include "api/testing.h"
#include "base/text.h"
#include "platform/httpx/body.h"
#include "skills/format/testing.h"
#include "skills/providers/providers.h"
#include "skills/providers/testing.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::api::skilllibraries {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kSources = "/internal/skill-sources";
const std::string kFirst = kSources + "/1";

class SkillLibrariesTest : public test::RouteTest {
 protected:
  SkillLibrariesTest() {
    skills::RegisterFetchedLibraryKinds();
    config_.Set("SKILL_SOURCES_ALLOW_PRIVATE", "true");
  }

  // `fields` add to or replace those of a git library.
  test::ApiResponse Create(const json::Object& fields = {}) const {
    json::Object body{{"name", "lib"}, {"kind", "git"}, {"location", "https://example.test/a.git"}};
    body.Merge(fields);
    return api_.Post(kSources, json::Encode(body));
  }

  json::Value Change(std::string_view body) const { return api_.Patch(kFirst, body).JSON()["source"]; }

  test::ApiClient api_ = Serve(Register);
};

TEST_F(SkillLibrariesTest, CreateCleansItsInput) {
  const json::Value source = Create({{"name", " My.Lib "},
                                     {"kind", " GIT "},
                                     {"config", json::Object{{"sha256", " ABC "}, {"token", "x"}}},
                                     {"trust", " Trusted "}})
                                 .JSON()["source"];
  EXPECT_EQ(source, test::Must(json::Parse(R"({
      "id": 1, "name": "my.lib", "kind": "git", "location": "https://example.test/a.git", "ref": "",
      "pinned_sha": "", "exclude": ["deprecated"], "enabled": true, "priority": 100, "builtin": false,
      "last_synced_at": null, "last_error": "", "skill_count": 0, "config": {"sha256": "abc"},
      "capabilities": {"writable": false, "pinned": true, "needs_credential": false, "remote": true,
                       "store_on_disk": true, "catalog": false},
      "has_credential": false, "trust": "trusted", "auto_update": false})")));
  EXPECT_EQ(db_.Get<std::string>("SELECT config::text FROM skill_sources"), R"({"sha256": "abc"})");
  EXPECT_EQ(Create({{"name", "my.lib"}}).Refusal(), R"(409 a library named "my.lib" already exists)");
}

TEST_F(SkillLibrariesTest, ARefusedCreateLeavesNoRow) {
  const test::ScopedSecrets no_key;
  const std::pair<json::Object, std::string> cases[] = {
      {{{"name", "LOCAL"}}, "400 invalid library name: "},
      {{{"name", "../up"}}, "400 invalid library name: "},
      {{{"config", json::Array{}}}, "400 config must be a JSON object"},
      {{{"kind", "svn"}}, "400 kind must be one of archive, dir, git, index, remote"},
      {{{"location", "ssh://me:pw@example.test/a"}}, "400 remove the credentials from the URL"},
      {{{"trust", "verified"}}, "400 trust must be 'unverified' or 'trusted'"},
      {{{"ref", Repeat("x", 65'536)}}, "413 request body too large: a body may hold at most 64 KiB"},
      {{{"credential", "token-1234"}}, "400 a git library takes no credential"},
      {{{"kind", "index"}, {"credential", "token-1234"}},
       "400 a library credential needs the secrets store"}};
  for (const auto& [fields, refusal] : cases) EXPECT_THAT(Create(fields).Refusal(), StartsWith(refusal));
  EXPECT_EQ(db_.Count("skill_sources"), 0);
}

TEST_F(SkillLibrariesTest, OnlyAnotherRefClearsThePin) {
  Create({{"ref", "main"}});
  db_.Exec("UPDATE skill_sources SET pinned_sha = 'abc'");
  const json::Value changed =
      Change(R"({"ref": " main ", "exclude": [" /old/ ", "", "/"], "priority": null})");
  EXPECT_EQ(changed["pinned_sha"], "abc");
  EXPECT_EQ(changed["priority"], 100);
  EXPECT_THAT(changed["exclude"].Strings(), ElementsAre("old"));
  EXPECT_EQ(Change(R"({"ref": "next"})")["pinned_sha"], "");

  EXPECT_EQ(api_.Patch(kFirst, R"({"enabled": false, "trust": "x"})").Status, 400);
  EXPECT_EQ(db_.Count("skill_sources WHERE enabled"), 1);
  EXPECT_EQ(api_.Patch(kFirst, R"({"enabled": false, "credential": "token-1234"})").Status, 400);
  EXPECT_EQ(db_.Count("skill_sources WHERE enabled"), 0);
}

TEST_F(SkillLibrariesTest, ACredentialIsUsedButNeverShown) {
  const test::ScopedVault vault(&db_.Pool());
  const std::string token = "library-token-77";
  test::SkillPublisher publisher;
  publisher.Server().On("GET /index.json", 200, json::Encode(json::Object{{"format", token}}));
  const test::ApiResponse created =
      Create({{"kind", "index"}, {"location", publisher.IndexURL()}, {"credential", token}});
  EXPECT_TRUE(created.JSON()["source"]["has_credential"].Bool());
  EXPECT_EQ(db_.Get<std::string>("SELECT credential_ref FROM skill_sources"), "vault:skillsource:1/TOKEN");

  const test::ApiResponse synced = api_.Post(kFirst + "/sync");
  EXPECT_THAT(synced.Refusal(), StartsWith("502 unsupported index format"));
  EXPECT_EQ(publisher.Server().Last().Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(db_.Count("skill_sources WHERE last_error <> '' AND last_synced_at IS NOT NULL"), 1);
  EXPECT_THAT(created.Body + synced.Body + api_.Get(kSources).Body + log_.Text(), Not(HasSubstr(token)));

  publisher.PublishIndex(
      {json::Object{{"name", "tool"}, {"archive_url", "//?key=" + token}, {"sha256", Repeat("a", 64)}}});
  ASSERT_EQ(api_.Post(kFirst + "/sync").Status, 200);
  for (const test::ApiResponse& answer :
       {api_.WithoutToken().Get(kFirst + "/catalog"), api_.Post(kFirst + "/install", R"({"name": "tool"})"),
        api_.Post(kFirst + "/update", R"({"name": "tool"})")}) {
    EXPECT_THAT(answer.Body, HasSubstr("?key=["));
  }

  const auto stored = [] {
    return test::Must(vault::Active()->Get(Context::Background(), "skillsource:1/TOKEN")).has_value();
  };
  EXPECT_FALSE(Change(R"({"credential": "other-token", "clear_credential": true})")["has_credential"].Bool());
  EXPECT_FALSE(stored());
  Change(R"({"credential": "other-token"})");
  EXPECT_TRUE(stored());
  EXPECT_EQ(api_.Delete(kFirst).Status, 200);
  EXPECT_FALSE(stored());
}

// Takes the place of the remote kind. The client leaves during a sync or a removal.
class AbandonedProvider final : public skills::SkillSourceProvider {
 public:
  const CancelScope Client = Context::Background().WithCancel();

  std::string_view Kind() const override { return skills::kKindRemote; }
  skills::SourceCaps Capabilities() const override { return {}; }
  Status ValidateLocation(std::string_view, const json::Raw&) const override { return {}; }

  Result<skills::SourceSyncStatus> Sync(const Context&, const skills::SkillSource&) override {
    Client.Cancel();
    return skills::SourceSyncStatus{.PinnedSHA = "new"};
  }

  Result<std::string> Update(const Context&, const skills::SkillSource&, std::string_view) override {
    return Error("no pin");
  }

  Result<std::vector<skills::Skill>> Discover(const Context&, const skills::SkillSource&,
                                              skills::Bodies) override {
    return std::vector<skills::Skill>{{.Name = "tool", .PromptOnly = true}};
  }

  Status Remove(const Context& ctx, const skills::SkillSource&) override {
    Client.Cancel();
    return ctx.Check();
  }
};

TEST_F(SkillLibrariesTest, FinishesWhatItBeganWhenTheClientLeaves) {
  Create({{"kind", "remote"}});
  for (const auto handler : {Sync, Delete}) {
    const auto provider = std::make_shared<AbandonedProvider>();
    skills::RegisterSkillSourceProvider(provider);
    httpx::StringReader body("");
    EXPECT_OK(handler(deps_, {.Ctx = provider->Client, .Body = body, .PathValues = {{"id", "1"}}}));
    EXPECT_EQ(db_.Count("skill_sources WHERE pinned_sha <> 'new'"), 0);
    EXPECT_EQ(db_.Count("skills WHERE name = 'tool'"), 1);
  }
  skills::RegisterFetchedLibraryKinds();
}

TEST_F(SkillLibrariesTest, RefusesWhatAKindCannotDo) {
  test::WriteSkill(config_.Root(), "shelf/a");
  Create({{"kind", "dir"}, {"location", config_.Root().Path("shelf")}});
  EXPECT_EQ(api_.Post(kFirst + "/update").Refusal(),
            "400 only a pinned library (git, archive, index) has a pin to move");
  EXPECT_EQ(api_.Post(kFirst + "/install").Refusal(),
            "400 only an index or remote library installs catalogue entries");
  EXPECT_EQ(api_.Post(kFirst + "/rollback").Refusal(), "400 a dir library keeps no previous version");
  EXPECT_EQ(api_.Get(kFirst + "/catalog").Refusal(), "400 only an index or remote library has a catalogue");
  EXPECT_EQ(api_.Get("/internal/skills/LIB:a/diff").Refusal(),
            "409 a dir library has no incoming version to compare");
  EXPECT_EQ(api_.Delete(kFirst).Status, 200);
  EXPECT_TRUE(config_.Root().Exists("shelf/a/SKILL.md"));
}

TEST_F(SkillLibrariesTest, PathsMustNameSomething) {
  EXPECT_EQ(api_.Delete(kSources + "/0").Refusal(),
            "400 invalid library id (the built-in local library has no row)");
  EXPECT_EQ(api_.Delete(kSources + "/9").Refusal(), "404 library not found");
  EXPECT_EQ(api_.Delete(kSources + "/99999999999").Refusal(), "404 library not found");
  EXPECT_EQ(api_.Get("/internal/skills/-x/diff").Refusal(), "400 invalid skill name");
  EXPECT_EQ(api_.Get("/internal/skills/X/diff").Refusal(), R"(404 skill "x" not found)");
}

TEST_F(SkillLibrariesTest, ListsWithoutDatabaseOrToken) {
  const test::ApiClient api = ServeWithoutDatabase(Register);
  const json::Value listed = api.WithoutToken().Get(kSources).JSON();
  EXPECT_TRUE(listed["sources"][0]["capabilities"]["writable"].Bool());
  EXPECT_FALSE(listed.Has("error"));
  EXPECT_EQ(api.WithoutToken().Get("/internal/skill-source-kinds").JSON()["kinds"][0]["kind"], "archive");
  EXPECT_EQ(api.WithoutToken().Get("/internal/skills/a/diff").Status, 401);
  EXPECT_EQ(api.Post(kSources, "{}").Refusal(), "503 skill libraries need the database");
  EXPECT_EQ(api.Post(kSources + "/x/sync").Refusal(), "503 skill libraries need the database");
}

}  // namespace
}  // namespace qv::api::skilllibraries
