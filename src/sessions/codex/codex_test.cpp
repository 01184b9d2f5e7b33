/*
 * Tests listing, resolving, parsing and paging of Codex rollouts against files in a temporary
 * home. The fixture points CODEX_HOME at that folder, so the code under test finds the files by
 * its usual path. A helper writes rollouts and sets their age, since recency decides their order,
 * their status and which of two files wins. Where hiding is checked, a test registers a secret and
 * expects its name in brackets instead.
 */
#include "sessions/codex/codex.h"

#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "sessions/testing.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vault/testing.h"

namespace qv::sessions {
namespace {

using namespace test::session_ids;

json::Object Record(std::string_view type, json::Object payload,
                    std::string_view ts = "2026-01-01T00:00:00Z") {
  return {{"type", std::string(type)}, {"timestamp", std::string(ts)}, {"payload", std::move(payload)}};
}

// The text is wrapped in an `input_text` part, so these records also exercise the joining of parts
// in ContentText.
json::Object UserMessage(std::string_view text) {
  return Record(
      "response_item",
      {{"type", "message"},
       {"role", "user"},
       {"content", json::Array{json::Object{{"type", "input_text"}, {"text", std::string(text)}}}}});
}

// `home_` must stay above `env_`: members are initialised in declaration order and `env_` reads
// the folder's path. Destruction runs the other way, so the variable's override ends before the
// folder object goes.
class CodexTest : public ::testing::Test {
 protected:
  // The default age of an hour is well past the 120 s live window, so a rollout counts as ended
  // unless a test makes it younger. The age is set after the write, which would otherwise leave
  // the current time on the file.
  std::string Rollout(std::string_view relative, const json::Array& lines, Duration age = 3600s) const {
    const std::string file = home_.Write(path::Join("sessions", relative), test::JsonLines(lines));
    test::Age(file, age);
    return file;
  }

