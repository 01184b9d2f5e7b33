/*
 * Exercises the Claude transcript reader from line parsing to deletion. Tests write transcripts
 * and registry entries through a shared fixture, giving a file an age where order or liveness
 * matters, then compare what the public functions return with literal rows, events and messages.
 * The parsing test alone works on values in memory. Secrets are added to the redactor inside the
 * tests that need them, so that masked text can be told from plain text.
 */
#include "sessions/claude/claude.h"

#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"
#include "sessions/testing.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::sessions {
namespace {

using namespace test::session_ids;

// Builds a user line whose content is a plain string, which ParseClaudeLine turns into one text
// event. The default timestamp is the one the listing test expects back as started_at.
json::Object User(std::string_view text, std::string_view ts = "2026-01-02T03:04:05Z") {
  return {
      {"type", "user"}, {"timestamp", ts}, {"message", json::Object{{"role", "user"}, {"content", text}}}};
}

// Builds an assistant line with a fixed message id, so two lines made here look like parts of the
// same message. `extra` is merged into the message and not into the line, because that is where
// the parser looks for "usage". The timestamp "t" is no real time: the parser hands it on unread.
json::Object Assistant(json::Array content, json::Object extra = {}) {
  json::Object message{{"id", "msg_1"}, {"model", "claude-x"}, {"content", std::move(content)}};
  message.Merge(extra);
  return {{"type", "assistant"}, {"timestamp", "t"}, {"message", std::move(message)}};
}

// Returns a pointer into `rows`, valid only while that vector lives, or null when the id is
// absent. Callers that dereference it at once depend on the session being listed.
const Row* Find(const Rows& rows, std::string_view id) {
  for (const Row& row : rows) {
    if (row["session_id"].String() == id) return &row;
  }
  return nullptr;
}

// GoogleTest builds a new instance for each test, so files and captured log lines do not carry
// over from one test to the next through these members.
class ClaudeTest : public ::testing::Test {
 protected:
  // Writes the transcripts and registry entries that the functions under test then find by
  // themselves; no path is passed to them.
  test::ClaudeFixture claude_;
  test::LogCapture log_;
};

// The head is read once, while the redactor may learn the secret only afterwards.
TEST_F(ClaudeTest, ALabelHidesASecretLearntAfterItsHeadWasRead) {
  // Starts with no secret, so the first listing has nothing to mask and shows the title as
  // written.
  test::ScopedSecrets secrets;
  claude_.Transcript("p1", kA,
                     {json::Object{{"type", "ai-title"}, {"aiTitle", "deploy late-learnt-secret"}}});
  EXPECT_EQ(ListClaudeSessions(60, false).at(0)["label"], "deploy late-learnt-secret");
  // The transcript is not touched between the two listings. Only masking the title each time a row
  // is built can change the second label; storing an already masked label with the head would fail
  // here.
  secrets.Add("global/LATE", "late-learnt-secret");
  EXPECT_EQ(ListClaudeSessions(60, false).at(0)["label"], "deploy [global/LATE]");
}

TEST_F(ClaudeTest, ListsTheNewestTranscriptsWithTheirHeads) {
  // The three valid sessions cover three registry states: kA has a running process, kC an entry
  // without a pid, and kB an entry whose process is gone. Their ages of 10, 400 and 300 seconds
  // lie on both sides of the 120-second live window.
  const test::ScopedSecrets secrets({{"global/KEY", "hush-hush-secret"}});
  claude_.Transcript(
      "p1", kA,
      {json::Object{{"type", "ai-title"}, {"aiTitle", "first"}},
       json::Object{{"cwd", "/src/app"}, {"gitBranch", "main"}, {"version", ""}}, User("Task: AB-7 - Fix it"),
       json::Object{{"type", "ai-title"}, {"aiTitle", "hush-hush-secret " + Repeat("t", 120)}}},
      10s);
  // Has neither title nor prompt, so the label has to come from the last part of the cwd.
  claude_.Transcript("p1", kB, {json::Object{{"cwd", "/work/repo"}, {"entrypoint", "cli"}}}, 300s);
  claude_.Transcript("p2", kC, {User("hello")}, 400s);
  // The newest file of all, but its name is no session id. It yields no row and still uses up a
  // place in the limit, which the last checks of this test depend on.
  claude_.Transcript("p2", "not-a-session", {User("x")}, 5s);
  // Uses the test's own pid, the one process sure to be running while the test does.
  claude_.Register("one", {{"sessionId", std::string(kA)},
                           {"pid", os::Getpid()},
                           {"name", "registered"},
                           {"version", "2.1"},
                           {"kind", "interactive"},
                           {"status", "busy"}});
  claude_.Register("two", {{"sessionId", std::string(kC)}, {"name", "no pid"}});
  claude_.Register("gone", {{"sessionId", std::string(kB)}, {"pid", 999'999'999}, {"name", "ended"}});

  const Rows rows = ListClaudeSessions(60, false);
  ASSERT_EQ(rows.size(), 3U);
  // The newest valid session comes first. The five-second-old file sorts before it but gives no
  // row.
  const Row& a = rows[0];
  // The later title replaces "first", and masking comes before the cut: "[global/KEY] " takes 13
  // characters, leaving 107 of the 120 allowed for the "t"s. Cutting first would leave fewer of
  // them.
  EXPECT_EQ(a["label"], "[global/KEY] " + Repeat("t", 107));
  EXPECT_EQ(a["cwd"], "/src/app");
  EXPECT_EQ(a["git_branch"], "main");
  EXPECT_EQ(a["task_key"], "AB-7");
  EXPECT_EQ(a["started_at"], "2026-01-02T03:04:05Z");
  // The head holds an empty version, which counts as absent, so the registry's value is used.
  EXPECT_EQ(a["version"], "2.1");
  EXPECT_EQ(a["kind"], "interactive");
  EXPECT_EQ(a["status"], "busy");
  EXPECT_EQ(a["pid"], os::Getpid());
  EXPECT_EQ(a["live"], true);
  // The listing sets neither origin nor repo_id itself; both come from the Unattributed wrapper
  // around the row.
  EXPECT_EQ(a["origin"], "unknown");
  EXPECT_TRUE(a["repo_id"].IsNull());

  // A registry entry whose process ended is not used at all.
  const Row& b = *Find(rows, kB);
  EXPECT_EQ(b["label"], "repo");
  EXPECT_EQ(b["kind"], "headless");
  EXPECT_EQ(b["status"], "ended");
  EXPECT_EQ(b["live"], false);
  EXPECT_EQ(b["entrypoint"], "cli");
  EXPECT_TRUE(b["pid"].IsNull());
  // The age is measured against the clock at listing time, hence a tolerance instead of an exact
  // value.
  EXPECT_NEAR(b["idle_seconds"].Double(), 300, 2);

  // An entry without a pid keeps the session live however old it is.
  const Row& c = *Find(rows, kC);
  EXPECT_EQ(c["label"], "no pid");
  EXPECT_EQ(c["live"], true);
  // Live and status are worked out separately: the registry entry makes the session live, but it
  // names no status, and 400 idle seconds are past the window, so the status reads "ended".
  EXPECT_EQ(c["status"], "ended");
  EXPECT_TRUE(c["task_key"].IsNull());

  // Drops kB, whose only registry entry was ignored and whose 300 seconds exceed the window.
  const Rows live = ListClaudeSessions(60, true);
  EXPECT_EQ(live.size(), 2U);
  EXPECT_EQ(Find(live, kB), nullptr);
  // The limit counts files, the malformed name among them.
  EXPECT_TRUE(ListClaudeSessions(0, false).empty());
  // The two newest files are the malformed name at 5 seconds and kA at 10, so only kA becomes a
  // row. A limit of 0 is raised to 1 and meets the malformed name alone, which is why the list
  // above is empty.
  EXPECT_EQ(ListClaudeSessions(2, false).size(), 1U);
}

// The ages lie close on either side of 120 seconds. Time spent between writing the files and
// listing them adds to both, so the younger one has a second to spare.
TEST_F(ClaudeTest, TheLiveWindowIsTwoMinutesAndTheLabelFallsBackToTheID) {
  claude_.Transcript("p", kA, {User("x")}, 119s);
  claude_.Transcript("p", kB, {User("y")}, 122s);
  const Rows rows = ListClaudeSessions(10, false);
  EXPECT_EQ((*Find(rows, kA))["status"], "active");
  EXPECT_EQ((*Find(rows, kB))["status"], "ended");
  // With no title, registered name or cwd, the label is the first eight characters of the id.
  EXPECT_EQ((*Find(rows, kB))["label"], "bbbbbbbb");
  EXPECT_EQ(ListClaudeSessions(10, true).size(), 1U);
}

TEST_F(ClaudeTest, AWindowsFolderNamesTheLabelOnWindows) {
  claude_.Transcript("C--Users-me-repo", kA,
                     {json::Object{{"type", "user"}, {"cwd", R"(C:\Users\me\repo)"}}});
  // The cwd is reported as recorded on every platform; only the label depends on how the platform
  // splits paths. Where a backslash is no separator, the whole string is the last path component.
  const Rows rows = ListClaudeSessions(10, false);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["cwd"], R"(C:\Users\me\repo)");
  EXPECT_EQ(rows[0]["label"], os::kWindows ? "repo" : R"(C:\Users\me\repo)");
}

