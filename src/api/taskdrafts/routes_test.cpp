/*
 * Checks title derivation as a plain function, and the draft and backlog routes by requests
 * against a test database. The requests carry no token, so these routes have to answer without
 * one. Each test first stores the rows that it needs, then compares answers or exact refusal
 * texts. The last one also serves the routes with no database, where some requests are refused and
 * others still get an empty answer.
 */
#include "api/taskdrafts/routes.h"

#include <cstdint>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/taskdrafts/identity.h"
#include "api/testing.h"
#include "base/text.h"

namespace qv::api::taskdrafts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A full stop ends the sentence only when more text follows after a space, so "v1.2." keeps its
// dots. Lengths count characters and not bytes: 100 two-byte letters fit, 150 are cut to 100 and
// an ellipsis. In the last case the cut at 100 would fall among the b's, so the title goes back to
// the word before and drops the punctuation in between.
TEST(DeriveTaskTitleTest, TakesTheFirstSentenceOfTheFirstLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"fix  the\tparser. Then rest.", "Fix the parser"},
      {"énd with v1.2.", "Énd with v1.2."},
      {"one\rtwo", "One"},
      {"<p></p><p>a <b>bold</b> &amp; b</p><p>second</p>", "A bold & b"},
      {"<p><br/></p><!-- note -->", "Generated Task"},
      {Repeat("É", 100), Repeat("É", 100)},
      {Repeat("É", 150), Repeat("É", 100) + "…"},
      {Repeat("A", 90) + ", - " + Repeat("b", 20), Repeat("A", 90) + "…"},
  };
  for (const auto& [description, title] : cases) EXPECT_EQ(DeriveTaskTitle(description), title);
}

class TaskDraftsTest : public test::RouteTest {
 protected:
  const test::ApiClient api_ = Serve(Register).WithoutToken();
};

TEST_F(TaskDraftsTest, KeyAndTitleAreNumberedEachOnItsOwn) {
  const int64_t repo = db_.InsertRepo({{"name", "my-repo"}, {"claude_model", "opus"}});
  // A blank task type counts as none and comes back as "coding".
  const std::string body = json::Encode(
      json::Object{{"description", "fix login bug. Soon."}, {"repo_id", repo}, {"task_type", " "}});
  EXPECT_EQ(api_.Post("/internal/generate-task", body).JSON(),
            (json::Object{{"title", "Fix login bug"},
                          {"description", "fix login bug. Soon."},
                          {"acceptance", "All tests pass and requirements met."},
                          {"task_type", "coding"},
                          {"task_key", "MR-C-FIX-LOGIN-BUG-1"},
                          {"agent_vendor", "anthropic"},
                          {"claude_model", "opus"}}));

  // Case and outer spaces do not make a key or title free. The two rows take the plain title and
  // its "(2)", so the title moves on to 3, while only one key is taken and the key moves on to 2.
  db_.InsertTask({{"task_key", "mr-c-fix-login-bug-1"}, {"title", " FIX login bug "}});
  db_.InsertTask({{"title", "Fix login bug (2)"}});
  const json::Value draft = api_.Post("/internal/generate-task", body).JSON();
  EXPECT_EQ(draft["task_key"], "MR-C-FIX-LOGIN-BUG-2");
  EXPECT_EQ(draft["title"], "Fix login bug (3)");

  // An unknown repository is no error: the draft is still made, without the agent fields.
  const json::Value unbound =
      api_.Post("/internal/generate-task", R"({"description": "a", "repo_id": 99})").JSON();
  EXPECT_EQ(unbound["title"], "A");
  EXPECT_FALSE(unbound.Has("agent_vendor"));
}

TEST_F(TaskDraftsTest, ResolvesTheBacklogOfAPathOrOfATasksTexts) {
  const int64_t folder = db_.Insert("ideas", {{"kind", "folder"}, {"title", "Auth"}});
  db_.Insert("ideas", {{"kind", "idea"}, {"title", "Rotate keys"}, {"parent_id", folder}});
  // The braced word is no folder name, so it must not turn up as unresolved below.
  db_.InsertTask({{"task_key", "AB-1"}, {"acceptance", R"(Done with @Backlog: "Auth", {really})"}});

  for (const char* target : {"/internal/backlog?path=Auth", "/internal/tasks/AB-1/backlog",
                             "/internal/tasks/unknown/backlog?path=Auth"}) {
    const json::Value answer = api_.Get(target).JSON();
    EXPECT_EQ(answer["folders"][0]["folder_id"], folder) << target;
    EXPECT_THAT(answer["markdown"].String(), HasSubstr("Rotate keys"));
    EXPECT_TRUE(answer["unresolved"].IsNull());
  }
  // A path in the query wins over the task's own texts, which do name a folder that exists.
  const json::Value missing = api_.Get("/internal/tasks/AB-1/backlog?path=Nope").JSON();
  EXPECT_EQ(missing["task_key"], "AB-1");
  EXPECT_THAT(missing["unresolved"].Strings(), ElementsAre("Nope"));
  EXPECT_EQ(missing["markdown"], "");
}

TEST_F(TaskDraftsTest, RefusesBadInputAndAMissingDatabase) {
  for (const char* body : {"", "{", R"({"description": " "})", R"({"description": "a", "repo_id": "1"})"}) {
    EXPECT_EQ(api_.Post("/internal/generate-task", body).Refusal(), "400 A task description is required");
  }
  EXPECT_EQ(api_.Post("/internal/generate-task", R"({"description": ")" + std::string(9 << 20, 'x') + "\"}")
                .Refusal(),
            "413 request body too large: a body may hold at most 8 MiB");
  EXPECT_EQ(api_.Get("/internal/backlog").Refusal(), "400 path query parameter is required");
  EXPECT_EQ(api_.Get("/internal/tasks/AB-1/backlog").Refusal(), "404 task not found");

  const test::ApiClient api = ServeWithoutDatabase(Register);
  EXPECT_EQ(api.Post("/internal/generate-task", R"({"description": "a"})").Refusal(),
            "503 Could not check task key and title uniqueness. Please try again.");
  EXPECT_EQ(api.Get("/internal/tasks/AB-1/backlog").Refusal(), "404 database not configured");
  EXPECT_EQ(api.Get("/internal/backlog?path=Auth").JSON(),
            (json::Object{{"ok", true}, {"folders", nullptr}, {"unresolved", nullptr}, {"markdown", ""}}));
}

}  // namespace
}  // namespace qv::api::taskdrafts
