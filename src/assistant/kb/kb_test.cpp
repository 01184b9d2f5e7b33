/*
 * Checks route normalisation, topic scoring, selection under a size budget, reading of topic
 * files, the page block, the assembled prompt and the interface language. The KbPackTest cases
 * write topic files and a manifest into a temporary directory first and then build a Pack on it,
 * so what a case expects can be read from the files it writes. The KbHandbookTest cases read
 * docs/assistant from the source tree instead, so an edit to the handbook alone can make them
 * fail.
 */
#include "assistant/kb/kb.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/log_capture.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv::kb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A topic without a file, which is enough for scoring; the fixed ID plays no part in the expected
// scores.
ManifestTopic WithKeywords(std::vector<std::string> keywords, std::vector<std::string> routes = {},
                           bool always = false) {
  return {.ID = "t", .Keywords = std::move(keywords), .Routes = std::move(routes), .Always = always};
}

// Only a segment made wholly of digits is replaced, so "42a" stays. Blanks around the route and a
// slash at its end are dropped, and an empty route counts as the root.
TEST(KbRouteTest, NumericSegmentsBecomePlaceholders) {
  EXPECT_EQ(NormalizeRoute("/tasks/42"), "/tasks/[id]");
  EXPECT_EQ(NormalizeRoute(" /repos/7/8/ "), "/repos/[id]/[id]");
  EXPECT_EQ(NormalizeRoute("/"), "/");
  EXPECT_EQ(NormalizeRoute(""), "/");
  EXPECT_EQ(NormalizeRoute("/tasks/42a"), "/tasks/42a");
}

// A single word scores 4 and the two-word phrase 6, whatever the case on either side. Words match
// whole, so "setup" is not found in "setups", and a keyword with a hyphen scores 0 even where the
// message holds it letter for letter.
TEST(KbScoreTest, KeywordsMatchWordsAndPhrases) {
  struct Case {
    std::string Keyword;
    std::string Message;
    double Score;
  };
  for (const Case& c : std::vector<Case>{{"api key", "How do I add an API key?", 6},
                                         {"Vault", "where is the vault?", 4},
                                         {"setup", "setups", 0},
                                         {"api-key", "my api-key is wrong", 0}}) {
    EXPECT_EQ(ScoreTopic(c.Message, "/", WithKeywords({c.Keyword})).Keyword, c.Score) << c.Keyword;
  }
}

// The manifest lists the placeholder form, so a concrete route has to be normalised before
// scoring: "/tasks/42/" becomes "/tasks/[id]" and scores 100. An always-on topic gets 50 on a
// route that it does not list.
TEST(KbScoreTest, RoutesAndAlwaysGiveContext) {
  const ManifestTopic tasks = WithKeywords({}, {"/tasks", "/tasks/[id]"});
  EXPECT_EQ(ScoreTopic("", NormalizeRoute("/tasks/42/"), tasks).Context, 100);
  EXPECT_EQ(ScoreTopic("", NormalizeRoute("/tasks"), tasks).Context, 110);
  EXPECT_EQ(ScoreTopic("", "/elsewhere", WithKeywords({}, {}, true)).Context, 50);
}

class KbPackTest : public ::testing::Test {
 protected:
  // Topics a, b, c with bodies of the given sizes, all matching the word "vault", in this order.
  Pack WithBodies(size_t a, size_t b, size_t c) {
    dir_.Write("a.md", std::string(a, 'a'));
    dir_.Write("b.md", std::string(b, 'b'));
    dir_.Write("c.md", std::string(c, 'c'));
    // The keyword counts fall from three to one in manifest order, so ranking by score and
    // breaking ties by position both give a, b, c. The topic "none" shares a.md but lists a word
    // that the messages lack, so it must not turn up in a selection.
    dir_.Write("00-manifest.json", R"({"topics": [
      {"id": "a", "file": "a.md", "keywords": ["vault", "vault", "vault"]},
      {"id": "b", "file": "b.md", "keywords": ["vault", "vault"]},
      {"id": "c", "file": "c.md", "keywords": ["vault"]},
      {"id": "none", "file": "a.md", "keywords": ["other"]}]})");
    return Pack(dir_.Path());
  }

  // Reduces topics to their IDs, so that ElementsAre checks both which were chosen and their
  // order.
  static std::vector<std::string> IDs(const std::vector<Topic>& topics) {
    std::vector<std::string> ids;
    for (const Topic& topic : topics) ids.push_back(topic.ID);
    return ids;
  }

  // GoogleTest builds a new fixture object for each test, so the files written by one test are not
  // seen by another.
  test::TempDir dir_;
};

