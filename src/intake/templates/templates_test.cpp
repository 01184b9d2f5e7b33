/*
 * Checks template defaults and task insertion against a test database, and placeholder rendering
 * on plain values. The database tests go through a fixture that stores a template, loads its
 * defaults, inserts a task with them and compares the columns read back. A wrong default therefore
 * shows up as a wrong stored value, whether loading or insertion caused it. The rendering test
 * needs no database and runs from a table of templates and results.
 */
#include "intake/templates/templates.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/config/testing.h"
#include "support/database.h"

namespace qv::templates {
namespace {

using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                       std::optional<std::string>, std::string, std::string, std::optional<int64_t>, bool,
                       std::optional<std::string>>;

// The helpers are const, yet they write to the database; only the key counter has to be mutable
// for that.
class TaskTemplatesTest : public ::testing::Test {
 protected:
  // Inserts a task with the defaults of `template_id` and reads back what it lent.
  Row Lent(std::optional<int64_t> template_id, TaskInsert task = {}) const {
    // The defaults are read through the pool before the transaction opens, in the order that the
    // header asks of callers.
    const TaskDefaults defaults = LoadTaskDefaults(ctx_, &db_.Pool(), template_id);
    // A fresh key for each call, T-1, T-2 and so on, lets one test insert several tasks without a
    // clash.
    task.TaskKey = "T-" + std::to_string(++count_);
    task.Defaults = defaults;
    db::Tx tx = test::Must(db_.Pool().Begin(ctx_));
    const int64_t id = test::Must(InsertTaskFromTemplate(ctx_, tx, task));
    EXPECT_OK(tx.Commit(ctx_));
    // The row is read through the pool and not through `tx`, so the commit above has to come
    // first.
    return db_.Get<Row>(
        "SELECT agent_vendor, claude_model, backup_vendor, backup_model, git_flow, claude_mode, max_turns, "
        "skip_verify, acceptance FROM tasks WHERE id = $1",
        id);
  }

  int64_t Template(const json::Object& columns) const {
    json::Object row{{"name", "t"}};
    row.Merge(columns);
    return db_.Insert("task_templates", row);
  }

