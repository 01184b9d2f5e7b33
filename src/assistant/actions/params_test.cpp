/*
 * Tests the parameter readers, the validation of proposed actions, the MCP server conversions and
 * Pick, with most inputs written as JSON texts. Parse turns such a text into parameters, and Check
 * reduces a validation to its error message, so that a table of cases can expect exact wording.
 * Rewording a message that a case covers therefore needs the same change here.
 */
#include "assistant/actions/params.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assistant/actions/mcp_input.h"
#include "assistant/actions/write.h"

namespace qv::actions {
namespace {

// The text must be a JSON object: value() takes success for granted, as the inputs are fixed in
// the tests.
Params Parse(std::string_view text) { return json::Parse(text).value().Members(); }

std::string Check(std::string_view kind, std::string_view params) {
  // The database is null, which matters to skill_save alone, and no case here uses that kind.
  const Status valid = ValidateAction(Context::Background(), nullptr, kind, Parse(params));
  return valid ? "" : valid.error().Message();
}

// Covers the line between absent and wrong: null and a blank text are absent, while "x" is present
// with -1, so that a range test refuses it.
TEST(ActionParamsTest, ReadersTreatTextsNumbersAndNothing) {
  EXPECT_EQ(Pstr(json::Value()), "");
  EXPECT_EQ(Pstr(json::Value(" a ")), "a");
  EXPECT_EQ(Pstr(json::Value(2.5)), "2.5");
  EXPECT_EQ(Pstr(json::Value(true)), "true");
  const struct {
    json::Value In;
    int64_t Value;
    bool Present;
  } numbers[] = {{json::Value(" 7 "), 7, true},
                 {json::Value("  "), 0, false},
                 {json::Value("x"), -1, true},
                 {json::Value(2.7), 2, true},
                 {json::Value(3), 3, true},
                 {json::Value(), 0, false},
                 {json::Value(1e30), INT64_MAX, true},
                 {json::Value(-1e30), INT64_MIN, true}};
  for (const auto& n : numbers) {
    EXPECT_EQ(Num(n.In).Value, n.Value) << json::Encode(n.In);
    EXPECT_EQ(Num(n.In).Present, n.Present) << json::Encode(n.In);
  }
  // One character over the limit of 60, so that both the cut and the marker show.
  EXPECT_EQ(ShortQuoted(std::string(61, 'a')), "\"" + std::string(60, 'a') + "…\"");
  EXPECT_EQ(FanOutVendor(" Codex "), "openai");
  // Changes with each row added to or removed from the table of kinds.
  EXPECT_EQ(Kinds().size(), 15u);
  EXPECT_EQ(Risk("run_script"), "high");
}

TEST(ActionParamsTest, EachKindRefusesWhatCannotRun) {
  // An empty Error means that the parameters pass. Several cases mark a border: priority 2.7 is
  // read as 2 and passes, "high" is read as -1 and fails, and max_turns 0.5 is read as 0 and
  // fails. The vendor "claude" is refused as agent_vendor, yet "Claude" passes in a workflow step,
  // where aliases are resolved first. "Gotcha" passes as a memory kind, but "Stale" fails as a
  // signal.
  const struct {
    std::string Kind;
    std::string Params;
    std::string Error;
  } cases[] = {
      {"task_create", R"({"title": "t", "repo_id": "7"})", ""},
      {"task_create", R"({"title": "t"})", "a coding task needs repo_id"},
      {"task_create", R"({"title": "t", "task_type": "Coding", "repo_id": 1})",
       "task_type must be one of coding, test, script, skill, research, admin"},
      {"task_create", R"({"title": "t", "task_type": "research", "priority": "high"})",
       "priority must be 1 (critical) to 4 (low)"},
      {"task_create", R"({"title": "t", "task_type": "research", "priority": 2.7})", ""},
      {"task_create", R"({"title": "t", "task_type": "research", "max_turns": 0.5})",
       "max_turns must be a positive integer"},
      {"task_create", R"({"title": "t", "task_type": "research", "agent_vendor": "claude"})",
       "agent_vendor must be one of anthropic, google, openai, pi"},
      {"task_create", R"({"title": ")" + std::string(301, 'e') + R"(", "task_type": "admin"})",
       "task_create title is longer than 300 characters"},
      {"template_create", R"({"name": "n"})", ""},
      {"task_continue", R"({"task_key": "A B", "message": "m"})", "a valid task_key is required"},
      {"task_continue", R"({"task_key": "AB-1"})", "task_continue needs the message to send the task"},
      {"memory_save", R"({"repo_id": 1, "content": "c", "kind": "Gotcha"})", ""},
      {"memory_save", R"({"repo_id": 1, "content": "c", "kind": "rumour"})",
       "memory kind \"rumour\" is not writable (note, experience, insight, gotcha, decision, pattern)"},
      {"memory_feedback", R"({"repo_id": 1, "memory_id": 2, "fact_id": 3, "signal": "stale"})",
       "memory_feedback needs exactly one of memory_id or fact_id"},
      {"memory_feedback", R"({"repo_id": 1, "memory_id": "2", "signal": "Stale"})",
       "feedback signal \"Stale\" is not one of helpful, not_helpful, stale, wrong"},
      {"workflow_start", R"({"title": "t", "template": "x", "repo_id": 1, "options": null})", ""},
      {"workflow_start", R"({"title": "t", "template": "x", "repo_id": 1, "options": "{}"})",
       "workflow_start options must be an object"},
      {"workflow_template_create",
       R"({"name": "w", "steps": [{"key": "a", "kind": "light", "vendors": ["Claude", "codex"]}]})", ""},
      {"workflow_template_create", R"({"name": "w", "steps": "[]"})",
       "workflow_template_create needs 1 to 24 steps"},
      {"workflow_template_create", R"({"name": "w", "steps": [{"key": "a", "kind": "heavy"}]})",
       "step 1 \"a\": kind must be light, coding or condition"},
      {"run_script", R"({"script": "deploy"})",
       "unknown script key \"deploy\" — allowed: build:prod, build:dev, migrate, backup, dbrestart, "
       "restart:prod, "
       "restart:dev, deploy:prod, deploy:dev, restart"},
      {"mcp_server_add", R"({"name": "db", "url": "https://x.example", "headers": "[1]"})",
       "headers: must be a JSON object of name → secrets-store ref"},
      {"mcp_server_add", R"({"name": "db", "command": "run", "repo_ids": "1 2.5"})",
       "repo_ids must be repository ids, got \"2.5\""},
      {"nothing", "{}", "unknown action kind \"nothing\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.Kind, c.Params), c.Error) << c.Kind << " " << c.Params;
}

TEST(ActionParamsTest, ServerParametersTakeListsAndTexts) {
  const mcpreg::Input input = MCPServerInput(Parse(R"({"name": "db", "command": "run",
      "args": "--a 1, --b", "vendors": "openai anthropic", "headers": {"X": "vault:global/TOKEN"}})"))
                                  .value();
  // Neither transport nor url is given, which selects stdio.
  EXPECT_EQ(input.Transport, "stdio");
  // Args are not cut at blanks, so "--a 1" stays one argument, whereas the vendors above are.
  EXPECT_EQ(input.Args, (std::vector<std::string>{"--a 1", "--b"}));
  // The vendors come back sorted, not in the order given.
  EXPECT_EQ(input.Vendors, (std::vector<std::string>{"anthropic", "openai"}));
  // The ref is expected without its "vault:" prefix.
  EXPECT_EQ(input.Headers.at("X"), "global/TOKEN");
  EXPECT_THAT(MCPRepoIDs(Parse(R"({"repo_ids": [3, "4"]})")).value(), testing::ElementsAre(3, 4));
}

TEST(ActionParamsTest, PickForwardsWhatIsSetInTheRoutesTypes) {
  const std::vector<std::string_view> keys{"priority", "enqueue",      "title",
                                           "note",     "skill_params", "memory_id"};
  // The text " 2 " becomes the number 2 and the text of an object becomes an object, while "no"
  // and "5" stay texts. The empty note is dropped but the blank title is kept as given, and
  // "other" is dropped because it is not among the keys.
  EXPECT_EQ(json::Encode(Pick(Parse(R"({"priority": " 2 ", "enqueue": "no", "title": "  ", "note": "",
                                         "skill_params": "{\"a\": 1}", "memory_id": "5", "other": 1})"),
                              keys)),
            R"({"enqueue":"no","memory_id":"5","priority":2,"skill_params":{"a":1},"title":"  "})");
}

}  // namespace
}  // namespace qv::actions