// The best topic is taken even when it alone exceeds the budget: a has 12000 against 9000, and
// nothing fits after it. In the second call a takes 5000, b would bring the sum to 11000 and is
// passed over, and c still fits at 8000. A topic that is too large therefore does not end the
// search.
TEST_F(KbPackTest, BudgetTakesTheBestAndWhatStillFits) {
  EXPECT_THAT(IDs(WithBodies(12000, 5000, 3000).SelectTopics("the vault", "/", 9000)), ElementsAre("a"));
  EXPECT_THAT(IDs(WithBodies(5000, 6000, 3000).SelectTopics("the vault", "/", 9000)), ElementsAre("a", "c"));
}

// Equal scores leave x before y as in the manifest. Room left in the budget is not filled with
// topics that match nothing, so an unrelated message gives an empty list.
TEST_F(KbPackTest, UnscoredTopicsAreLeftOutAndTiesKeepManifestOrder) {
  dir_.Write("x.md", "x");
  dir_.Write("y.md", "y");
  dir_.Write("00-manifest.json", R"({"topics": [
    {"id": "x", "file": "x.md", "keywords": ["deploy"]},
    {"id": "y", "file": "y.md", "keywords": ["deploy"]},
    {"id": "z", "file": "x.md", "keywords": ["nothing"]}]})");
  Pack pack(dir_.Path());
  EXPECT_THAT(IDs(pack.SelectTopics("how do I deploy", "/", 9000)), ElementsAre("x", "y"));
  EXPECT_TRUE(pack.SelectTopics("unrelated", "/", 9000).empty());
}

TEST_F(KbPackTest, ATopicOutsideTheFolderIsRefused) {
  test::LogCapture log;
  // The file exists one level above the pack's folder, so the empty result below comes from the
  // refusal and not from a missing file.
  dir_.Write("outside.md", "secret");
  dir_.Write("pack/guides/vault.md", "  inside  ");
  Pack pack(dir_.Path("pack"), log.Logger());
  EXPECT_EQ(pack.ReadTopic("../outside.md"), "");
  EXPECT_THAT(log.Text(), HasSubstr("Assistant topic escapes docs root"));
  // A path into a subfolder is allowed, and the body comes back trimmed.
  EXPECT_EQ(pack.ReadTopic("guides/vault.md"), "inside");
}

TEST_F(KbPackTest, PageBlockNamesThePageTheScreenAndTheItem) {
  dir_.Write("00-manifest.json", R"({"screens": {"/settings": "Settings", "/tasks/[id]": "Task"}})");
  Pack pack(dir_.Path());
  const auto page = [](std::string route, std::string title, std::string entity) {
    return std::optional<PageContext>(
        PageContext{.Route = std::move(route), .Title = std::move(title), .Entity = {std::move(entity)}});
  };
  EXPECT_THAT(RenderPageContext(page("/settings", "", ""), "", pack), HasSubstr("- Screen: Settings\n"));
  // A title sent with the page wins over the manifest's name for the same route.
  EXPECT_THAT(RenderPageContext(page("/settings", "Mine", ""), "", pack), HasSubstr("- Screen: Mine\n"));
  const std::string task = RenderPageContext(
      page("/tasks/9", "",
           R"({"kind": "task", "task_key": "ABC-12", "id": 42, "parent": null, "tags": [], "note": ""})"),
      "", pack);
  // The page line keeps the real route while the screen is looked up under "/tasks/[id]". The kind
  // becomes the label, the other members keep their order, and null, the empty list and the empty
  // string are left out.
  EXPECT_THAT(task,
              HasSubstr("- Page: `/tasks/9`\n- Screen: Task\n- Viewing task: task_key=ABC-12, id=42\n"));
  // An object that holds only a kind still yields the line, without a colon.
  EXPECT_THAT(RenderPageContext(page("/x", "", R"({"kind": "repo"})"), "", pack),
              HasSubstr("- Viewing repo\n"));
  EXPECT_THAT(RenderPageContext(page("/x", "", R"({"ratio": 1.5, "ok": true, "ids": [1,2]})"), "", pack),
              HasSubstr("- Viewing item: ratio=1.5, ok=true, ids=[1,2]\n"));
  // A fault part way keeps the members read before it.
  EXPECT_THAT(RenderPageContext(page("/x", "", R"({"kind": "task", "id": 42, "note": "cut)"), "", pack),
              HasSubstr("- Viewing task: id=42\n"));
  // Members are reported as they are read, so a repeated name appears twice.
  EXPECT_THAT(RenderPageContext(page("/x", "", R"({"id": 7, "id": 8, oops})"), "", pack),
              HasSubstr("- Viewing item: id=7, id=8\n"));
  // None of these yields a complete member: one object is empty, two texts are no object, and the
  // last breaks at its first key.
  for (const std::string entity : {"{}", "[1]", "null", "{oops}"}) {
    EXPECT_THAT(RenderPageContext(page("/x", "", entity), "", pack), Not(HasSubstr("Viewing"))) << entity;
  }
  EXPECT_EQ(RenderPageContext(std::nullopt, "", pack), "");
}

TEST_F(KbPackTest, PromptWithoutHandbookSaysSo) {
  Pack empty("");
  const std::string prompt = BuildSystemPromptWithCatalog({}, std::nullopt, "", false, "", empty);
  EXPECT_TRUE(prompt.starts_with("You are the Ask Agent assistant built into this platform's dashboard."));
  EXPECT_TRUE(prompt.ends_with("say when you are unsure.)"));
  // With neither a page nor a route there is no page block, so the trimmed catalog is followed
  // directly by the handbook, which closes the prompt.
  const std::string tools = BuildSystemPromptWithCatalog({{"a", "A", "body one"}, {"b", "B", "body two"}},
                                                         std::nullopt, "", true, "  catalog  ", empty);
  EXPECT_THAT(tools, HasSubstr("propose_action"));
  EXPECT_THAT(tools, HasSubstr("\n\ncatalog\n\n"));
  EXPECT_TRUE(tools.ends_with("## Handbook\n\nbody one\n\n---\n\nbody two"));
}

// Quotes and blanks around a code are removed, but its case must match: "DE" falls back to "en"
// just as the unsupported "fr" does.
TEST(KbLanguageTest, OnlySupportedCodesPass) {
  EXPECT_EQ(InterfaceLanguage("\"de\""), "de");
  EXPECT_EQ(InterfaceLanguage(" ko "), "ko");
  EXPECT_EQ(InterfaceLanguage("pt-BR"), "pt-BR");
  EXPECT_EQ(InterfaceLanguage("DE"), "en");
  EXPECT_EQ(InterfaceLanguage("fr"), "en");
}

}  // namespace
}  // namespace qv::kb