  const Context ctx_ = Context::Background();
  test::ScopedConfig config_;
  test::Database db_;
  mutable int count_ = 0;
};

// The system model must appear as the backup and leave the main vendor and model alone. An unknown
// template id has to give the same row as no id.
TEST_F(TaskTemplatesTest, WithoutTemplateTheBuiltInDefaultsApply) {
  db_.SetSetting("system_llm_vendor", "openai");
  db_.SetSetting("system_llm_model", "gpt-x");
  const Row expected{"anthropic", std::nullopt, "openai", "gpt-x", "branch", "max", std::nullopt, false, ""};
  EXPECT_EQ(Lent(std::nullopt), expected);
  EXPECT_EQ(Lent(987654), expected) << "a template that cannot be read";
}

TEST_F(TaskTemplatesTest, TheTemplateLendsItsColumnsAndANullKeepsOnlyThatDefault) {
  // Every column set here differs from its built-in value, so a column that was not copied would
  // show. The padded, upper-case mode also has to come out as "api".
  const int64_t full = Template({{"agent_vendor", "openai"},
                                 {"claude_model", "gpt-5"},
                                 {"git_flow", "patch"},
                                 {"claude_mode", " API "},
                                 {"max_turns", 12},
                                 {"skip_verify", true},
                                 {"acceptance", "tests pass"}});
  EXPECT_EQ(Lent(full),
            (Row{"openai", "gpt-5", std::nullopt, std::nullopt, "patch", "api", 12, true, "tests pass"}));

  // The NULLs stand beside a set vendor, which shows that the fields are overlaid one by one and
  // not as a whole row.
  const int64_t sparse = Template({{"agent_vendor", "google"},
                                   {"git_flow", nullptr},
                                   {"claude_mode", nullptr},
                                   {"skip_verify", nullptr},
                                   {"acceptance", nullptr}});
  EXPECT_EQ(Lent(sparse), (Row{"google", std::nullopt, std::nullopt, std::nullopt, "branch", "max",
                               std::nullopt, false, ""}))
      << "the vendor survives the NULLs beside it";

  // An empty mode is a value and not a NULL, so it passes through the normalising call and comes
  // out as "max".
  for (const auto& [mode, stored] : {std::pair{" Max ", "max"}, {"API", "api"}, {"", "max"}}) {
    EXPECT_EQ(std::get<5>(Lent(Template({{"claude_mode", mode}}))), stored) << Quoted(mode);
  }
}

TEST_F(TaskTemplatesTest, InsertionFillsThePendingRow) {
  const int64_t repo = db_.InsertRepo();
  const int64_t with_acceptance = Template({{"acceptance", "from the template"}});
  // Acceptance has two sources: the task's own text wins, and the template's is used when the
  // task's is empty.
  EXPECT_EQ(std::get<8>(Lent(with_acceptance, {.Acceptance = "mine"})), "mine");
  EXPECT_EQ(std::get<8>(Lent(with_acceptance)), "from the template");

  // 0 and 5 lie just outside the accepted range and fall back to 3, while 1 and 4 are its ends and
  // must pass unchanged.
  for (const auto& [given, stored] : {std::pair{0, 3}, {5, 3}, {1, 1}, {4, 4}}) {
    Lent(std::nullopt, {.RepoID = repo, .Priority = given});
    EXPECT_EQ(db_.Get("SELECT priority FROM tasks ORDER BY id DESC LIMIT 1"), stored) << given;
  }
  // The row read is the last one the loop inserted, with nothing set but repository and priority.
  // The coalesce is needed because joining a NULL with || would make the whole string NULL. Both
  // "{}" are empty arrays.
  EXPECT_EQ(db_.Get<std::string>("SELECT status || task_type || labels::text || skill_ids::text || "
                                 "coalesce(skill_params::text, 'NULL') FROM tasks ORDER BY id DESC LIMIT 1"),
            "pendingcoding{}{}NULL");

  const int64_t skill = db_.Insert("skills", {{"name", "webhook"}});
  Lent(std::nullopt, {.TaskType = "skill",
                      .Labels = {"a", "b"},
                      .SkillID = skill,
                      .SkillParams = R"({"mode":"plan"})",
                      .SkillIDs = {skill}});
  // PostgreSQL prints jsonb with a space after the colon, so the expected text differs from what
  // was given. The doubled braces are fmt's way of writing single ones; with skill id 7 the end
  // reads {7}.
  EXPECT_EQ(db_.Get<std::string>("SELECT task_type || labels::text || skill_params::text || skill_ids::text "
                                 "FROM tasks ORDER BY id DESC LIMIT 1"),
            fmt::format(R"(skill{{a,b}}{{"mode": "plan"}}{{{}}})", skill));
}

// One key repeats a stored task's and the other has 65 characters, too long for its column.
// Neither may come back as a success.
TEST_F(TaskTemplatesTest, InsertionReportsTheDatabaseError) {
  const TaskDefaults defaults = LoadTaskDefaults(ctx_, &db_.Pool(), std::nullopt);
  db_.InsertTask({{"task_key", "DUP-1"}});
  for (const TaskInsert& task : {TaskInsert{.TaskKey = "DUP-1", .Defaults = defaults},
                                 TaskInsert{.TaskKey = std::string(65, 'K'), .Defaults = defaults}}) {
    // Each case opens its own transaction, because PostgreSQL refuses further statements in one
    // that has already failed; the second case would then fail for the wrong reason.
    db::Tx tx = test::Must(db_.Pool().Begin(ctx_));
    EXPECT_FALSE(InsertTaskFromTemplate(ctx_, tx, task)) << task.TaskKey;
  }
}

TEST(RenderMustacheTest, FillsPlaceholdersFromTheValues) {
  // The values hold a "name" of their own, which must lose to the name passed as an argument. The
  // large and small numbers cover the switch to exponent form: 1000000 gives 1e+06, while 123456
  // stays as it is.
  const json::Object values = test::Must(json::Decode<json::Object>(R"({
      "issue": {"title": "Crash <on> start", "n": 42, "ok": true, "none": null},
      "items": [1, 2], "big": 1000000, "small": 0.00001, "mid": 123456, "frac": 2.5, "name": "ignored",
      "long": {"text": ")" + std::string(600, 'x') + R"("}})"));
  // The cases also pin the failing paths. `{{items.0}}` gives nothing because only objects are
  // walked, not lists. `{{ a-b }}` is copied because "-" cannot be part of a path, and
  // `{{{name}}}` keeps its outer braces. A whole object comes out with sorted keys and with "<"
  // and ">" escaped.
  const struct {
    std::string Template;
    std::string Rendered;
  } cases[] = {
      {"{{ name }} / {{name}}", "hook / hook"},
      {"{{issue.title}} #{{ issue.n }} {{issue.ok}}[{{issue.none}}]", "Crash <on> start #42 true[]"},
      {"{{items}} {{items.0}}|{{missing.deep}}|{{issue.title.x}}", "[1,2] ||"},
      {"{{big}} {{small}} {{mid}} {{frac}}", "1e+06 1e-05 123456 2.5"},
      {"{{ a-b }} {{}} {{ issue.n } {{{name}}}", "{{ a-b }} {{}} {{ issue.n } {hook}"},
      {"{{issue}}", R"({"n":42,"none":null,"ok":true,"title":"Crash \u003con\u003e start"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderMustacheTemplate(c.Template, "hook", values), c.Rendered) << c.Template;
  }
  // The object around the 600 letters adds 11 characters, so its JSON has 611 and must be cut to
  // 500.
  EXPECT_EQ(RenderMustacheTemplate("{{long}}", "", values).size(), 500U);
}

}  // namespace
}  // namespace qv::templates