  test::TempDir home_;
  test::ScopedEnv env_{"CODEX_HOME", home_.Path()};
  test::LogCapture log_;
};

TEST_F(CodexTest, ListsRolloutsWithTheirMetadata) {
  const test::ScopedSecrets secrets({{"global/KEY", "hush-hush-secret"}});
  // The empty `originator` gives way to `source`, `branch_name` serves for the missing `branch`,
  // and the first of the two models stays. The context block is removed before the task line is
  // read for its title. At 30 s old, the file is live.
  Rollout(fmt::format("2026/01/01/rollout-2026-01-01T00-00-00-{}.jsonl", kA),
          {Record("session_meta", {{"id", std::string(kA)},
                                   {"cwd", "/src/app"},
                                   {"cli_version", "0.9"},
                                   {"originator", ""},
                                   {"source", "cli"},
                                   {"git", json::Object{{"branch_name", "feature"}}}}),
           Record("turn_context", {{"model", "gpt-a"}}), Record("turn_context", {{"model", "gpt-b"}}),
           UserMessage("<environment_context>cwd</environment_context>\nTask: AB-3 - Mend hush-hush-secret"),
           UserMessage("second")},
          30s);
  // With no session_meta, the id comes from the file name. The first prompt is cut to nothing at
  // its unclosed block, so the second names the session: "spread " is 7 characters and 113 of the
  // 150 "é" fill the label up to 120. The limit counts characters, not bytes.
  Rollout(fmt::format("rollout-x-{}.jsonl", kB),
          {UserMessage("<environment_context>never closed"), UserMessage("  spread   " + Repeat("é", 150))});
  // The end of this name is no session id and there is no metadata, so the file gives no row.
  Rollout("rollout-no-id.jsonl", {UserMessage("x")});
  // This one carries a valid id but lacks the `rollout-` prefix, so the list leaves it out.
  Rollout(fmt::format("other-{}.jsonl", kB), {UserMessage("not a rollout")});

  const Rows rows = ListCodexSessions(10, false);
  ASSERT_EQ(rows.size(), 2U);
  const Row& a = rows[0];
  EXPECT_EQ(a["session_id"], kA);
  EXPECT_EQ(a["label"], "Mend [global/KEY]");
  EXPECT_EQ(a["task_key"], "AB-3");
  EXPECT_EQ(a["model"], "gpt-a");
  EXPECT_EQ(a["git_branch"], "feature");
  EXPECT_EQ(a["entrypoint"], "cli");
  EXPECT_EQ(a["version"], "0.9");
  EXPECT_EQ(a["kind"], "codex");
  EXPECT_EQ(a["status"], "active");
  EXPECT_EQ(a["live"], true);
  const Row& b = rows[1];
  EXPECT_EQ(b["session_id"], kB);
  EXPECT_EQ(b["label"], "spread " + Repeat("é", 113));
  EXPECT_EQ(b["cwd"], "");
  EXPECT_EQ(b["status"], "ended");

  // A limit of 0 is raised to 1.
  EXPECT_EQ(ListCodexSessions(0, false).size(), 1U);
  EXPECT_EQ(ListCodexSessions(10, true).size(), 1U);
  // Both files ending in kB share one entry, so the index holds two ids.
  EXPECT_EQ(CodexTranscriptIndex().size(), 2U);
}

TEST_F(CodexTest, ALabelHidesASecretLearntAfterItsHeadWasRead) {
  test::ScopedSecrets secrets;
  Rollout(fmt::format("2026/01/01/rollout-2026-01-01T00-00-00-{}.jsonl", kA),
          {Record("session_meta", {{"id", std::string(kA)}}), UserMessage("deploy late-learnt-secret")});
  // This listing reads the head while the secret is still unknown, so the plain title may sit in
  // the head cache. The next listing must hide it all the same, which works because secrets are
  // replaced as each row is built.
  EXPECT_EQ(ListCodexSessions(60, false).at(0)["label"], "deploy late-learnt-secret");
  secrets.Add("global/LATE", "late-learnt-secret");
  EXPECT_EQ(ListCodexSessions(60, false).at(0)["label"], "deploy [global/LATE]");
}

TEST_F(CodexTest, ResolvesTheNewestFileInsideTheHome) {
  // Both files carry the same id, so the modification time decides: 60 s beats 900 s, whatever the
  // folders are called.
  Rollout(fmt::format("old/rollout-{}.jsonl", kA), {UserMessage("old")}, 900s);
  const std::string newest = Rollout(fmt::format("new/rollout-{}.jsonl", kA), {UserMessage("new")}, 60s);
  EXPECT_EQ(CodexTranscriptPath(kA), newest);
  EXPECT_EQ(CodexTranscriptIndex().at(std::string(kA)), newest);
  EXPECT_EQ(CodexTranscriptPath("../x"), "");
  // An id without a file gives a page that says so, while expanding gives an error.
  EXPECT_EQ(TailCodexSession(kB, 0, 10, log_.Logger())["exists"], false);
  EXPECT_EQ(ExpandCodexSession(kB, 0, 0).error().Message(),
            fmt::format("no Codex rollout for session '{}'", kB));
}

using CodexUnixTest = CodexTest;

TEST_F(CodexUnixTest, ALinkOutOfTheHomeIsNeitherListedNorResolved) {
  const test::TempDir outside;
  const std::string target =
      outside.Write(fmt::format("rollout-{}.jsonl", kB), test::JsonLines({UserMessage("x")}));
  // No rollout is written in this test, so the folder for the link has to be made by hand.
  home_.Mkdir("sessions");
  // The link's name is that of a valid rollout; only the check on where it leads keeps it out.
  ASSERT_OK(os::Symlink(target, home_.Path(fmt::format("sessions/rollout-{}.jsonl", kB))));
  EXPECT_EQ(CodexTranscriptPath(kB), "");
  EXPECT_TRUE(CodexTranscriptIndex().empty());
  EXPECT_TRUE(ListCodexSessions(10, false).empty());
}

TEST_F(CodexTest, ParsesEachKindOfRecord) {
  const test::ScopedSecrets secrets({{"global/KEY", "hush-hush-secret"}});
  struct Case {
    json::Object Line;
    json::Value Event;  // Null for no event.
  };
  const std::string ts = "2026-01-01T00:00:00Z";
  // `arguments` holding JSON text is decoded, so " ls " is found under `command` and trimmed; text
  // that is not JSON becomes the summary itself. An object as output is encoded to one line, while
  // empty output counts 0 lines. The token count 7.9 loses its fraction and becomes 7, and absent
  // counters become 0. A developer message, empty or null usage and a payload that is no object
  // give no event.
  const Case cases[] = {
      {UserMessage("hi hush-hush-secret"), json::Object{{"type", "text"},
                                                        {"ts", ts},
                                                        {"role", "user"},
                                                        {"text", "hi [global/KEY]"},
                                                        {"truncated", false},
                                                        {"redacted", json::Array{"vault"}}}},
      {Record("response_item", {{"type", "message"}, {"role", "developer"}, {"content", "x"}}), {}},
      {Record("response_item",
              {{"type", "reasoning"},
               {"summary", json::Array{json::Object{{"type", "summary_text"}, {"text", "why"}}}}}),
       json::Object{{"type", "thinking"}, {"ts", ts}, {"text", "why"}, {"truncated", false}}},
      {Record("response_item",
              {{"type", "function_call"}, {"call_id", "c1"}, {"arguments", R"({"command":" ls "})"}}),
       json::Object{{"type", "tool_call"},
                    {"ts", ts},
                    {"id", "c1"},
                    {"name", "tool"},
                    {"summary", "ls"},
                    {"redacted", json::Value()}}},
      {Record("response_item",
              {{"type", "custom_tool_call"}, {"id", "c2"}, {"name", "apply"}, {"input", "  not json "}}),
       json::Object{{"type", "tool_call"},
                    {"ts", ts},
                    {"id", "c2"},
                    {"name", "apply"},
                    {"summary", "not json"},
                    {"redacted", json::Value()}}},
      {Record("response_item", {{"type", "function_call"}, {"arguments", json::Object{{"other", "x"}}}}),
       json::Object{{"type", "tool_call"},
                    {"ts", ts},
                    {"id", json::Value()},
                    {"name", "tool"},
                    {"summary", ""},
                    {"redacted", json::Value()}}},
      {Record("response_item",
              {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", json::Object{{"a", 1}}}}),
       json::Object{{"type", "tool_result"},
                    {"ts", ts},
                    {"tool_use_id", "c1"},
                    {"text", R"({"a":1})"},
                    {"truncated", false},
                    {"lines", 1},
                    {"is_error", false},
                    {"redacted", json::Value()}}},
      {Record("response_item", {{"type", "function_call_output"}, {"output", ""}}),
       json::Object{{"type", "tool_result"},
                    {"ts", ts},
                    {"tool_use_id", json::Value()},
                    {"text", ""},
                    {"truncated", false},
                    {"lines", 0},
                    {"is_error", false},
                    {"redacted", json::Value()}}},
      {Record("event_msg",
              {{"type", "token_count"},
               {"info", json::Object{{"last_token_usage",
                                      json::Object{{"input_tokens", 7.9}, {"cached_input_tokens", 2}}}}}}),
       json::Object{{"type", "usage"},
                    {"ts", ts},
                    {"msg_id", ts},
                    {"input_tokens", 7},
                    {"output_tokens", 0},
                    {"cache_read_tokens", 2},
                    {"cache_write_tokens", 0}}},
      {Record("event_msg", {{"type", "token_count"}, {"info", json::Value()}}), {}},
      {Record("event_msg",
              {{"type", "token_count"}, {"info", json::Object{{"last_token_usage", json::Object()}}}}),
       {}},
      {Record("event_msg", {{"type", "web_search_end"}, {"query", "hush-hush-secret docs"}}),
       json::Object{{"type", "notice"},
                    {"ts", ts},
                    {"text", "web search: [global/KEY] docs"},
                    {"redacted", json::Array{"vault"}}}},
      {json::Object{{"type", "response_item"}, {"payload", "text"}}, {}},
  };
  for (const Case& c : cases) {
    const transcript::Events events = ParseCodexLine(c.Line);
    if (c.Event.IsNull()) {
      EXPECT_TRUE(events.empty()) << json::Encode(c.Line);
    } else {
      ASSERT_EQ(events.size(), 1U) << json::Encode(c.Line);
      EXPECT_EQ(json::Value(events[0]), c.Event) << json::Encode(c.Line);
    }
  }
}

TEST_F(CodexTest, PagesKeepRepeatedUsageAndExpandACutResult) {
  const json::Object usage =
      Record("event_msg", {{"type", "token_count"},
                           {"info", json::Object{{"last_token_usage", json::Object{{"input_tokens", 1}}}}}});
  // Neither of the two equal usage records may be dropped, so the page holds three events with the
  // result at index 2. Its 4001 characters are over the tool result limit.
  Rollout(fmt::format("rollout-{}.jsonl", kA),
          {usage, usage,
           Record("response_item",
                  {{"type", "function_call_output"}, {"call_id", "c"}, {"output", Repeat("y", 4001)}})});
  const json::Object page = TailCodexSession(kA, 0, 10, log_.Logger());
  ASSERT_EQ(page["events"].Items().size(), 3U);
  const json::Value& cut = page["events"][2];
  EXPECT_EQ(cut["truncated"], true);
  // The cut event's own `line` and `block` are enough to fetch the whole text again.
  EXPECT_EQ(test::Must(ExpandCodexSession(kA, cut["line"].Int(), cut["block"].Int()))["text"],
            Repeat("y", 4001));
  EXPECT_EQ(EarlierCodexSession(kA, page["next_offset"].Int(), 1, log_.Logger())["events"].Items().size(),
            1U);
}

}  // namespace
}  // namespace qv::sessions
