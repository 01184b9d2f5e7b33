/*
 * Exercises the session listing, the line parser, paging and deletion against a temporary home
 * that GEMINI_HOME points to. Each test writes transcripts, databases or a history there, sets
 * their modification times back where age matters, and calls the public functions on the result.
 * Status and the refusal to delete both follow from file age, so the ages sit on either side of
 * the 120 s limit. Nothing is mocked: the functions read the real file system and the system
 * clock.
 */
#include "sessions/gemini/gemini.h"

#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "os/env.h"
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

// Builds the record that ScanPrompt looks for: the type "USER_INPUT" with a non-empty string as
// content.
json::Object Input(std::string_view content) {
  return {{"type", "USER_INPUT"}, {"created_at", "t"}, {"content", std::string(content)}};
}

class GeminiTest : public ::testing::Test {
 protected:
  // Writes one record to a line and returns the file's path. The age is set after the write,
  // because writing sets the modification time to now and the status is worked out from that time.
  std::string Transcript(std::string_view id, const json::Array& lines, Duration age,
                         std::string_view name = "transcript_full.jsonl") const {
    const std::string file =
        home_.Write(path::Join("brain", std::string(id), ".system_generated", "logs", std::string(name)),
                    test::JsonLines(lines));
    test::Age(file, age);
    return file;
  }
  // Returns a pointer into the given rows, so they must outlive it; null when the id is not
  // listed.
  const Row* Find(const Rows& rows, std::string_view id) const {
    for (const Row& row : rows) {
      if (row["session_id"] == id) return &row;
    }
    return nullptr;
  }

  // Declared before env_, whose initializer calls home_.Path(): members are built in the order of
  // declaration.
  test::TempDir home_;
  test::ScopedEnv env_{"GEMINI_HOME", home_.Path()};
  test::LogCapture log_;
};

TEST_F(GeminiTest, TheHomeFollowsTheVariablesAndTheCliFolder) {
  EXPECT_EQ(GeminiHome(), home_.Path());
  home_.Mkdir("antigravity-cli");
  EXPECT_EQ(GeminiHome(), home_.Path("antigravity-cli"));
  // With neither variable set, the lookup goes on to the user's home folder. The ".agy" result
  // needs a home without a ".gemini" folder, since GeminiHome tries that one first.
  test::ScopedEnv unset;
  unset.Unset("GEMINI_HOME");
  unset.Unset("AGY_HOME");
  EXPECT_EQ(GeminiHome(), path::Join(test::Must(os::HomeDir()), ".agy"));
}