// Rows stand for files and not for ids, so one id under two projects is listed twice, while the
// lookup by id has to settle on a single path.
TEST_F(ClaudeTest, ASessionInTwoProjectsGivesTwoRowsAndThePathIsTheNewest) {
  claude_.Transcript("old", kA, {User("x")}, 900s);
  const std::string newest = claude_.Transcript("new", kA, {User("y")}, 600s);
  EXPECT_EQ(ListClaudeSessions(10, false).size(), 2U);
  EXPECT_EQ(ClaudeTranscriptPath(kA), newest);
  // An id that is not well formed is turned away before it becomes part of a path.
  EXPECT_EQ(ClaudeTranscriptPath("../x"), "");
  // The limit applies after sorting, so one place goes to the 600-second file and not to whichever
  // folder is read first.
  EXPECT_EQ(ClaudeTranscriptFiles(1), std::vector<std::string>{newest});
}

using ClaudeUnixTest = ClaudeTest;

// The paths that the search reads resolve as a single session's do: a project folder, or the projects folder
// itself, linked out of the home leads to nothing.
TEST_F(ClaudeUnixTest, TranscriptsReachedThroughALinkOutOfTheHomeAreNotResolved) {
  // Holds a transcript with a valid name, so nothing but its location can be the reason for
  // leaving it out.
  const test::TempDir outside;
  outside.Write(fmt::format("p/{}.jsonl", kA), test::JsonLines({User("x")}));
  const std::string inside = claude_.Transcript("mine", kB, {User("y")});
  claude_.Home().Mkdir("projects");
  ASSERT_OK(os::Symlink(outside.Path("p"), claude_.Home().Path("projects/linked")));
  EXPECT_EQ(ClaudeTranscriptPath(kA), "");
  // The index still holds the session in the real folder: a link leading out costs only its own
  // entries.
  EXPECT_EQ(ClaudeTranscriptIndex(), (StringMap<std::string>{{std::string(kB), inside}}));

  const test::TempDir other;
  // Now the projects folder itself moves out and a link takes its place. kB's file can still be
  // reached through it, yet both lookups must come back empty because its real location is outside
  // the home.
  ASSERT_OK(os::Rename(claude_.Home().Path("projects"), other.Path("projects")));
  ASSERT_OK(os::Symlink(other.Path("projects"), claude_.Home().Path("projects")));
  EXPECT_EQ(ClaudeTranscriptPath(kB), "");
  EXPECT_TRUE(ClaudeTranscriptIndex().empty());
}