namespace qv::kb {
namespace {

TEST(KbHandbookTest, ShippedTopicsLieInsideTheFolderWithinTheirSize) {
  const std::string folder = test::SourcePath("docs/assistant");
  Pack pack(folder);
  const Manifest& manifest = pack.Loaded();
  // Stops here when too few topics were loaded, since the loop below would pass over an empty
  // manifest without checking anything.
  ASSERT_GE(manifest.Topics.size(), 12u);
  for (const ManifestTopic& topic : manifest.Topics) {
    const std::string body = pack.ReadTopic(topic.File);
    // ReadTopic gives an empty text for a path outside the folder, so this check covers the
    // location as well as the content.
    EXPECT_FALSE(body.empty()) << topic.File;
    EXPECT_LT(body.size(), 2500u) << topic.File;
    for (const std::string& keyword : topic.Keywords) EXPECT_EQ(keyword, ToLower(keyword)) << topic.ID;
  }
}

// Only the first topic is compared, and others may follow it. A new or changed keyword can move
// another topic to the front and fail a case here. In the "/skills" case the question names no
// subject, so the route is the hint.
TEST(KbHandbookTest, TypicalQuestionsFindTheirTopicFirst) {
  Pack pack(test::SourcePath("docs/assistant"));
  const struct {
    std::string Question;
    std::string Route;
    std::string Topic;
  } cases[] = {
      {"How do I set DATABASE_URL for postgres?", "/", "first-setup"},
      {"Where do I store my GitHub token in the vault?", "/", "secrets"},
      {"Why is my task failed and how do I retry it?", "/", "tasks"},
      {"How do I open a pull request for each task?", "/", "repositories"},
      {"How do I restore a backup?", "/", "backups"},
      {"Send me a Telegram message when a task ends", "/", "notifications"},
      {"Which model and billing mode does it use?", "/", "models"},
      {"How do I add an MCP server?", "/", "mcp"},
      {"What does /usage do in Ask Agent?", "/", "ask"},
      {"Run a skill every day", "/schedules", "schedules"},
      {"connection refused, how do I fix it", "/", "fixes"},
      {"can I change anything here?", "/skills", "skills"},
  };
  for (const auto& c : cases) {
    const std::vector<Topic> topics = pack.SelectTopics(c.Question, c.Route, 9000);
    // Must stop the test, because front() on an empty vector is undefined.
    ASSERT_FALSE(topics.empty()) << c.Question;
    EXPECT_EQ(topics.front().ID, c.Topic) << c.Question;
  }
}

}  // namespace
}  // namespace qv::kb