TEST_F(GeminiTest, ListsSessionsByTheirFilesAndHistory) {
  // The secret is in place before the listing, so the label of kA must show its name,
  // "[global/KEY]", where the prompt had its value.
  const test::ScopedSecrets secrets({{"global/KEY", "hush-hush-secret"}});
  Transcript(kA, {Input("<USER_REQUEST>\n Task: AB-9 - Fix hush-hush-secret \n</USER_REQUEST>")}, 10s);
  Transcript(kB, {Input(Repeat("w", 80))}, 60s, "transcript.jsonl");
  // The database alone is 121 s old, which would make kC "ended"; the history stamp below is what
  // makes it the newest row.
  const std::string database = home_.Write(path::Join("conversations", std::string(kC) + ".db"), "sqlite");
  test::Age(database, 121s);
  // Three things that must not become rows: an empty database adds up to size 0, a "-wal" file
  // does not end in ".db", and a folder whose name is no session id is passed over.
  home_.Write(path::Join("conversations", std::string(kD) + ".db"), "");
  home_.Write(path::Join("conversations", "eeeeeeee-0000-4000-8000-000000000005.db-wal"), "side");
  home_.Mkdir("brain/not-an-id");
  // A stamp 30 s ahead gives a negative idle time, which still falls below the 15 s limit and so
  // counts as busy.
  const int64_t future = UnixMillis(Clock::System().Now() + 30s);
  home_.Write("history.jsonl",
              test::JsonLines({json::Object{{"conversationId", std::string(kC)},
                                            {"display", "from history"},
                                            {"workspace", "/src/app"},
                                            {"timestamp", future}},
                               json::Object{{"conversationId", std::string(kB)}, {"timestamp", "x"}}}));

  const Rows rows = ListGeminiSessions(0, false);
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0]["session_id"], kC);
  EXPECT_EQ(rows[0]["status"], "busy");
  EXPECT_LT(rows[0]["idle_seconds"].Int(), 0);
  EXPECT_EQ(rows[0]["label"], "from history");
  EXPECT_EQ(rows[0]["cwd"], "/src/app");
  const Row& a = *Find(rows, kA);
  // A prompt with a task key is labelled by its task title, without the "Task: AB-9 - " in front.
  EXPECT_EQ(a["label"], "Fix [global/KEY]");
  EXPECT_EQ(a["task_key"], "AB-9");
  EXPECT_EQ(a["status"], "busy");
  EXPECT_EQ(a["entrypoint"], "agy");
  EXPECT_FALSE(a.Has("model"));
  const Row& b = *Find(rows, kB);
  // 80 characters are cut to 60 and the ellipsis comes on top, so the label has 61.
  EXPECT_EQ(b["label"], Repeat("w", 60) + "…");
  EXPECT_EQ(b["status"], "idle");
  // The start time is the last activity rounded down to whole seconds, so the two agree once the
  // fraction of last_activity is dropped.
  EXPECT_EQ(test::Must(ParseRFC3339(b["started_at"].String())),
            FromUnixSeconds(static_cast<int64_t>(b["last_activity"].Double())));

  EXPECT_EQ(ListGeminiSessions(1, false).size(), 1U);
  EXPECT_EQ(GeminiTaskKey(kA), "AB-9");
  // kD has a database but no transcript, hence no prompt to take a key from.
  EXPECT_EQ(GeminiTaskKey(kD), "");
}

TEST_F(GeminiTest, AnUntitledOldSessionEnds) {
  // A checkpoint is no user input and there is no history, so the label falls back to the first
  // eight characters of the id. At 121 s the session is one second past the live window.
  Transcript(kA, {json::Object{{"type", "CHECKPOINT"}}}, 121s);
  const Rows rows = ListGeminiSessions(0, false);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["label"], "Gemini Session aaaaaaaa");
  EXPECT_EQ(rows[0]["status"], "ended");
  EXPECT_TRUE(ListGeminiSessions(0, true).empty());
}

TEST_F(GeminiTest, ParsesEachKindOfRecord) {
  const transcript::Events planner = ParseGeminiLine(json::Object{
      {"type", "PLANNER_RESPONSE"},
      {"created_at", "t"},
      {"thinking", "why"},
      {"content", "answer"},
      {"step_index", "4"},
      {"tool_calls",
       json::Array{json::Object{{"id", "c1"}, {"name", "run"}, {"args", json::Object{{"command", "ls"}}}},
                   json::Object{{"id", "c2"}, {"args", "plain"}}}},
      {"usage", json::Object{{"input_tokens", 3}}}});
  // One record fans out into five events in a fixed order: the thinking, the answer, the two tool
  // calls and the usage.
  ASSERT_EQ(planner.size(), 5U);
  EXPECT_EQ(planner[0]["type"], "thinking");
  EXPECT_EQ(planner[1]["role"], "assistant");
  EXPECT_EQ(planner[2]["summary"], "ls");
  // A call without a name is shown as "tool", and arguments that are a plain string serve as the
  // summary themselves.
  EXPECT_EQ(planner[3]["name"], "tool");
  EXPECT_EQ(planner[3]["summary"], "plain");
  // The step index becomes the message id, and token counts that the record lacks come out as 0.
  EXPECT_EQ(planner[4], (json::Object{{"type", "usage"},
                                      {"msg_id", "4"},
                                      {"input_tokens", 3},
                                      {"output_tokens", 0},
                                      {"cache_read_tokens", 0},
                                      {"cache_write_tokens", 0}}));

  const transcript::Events input =
      ParseGeminiLine(Input("pre <USER_REQUEST>  just this  </USER_REQUEST> post"));
  EXPECT_EQ(input.at(0)["text"], "just this");
  const transcript::Events tool =
      ParseGeminiLine(json::Object{{"type", "TOOL_RESPONSE"}, {"content", "a\nb"}});
  // The record has no "created_at", so the timestamp is empty rather than absent.
  EXPECT_EQ(tool.at(0), (json::Object{{"type", "tool_result"},
                                      {"ts", ""},
                                      {"text", "a\nb"},
                                      {"truncated", false},
                                      {"lines", 2},
                                      {"redacted", json::Value()}}));
  EXPECT_EQ(ParseGeminiLine(json::Object{{"type", "CHECKPOINT"}}).at(0)["text"], "Context checkpoint");
  EXPECT_TRUE(ParseGeminiLine(json::Object{{"type", "GENERIC"}}).empty());
}