TEST_F(ClaudeTest, ParsesEachKindOfLine) {
  const test::ScopedSecrets secrets({{"global/KEY", "hush-hush-secret"}});
  // Six parts give five events, since the last text is only spaces; the usage event brings the
  // total back to six.
  const json::Array content{
      json::Object{{"type", "text"}, {"text", "hello hush-hush-secret"}},
      json::Object{{"type", "thinking"}, {"thinking", "hmm"}},
      json::Object{
          {"type", "tool_use"}, {"id", "t1"}, {"input", json::Object{{"command", "cat hush-hush-secret"}}}},
      json::Object{{"type", "tool_result"},
                   {"tool_use_id", "t1"},
                   {"is_error", true},
                   {"content", json::Array{json::Object{{"type", "text"}, {"text", "a\nb"}}}}},
      json::Object{{"type", "image"}},
      json::Object{{"type", "text"}, {"text", "  "}},
  };
  // Usage counts need not arrive as clean integers: 5.7 is cut to 5, and the string "x" counts as
  // 0.
  json::Object line = Assistant(content, {{"usage", json::Object{{"input_tokens", 5.7},
                                                                 {"output_tokens", 2},
                                                                 {"cache_read_input_tokens", 3},
                                                                 {"cache_creation_input_tokens", "x"}}}});
  // The flag belongs to the line and not to the message, and it has to show up on each event made
  // from that line.
  line.Set("isSidechain", true);
  const transcript::Events events = ParseClaudeLine(line);
  ASSERT_EQ(events.size(), 6U);
  EXPECT_EQ(events[0], (json::Object{{"type", "text"},
                                     {"ts", "t"},
                                     {"sidechain", true},
                                     {"role", "assistant"},
                                     {"text", "hello [global/KEY]"},
                                     {"truncated", false},
                                     {"redacted", json::Array{"vault"}},
                                     {"model", "claude-x"}}));
  // The "redacted" key is present only when something was masked, and "hmm" holds no secret.
  EXPECT_FALSE(events[1].Has("redacted"));
  // The tool call has no name, so a generic one stands in.
  EXPECT_EQ(events[2]["name"], "tool");
  EXPECT_EQ(events[2]["summary"], "cat [global/KEY]");
  EXPECT_FALSE(events[2].Has("truncated"));
  EXPECT_EQ(events[3]["text"], "a\nb");
  EXPECT_EQ(events[3]["lines"], 2);
  EXPECT_EQ(events[3]["is_error"], true);
  EXPECT_EQ(events[4]["text"], "[image]");
  EXPECT_EQ(events[5], (json::Object{{"type", "usage"},
                                     {"ts", "t"},
                                     {"sidechain", true},
                                     {"msg_id", "msg_1"},
                                     {"model", "claude-x"},
                                     {"input_tokens", 5},
                                     {"output_tokens", 2},
                                     {"cache_read_tokens", 3},
                                     {"cache_write_tokens", 0}}));

  // One line and the notice expected from it; an empty Text means that the line must give no event
  // at all.
  struct Case {
    json::Object Line;
    std::string Text;  // Of the one notice; empty for no event.
  };
  // An empty mode falls back to permissionMode, whereas a mode of 3 counts as present and, not
  // being a string, gives nothing. The last three cases are a silent type, a message that is no
  // object, and blank content.
  const Case cases[] = {
      {{{"type", "ai-title"}, {"aiTitle", "named hush-hush-secret"}}, "title: named [global/KEY]"},
      {{{"type", "mode"}, {"mode", ""}, {"permissionMode", "plan"}}, "mode: plan"},
      {{{"type", "permission-mode"}, {"permissionMode", "auto"}}, "permission mode: auto"},
      {{{"type", "mode"}, {"mode", 3}}, ""},
      {{{"type", "summary"}, {"summary", "x"}}, ""},
      {{{"type", "user"}, {"message", "not an object"}}, ""},
      {{{"type", "user"}, {"message", json::Object{{"content", " \n"}}}}, ""},
  };
  for (const Case& c : cases) {
    const transcript::Events got = ParseClaudeLine(c.Line);
    if (c.Text.empty()) {
      EXPECT_TRUE(got.empty()) << json::Encode(c.Line);
    } else {
      ASSERT_EQ(got.size(), 1U) << json::Encode(c.Line);
      EXPECT_EQ(got[0]["text"], c.Text);
    }
  }
}