TEST_F(GeminiTest, PagesAndRefusalsOfOneSession) {
  Transcript(kA, {Input("one"), Input(Repeat("x", 12'001))}, 3600s);
  // A malformed id and an unknown one are answered alike when tailing; expanding reports the
  // malformed one as an error.
  EXPECT_EQ(TailGeminiSession("nope", 0, 10, log_.Logger())["exists"], false);
  EXPECT_EQ(TailGeminiSession(kB, 0, 10, log_.Logger())["exists"], false);
  const json::Object page = TailGeminiSession(kA, 0, 10, log_.Logger());
  ASSERT_EQ(page["events"].Items().size(), 2U);
  // The event's "line" value is the offset that expanding takes, and the whole text comes back,
  // all 12'001 characters.
  EXPECT_EQ(test::Must(ExpandGeminiSession(kA, page["events"][1]["line"].Int(), 0))["text"].String().size(),
            12'001U);
  EXPECT_EQ(ExpandGeminiSession("nope", 0, 0).error().Message(), "malformed session id");
  // Asking for what lies before the end of the page, one event at most, gives one of the two.
  EXPECT_EQ(EarlierGeminiSession(kA, page["next_offset"].Int(), 1, log_.Logger())["events"].Items().size(),
            1U);
}

TEST_F(GeminiTest, DeleteRemovesTheFilesAndTheHistoryLines) {
  // Turns the outcome into one string of status and message; an error that carries no session
  // status shows as 0.
  const auto refused = [&](std::string_view id) {
    const Status deleted = DeleteGeminiSession(Context::Background(), id, log_.Logger());
    return deleted ? std::string("deleted")
                   : fmt::format("{} {}", SessionErrStatus(deleted.error()).value_or(0),
                                 deleted.error().Message());
  };
  EXPECT_EQ(refused("../x"), "400 malformed session id");
  EXPECT_EQ(refused(kA), fmt::format("404 no on-disk artefacts for session {}", kA));
  Transcript(kB, {Input("recent")}, 60s);
  EXPECT_EQ(refused(kB), "409 session wrote to its transcript moments ago");
  // The refusal comes before the first removal, so the transcript must still be there.
  EXPECT_TRUE(os::Exists(GeminiTranscriptPath(kB)));

  Transcript(kA, {Input("old")}, 3600s);
  const std::string database = home_.Write(path::Join("conversations", std::string(kA) + ".db"), "x");
  const std::string wal = home_.Write(path::Join("conversations", std::string(kA) + ".db-wal"), "x");
  // The side file needs an old time as well: deletion checks the age of whatever starts with the
  // id and ".db", and a fresh one would give 409.
  test::Age(database, 3600s);
  test::Age(wal, 3600s);
  // Of these lines only kB's may survive: the blank ones go, and so does the one that merely
  // quotes kA in its display text.
  home_.Write("history.jsonl", fmt::format("{{\"conversationId\":\"{}\"}}\n\n  \n{{\"display\":\"quotes "
                                           "{}\"}}\n{{\"conversationId\":\"{}\"}}\n",
                                           kA, kA, kB));
  EXPECT_EQ(refused(kA), "deleted");
  EXPECT_FALSE(home_.Exists(path::Join("brain", std::string(kA))));
  EXPECT_FALSE(os::Exists(database));
  EXPECT_FALSE(os::Exists(wal));
  EXPECT_EQ(home_.Read("history.jsonl"), fmt::format("{{\"conversationId\":\"{}\"}}\n", kB));
}

}  // namespace
}  // namespace qv::sessions