TEST_F(ClaudeTest, TailReadsCompleteLinesInABoundedWindow) {
  // A session without a transcript is an ordinary answer with exists set to false, not an error.
  EXPECT_EQ(TailClaudeSession(kA, 0, 10, log_.Logger())["exists"], false);
  // About 600,000 bytes of lines, then one still being written.
  json::Array lines;
  for (int i = 0; i < 600; ++i) lines.emplace_back(User(fmt::format("{:04} {}", i, Repeat("x", 960))));
  const std::string file = claude_.Transcript("p", kA, lines);
  // Taken before the unfinished line is appended, so it marks the end of the last complete line. A
  // reader has to stop here, or it would skip the rest of that line once it is written.
  const int64_t whole = test::Must(os::Stat(file)).Size;
  ASSERT_OK(os::AppendFile(file, R"({"type":"user","message":{"content":"unfin)"));
  const int64_t size = test::Must(os::Stat(file)).Size;

  const json::Object first = TailClaudeSession(kA, 0, 3000, log_.Logger());
  EXPECT_EQ(first["truncated_head"], true);
  // The window covers the last 524,288 bytes of the file. Its edge falls inside a line, so the
  // first event starts at the next line boundary, a little after the edge.
  EXPECT_GT(first["head_offset"].Int(), size - 524'288);
  EXPECT_EQ(first["next_offset"], whole);
  EXPECT_EQ(first["size"], size);
  EXPECT_EQ(first["events"].Items().back()["text"].String().substr(0, 4), "0599");
  EXPECT_EQ(first["dropped"], 0);

  // Asking again from the returned offset finds only the unfinished line: no events, and the
  // offset stays put until the line is completed.
  const json::Object nothing = TailClaudeSession(kA, whole, 3000, log_.Logger());
  EXPECT_TRUE(nothing["events"].Items().empty());
  EXPECT_EQ(nothing["next_offset"], whole);

  // An offset past the end means that the file is shorter than when the offset was handed out. The
  // reader reports a reset and starts again from the tail window.
  const json::Object reset = TailClaudeSession(kA, size + 10, 5, log_.Logger());
  EXPECT_EQ(reset["reset"], true);
  EXPECT_EQ(reset["truncated_head"], true);

  // An offset equal to the size is not past the end, so it causes no reset.
  const json::Object at_end = TailClaudeSession(kA, size, 5, log_.Logger());
  EXPECT_EQ(at_end["next_offset"], size);
  EXPECT_EQ(at_end["reset"], false);
}

TEST_F(ClaudeTest, TailDropsWhatPassesTheMaximumAndRepeatedUsage) {
  json::Array nine;
  for (int i = 0; i < 9; ++i)
    nine.emplace_back(json::Object{{"type", "text"}, {"text", fmt::format("n{}", i)}});
  const json::Object usage{{"usage", json::Object{{"input_tokens", 1}}}};
  // Two texts here, and the usage event of the same line makes three events.
  json::Array three{json::Object{{"type", "text"}, {"text", "a"}},
                    json::Object{{"type", "text"}, {"text", "b"}}};
  claude_.Transcript("p", kA,
                     {Assistant(nine), Assistant(three, usage), Assistant({}, usage),
                      Assistant(json::Array{json::Object{{"type", "text"}, {"text", "z"}}})});
  // The maximum is applied to a line as a whole: after nine events one place is free, but the
  // three events of the second line do not fit and all are dropped. The repeated usage is not
  // counted as dropped.
  const json::Object page = TailClaudeSession(kA, 0, 10, log_.Logger());
  // 9, then 3 dropped, then the repeated usage is gone, then the last text still fits.
  EXPECT_EQ(page["dropped"], 3);
  // Nine from the first line and one from the last. If "a" had been let in by splitting its line,
  // no place would be left for "z".
  EXPECT_EQ(page["events"].Items().size(), 10U);
  EXPECT_EQ(page["events"].Items().back()["text"], "z");
}

TEST_F(ClaudeTest, EarlierPagesEndAtTheOffsetAndNeverSplitALine) {
  json::Array lines;
  for (int i = 0; i < 5; ++i) lines.emplace_back(User(fmt::format("m{}", i)));
  const std::string file = claude_.Transcript("p", kA, lines);
  const std::string text = test::Must(os::ReadFile(file));
  // Searches back from "m2" to the preceding newline; the byte after it is where the third line
  // starts.
  const int64_t start_of_third = static_cast<int64_t>(text.rfind('\n', text.find("m2"))) + 1;

  // Nothing precedes offset 0, so the page is empty, but the session still counts as existing.
  const json::Object none = EarlierClaudeSession(kA, 0, 10, log_.Logger());
  EXPECT_EQ(none,
            (json::Object{
                {"events", json::Array()}, {"head_offset", 0}, {"truncated_head", false}, {"exists", true}}));
  // The offset is exclusive: the page ends with the line before it, m1. Reaching the start of the
  // file leaves truncated_head false.
  const json::Object two = EarlierClaudeSession(kA, start_of_third, 10, log_.Logger());
  ASSERT_EQ(two["events"].Items().size(), 2U);
  EXPECT_EQ(two["events"][1]["text"], "m1");
  EXPECT_EQ(two["truncated_head"], false);
  // With room for two events the page keeps the ones nearest the end, m3 and m4, and reports that
  // older ones remain.
  const json::Object last_two = EarlierClaudeSession(kA, static_cast<int64_t>(text.size()), 2, log_.Logger());
  EXPECT_EQ(last_two["events"][0]["text"], "m3");
  EXPECT_EQ(last_two["truncated_head"], true);
  // Passing head_offset back as the next end gives m1 and m2, so consecutive pages neither overlap
  // nor leave a gap.
  const json::Object back = EarlierClaudeSession(kA, last_two["head_offset"].Int(), 2, log_.Logger());
  EXPECT_EQ(back["events"][0]["text"], "m1");
}

TEST_F(ClaudeTest, ACutEventExpandsToItsWholeText) {
  const test::ScopedSecrets secrets({{"global/KEY", "hush-hush-secret"}});
  // Places the secret across the cut: 11,995 characters and then the 12-character mask, of which 5
  // fit below 12,000. "é" takes two bytes in UTF-8, so the test also shows that characters are
  // counted, not bytes.
  const std::string long_text = Repeat("é", 11'995) + "hush-hush-secret";
  claude_.Transcript("p", kA, {User("short"), User(long_text)});
  const json::Object page = TailClaudeSession(kA, 0, 10, log_.Logger());
  const json::Value& cut = page["events"][1];
  EXPECT_EQ(cut["truncated"], true);
  // Masking before cutting leaves "[glob", a piece of the mask. In the other order a piece of the
  // secret would remain, too short to be recognised.
  EXPECT_EQ(cut["text"], Repeat("é", 11'995) + "[glob");
  EXPECT_EQ(cut["block"], 0);

  // The pair of line offset and block index found on the cut event is the address that expanding
  // needs.
  const transcript::Event whole = test::Must(ExpandClaudeSession(kA, cut["line"].Int(), 0));
  EXPECT_EQ(whole["text"], Repeat("é", 11'995) + "[global/KEY]");
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_FALSE(whole.Has("line"));

  struct Case {
    int64_t Offset;
    int64_t Block;
    int Status;
    std::string Message;
  };
  // The malformed addresses give 400, the well-formed ones that lead nowhere give 404. Adding 3 to
  // a valid offset lands inside the line, which must be refused and not parsed from the middle.
  const Case cases[] = {
      {-1, 0, 400, "malformed block address"},
      {cut["line"].Int(), -1, 400, "malformed block address"},
      {1 << 30, 0, 404, "offset is past the end of the transcript"},
      {cut["line"].Int() + 3, 0, 404, "no transcript line starts at that offset"},
      {cut["line"].Int(), 5, 404, "that transcript line has no block at that index"},
  };
  for (const Case& c : cases) {
    const Result<transcript::Event> got = ExpandClaudeSession(kA, c.Offset, c.Block);
    ASSERT_FALSE(got) << c.Message;
    EXPECT_EQ(got.error().Message(), c.Message);
    EXPECT_EQ(SessionErrStatus(got.error()), c.Status);
  }
  const Result<transcript::Event> unknown = ExpandClaudeSession(kB, 0, 0);
  EXPECT_EQ(unknown.error().Message(), fmt::format("no transcript for session '{}'", kB));
}

TEST_F(ClaudeTest, DeleteRemovesOnlyAFinishedSessionsFiles) {
  // Folds the outcome into one string, so each refusal below is checked by status and message
  // together.
  const auto refused = [&](std::string_view id) {
    const Result<DeleteResult> result = DeleteClaudeSession(id, log_.Logger());
    return result ? std::string("deleted")
                  : fmt::format("{} {}", *SessionErrStatus(result.error()), result.error().Message());
  };
  EXPECT_EQ(refused("../x"), "400 malformed session id");
  EXPECT_EQ(refused(kA), fmt::format("404 no on-disk artefacts for session {}", kA));

  // Thirty seconds is inside the 120-second window, so the session may still be writing although
  // nothing registered it.
  claude_.Transcript("p", kB, {User("x")}, 30s);
  EXPECT_EQ(refused(kB), "409 session wrote to its transcript moments ago");
  claude_.Transcript("q", kC, {User("x")});
  // Registered without a pid, which counts as running. The registry is consulted before the
  // transcript's age, and that decides which message appears.
  claude_.Register("c", {{"sessionId", std::string(kC)}});
  EXPECT_EQ(refused(kC), "409 session is running (registered with a live pid)");

  const std::string upper = ToUpper(kA);
  // Relies on the fixture's default age, which has to be past the live window for the deletion to
  // go through and below 7200 seconds for this path to come first.
  const std::string one = claude_.Transcript("p", upper, {User("one")});
  const std::string two = claude_.Transcript("q", upper, {User("two")}, 7200s);
  claude_.Home().Write(path::Join("session-env", upper, "env"), "x");
  claude_.Home().Write(path::Join("file-history", upper, "h"), "x");
  // Shares a project folder with a deleted transcript, which shows that only the session's own
  // file goes and not the folder.
  claude_.Home().Write("projects/p/keep.jsonl", "{}\n");
  const DeleteResult done = test::Must(DeleteClaudeSession(upper, log_.Logger()));
  // Two transcripts and two folders; a folder counts once, whatever it holds.
  EXPECT_EQ(done.Deleted, 4);
  EXPECT_EQ(done.Paths,
            (std::vector<std::string>{one, two, claude_.Home().Path(path::Join("session-env", upper)),
                                      claude_.Home().Path(path::Join("file-history", upper))}));
  // Only transcript sizes are added up. "one" and "two" have the same length, hence twice one
  // file.
  EXPECT_EQ(done.FreedBytes, static_cast<int64_t>(test::JsonLines({User("one")}).size() * 2));
  EXPECT_TRUE(done.Errors.empty());
  EXPECT_TRUE(claude_.Home().Exists("projects/p/keep.jsonl"));
  EXPECT_TRUE(log_.Contains("claude_sessions: deleted"));

  // A leftover folder without any transcript is enough for a successful deletion, with no bytes
  // counted.
  claude_.Home().Write(path::Join("file-history", std::string(kA), "h"), "x");
  const DeleteResult left = test::Must(DeleteClaudeSession(kA, log_.Logger()));
  EXPECT_EQ(left.Deleted, 1);
  EXPECT_EQ(left.FreedBytes, 0);
}

}  // namespace
}  // namespace qv::sessions
