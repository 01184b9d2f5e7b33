/*
 * Exercises the Pi session functions against real files: the fixtures write JSON lines below
 * PiSessionDir, set each file's age, and the tests then list, page, expand or parse them. The age
 * decides which file is the newest and whether a session counts as active, while the parentId
 * links between entries decide what a page shows. A second fixture adds symbolic links and pipes,
 * which listing and reading must both refuse. Parsing alone is tested on entries built in memory,
 * with no file behind them.
 */
#include "sessions/pi/pi.h"

#include <string>

#include <gtest/gtest.h>

#include "backends/vendors/pi/pi.h"
#include "base/path.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "platform/proc/proc.h"
#include "sessions/testing.h"
#include "sessions/transcript/paging.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::sessions {
namespace {

using namespace test::session_ids;

// The parent is a JSON value, not a string, so that `{}` can stand for a root entry without a
// parent. The timestamp is the fixed "t" that the parser tests expect back as "ts".
json::Object Entry(std::string_view id, json::Value parent, json::Object message) {
  return {{"type", "message"},
          {"id", std::string(id)},
          {"parentId", std::move(parent)},
          {"timestamp", "t"},
          {"message", std::move(message)}};
}

json::Object UserEntry(std::string_view id, json::Value parent, std::string_view text) {
  return Entry(id, std::move(parent), {{"role", "user"}, {"content", std::string(text)}});
}

class PiTest : public ::testing::Test {
 protected:
  // The name may hold a folder, as in "<id>/2026_<id>.jsonl", so the parent folder of the joined
  // path is created first.
  std::string Session(std::string_view name, const json::Array& lines, Duration age = 3600s) const {
    const std::string file = path::Join(vendors::PiSessionDir(), std::string(name));
    test::Must(os::MkdirAll(path::Dir(file)));
    test::Must(os::WriteFile(file, test::JsonLines(lines)));
    // Comes after the write, because writing would give the file a fresh modification time again.
    test::Age(file, age);
    return file;
  }

  test::ScopedConfig config_;
  test::LogCapture log_;
};

// What a run may leave in the folder of its own session, and an agent that was not sandboxed anywhere:
// another session's file, links to a secret and pipes. None of them is listed or served, and no read waits.
class PiSessionsUnixTest : public PiTest {
 protected:
  // Returns void because the fatal gtest assertions compile only in functions that return nothing.
  void Fifo(const std::string& file) const {
    ASSERT_EQ(test::Must(proc::Run(Context::Background(), {"mkfifo", file})).ExitCode, 0);
  }

  // Uses config_ in its initializer, which works because the members of the base fixture are
  // constructed before those of the derived one.
  std::string secret_ = config_.Root().Write(".env", "SECRET-OF-ENV=" + std::string(4096, 'x'));
};

TEST_F(PiSessionsUnixTest, OnlyTheRegularFilesOfASessionsOwnFolderAreItsSession) {
  const std::string own = path::Join(vendors::PiSessionDir(), std::string(kA));
  Session(fmt::format("{}/2026_{}.jsonl", kA, kA), {UserEntry("1", {}, "mine")}, 600s);
  // Ten times younger than kA's own file (60 s against 600 s) and in kA's folder, but it carries
  // kB's id. It must count neither for kA nor for kB.
  Session(fmt::format("{}/2027_{}.jsonl", kA, kB), {UserEntry("1", {}, "not of this folder")}, 60s);
  test::Must(os::Symlink(secret_, path::Join(own, fmt::format("2028_{}.jsonl", kA))));
  test::Must(os::Symlink(secret_, path::Join(vendors::PiSessionDir(), fmt::format("x_{}.jsonl", kC))));
  // Makes kA's real folder reachable under kC's name, so a walk that followed linked folders would
  // meet the same files twice.
  test::Must(os::Symlink(own, path::Join(vendors::PiSessionDir(), std::string(kC))));
  // Opening a pipe for reading normally blocks until a writer appears, so a lister that opened
  // this one would hang the test instead of failing it.
  Fifo(path::Join(own, fmt::format("2029_{}.jsonl", kA)));
  Fifo(path::Join(vendors::PiSessionDir(), fmt::format("x_{}.jsonl", kD)));

  const Rows rows = ListPiSessions(10, false);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["session_id"], kA);
  EXPECT_EQ(rows[0]["label"], "mine");
  EXPECT_EQ(PiTranscriptPath(kA), path::Join(own, fmt::format("2026_{}.jsonl", kA)));
  // kB has only a file in a foreign folder, kC only links and kD only a pipe, so each must look
  // like a session that does not exist.
  for (const std::string_view other : {kB, kC, kD}) {
    EXPECT_EQ(PiTranscriptPath(other), "") << other;
    EXPECT_EQ(TailPiSession(other, 0, 10, log_.Logger())["exists"], false) << other;
  }
  EXPECT_EQ(TailPiSession(kA, 0, 10, log_.Logger())["events"][0]["text"], "mine");
}

// A file swapped for a link or a pipe after its folder was listed.
TEST_F(PiSessionsUnixTest, AReadOpensNeitherALinkNorAPipe) {
  const std::string link = path::Join(config_.Root().Mkdir("sessions"), "link.jsonl");
  test::Must(os::Symlink(secret_, link));
  const std::string pipe = config_.Root().Path("sessions/pipe.jsonl");
  Fifo(pipe);
  // Here ".env" itself is a regular file and the link is the folder above it, so checking the last
  // path component alone would not be enough.
  const std::string folder_link = config_.Root().Path("linked");
  test::Must(os::Symlink(config_.Root().Path(), folder_link));
  const transcript::PageOptions options{.Parse = [](const json::Value& line, size_t, size_t) {
    return transcript::Events{transcript::NoticeEvent(line.String(), json::Value())};
  }};
  // The paths go straight to the paging functions, without the listing that would have filtered
  // them out. The refusal therefore has to come from opening the file.
  for (const std::string& file : {link, pipe, path::Join(folder_link, ".env")}) {
    EXPECT_EQ(transcript::Tail(file, 0, options, log_.Logger())["exists"], false) << file;
    EXPECT_EQ(transcript::Before(file, 100, options, log_.Logger())["exists"], false) << file;
    EXPECT_THAT(transcript::Expand(file, 0, 0, options.Parse),
                test::FailsWith("transcript is no longer on disk"));
    EXPECT_FALSE(OpenTranscript(file)) << file;
  }
}

TEST_F(PiTest, ListsTheNewestFileOfEachSession) {
  const json::Object header{
      {"type", "session"}, {"id", std::string(kA)}, {"cwd", "/src/app"}, {"timestamp", "t0"}};
  // One file covers several choices of the row: the first of two model changes wins, a user text
  // that starts with "<environment_context>" gives no label, and "Task: AB-1 - first" splits into
  // the key "AB-1" and the label "first". The later task AB-2 must not replace it.
  Session(fmt::format("2026_{}.jsonl", kA),
          {header, json::Object{{"type", "model_change"}, {"provider", "lab"}, {"modelId", "m1"}},
           json::Object{{"type", "model_change"}, {"provider", "lab"}, {"modelId", "m2"}},
           UserEntry("1", {}, "<environment_context>only"), UserEntry("2", "1", "Task: AB-1 - first"),
           UserEntry("3", "2", "Task: AB-2 - later")},
          30s);
  // The same session as above but 900 s old against 30 s, so it must add no second row.
  Session(fmt::format("older_{}.jsonl", kA), {header}, 900s);
  Session(fmt::format("{}.jsonl", kB), {UserEntry("1", {}, "plain")}, 600s);
  // Carries no session id in its name, so it yields no row although its content is valid.
  Session("nothing.jsonl", {UserEntry("1", {}, "x")}, 700s);

  const Rows rows = ListPiSessions(10, false);
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["session_id"], kA);
  EXPECT_EQ(rows[0]["label"], "first");
  EXPECT_EQ(rows[0]["task_key"], "AB-1");
  EXPECT_EQ(rows[0]["model"], "lab/m1");
  EXPECT_EQ(rows[0]["started_at"], "t0");
  EXPECT_EQ(rows[0]["status"], "active");
  EXPECT_EQ(rows[0]["entrypoint"], "rpc");
  EXPECT_EQ(rows[1]["session_id"], kB);
  EXPECT_EQ(rows[1]["label"], "plain");
  // A limit of 0 is raised to one row.
  EXPECT_EQ(ListPiSessions(0, false).size(), 1U);
  // Of the two sessions only kA, 30 s old, is still active; kB at 600 s is not.
  EXPECT_EQ(ListPiSessions(5, true).size(), 1U);
  EXPECT_EQ(PiTranscriptPath(kA), path::Join(vendors::PiSessionDir(), fmt::format("2026_{}.jsonl", kA)));
}

TEST_F(PiTest, ALabelHidesASecretLearntAfterItsHeadWasRead) {
  test::ScopedSecrets secrets;
  Session(fmt::format("{}.jsonl", kA), {UserEntry("1", {}, "deploy late-learnt-secret")});
  EXPECT_EQ(ListPiSessions(10, false).at(0)["label"], "deploy late-learnt-secret");
  secrets.Add("global/LATE", "late-learnt-secret");
  // The file is unchanged between the two listings, so the label has to be redacted on each
  // listing and not once when the head is read.
  EXPECT_EQ(ListPiSessions(10, false).at(0)["label"], "deploy [global/LATE]");
}

TEST_F(PiTest, PagesShowOnlyTheActiveBranch) {
  // The last entry is 4, and its chain of parents is 4, 3, 1. Entry 2 shares the root but lies off
  // that chain, so the page drops it.
  Session(
      fmt::format("x_{}.jsonl", kA),
      {json::Object{{"type", "session"}, {"id", std::string(kA)}}, UserEntry("1", {}, "root"),
       UserEntry("2", "1", "abandoned"), UserEntry("3", "1", "taken"),
       Entry("4", "3", {{"role", "toolResult"}, {"toolCallId", "c"}, {"content", ""}, {"isError", true}})});
  const json::Object page = TailPiSession(kA, 0, 10, log_.Logger());
  std::vector<std::string> texts;
  for (const json::Value& event : page["events"].Items()) texts.push_back(event["text"].String());
  EXPECT_EQ(texts, (std::vector<std::string>{"root", "taken", ""}));
  // An empty tool result still counts as one line.
  EXPECT_EQ(page["events"][2]["lines"], 1);
  EXPECT_EQ(page["events"][2]["is_error"], true);
  // The search sees every entry.
  EXPECT_EQ(ParsePiLine(UserEntry("2", "1", "abandoned")).size(), 1U);
  EXPECT_EQ(ExpandPiSession(kB, 0, 0).error().Message(),
            fmt::format("no Pi transcript for session '{}'", kB));
}

TEST_F(PiTest, ALoopingParentChainEndsTheWalk) {
  // Each entry names the other as its parent. The walk starts at 2, goes to 1 and must stop on
  // meeting 2 again, which leaves two events and no endless loop.
  Session(fmt::format("x_{}.jsonl", kA), {UserEntry("1", "2", "one"), UserEntry("2", "1", "two")});
  EXPECT_EQ(TailPiSession(kA, 0, 10, log_.Logger())["events"].Items().size(), 2U);
}

TEST_F(PiTest, ParsesAssistantMessages) {
  const transcript::Events events = ParsePiLine(Entry(
      "9", {},
      {{"role", "assistant"},
       {"content",
        json::Array{
            json::Object{{"type", "text"}, {"text", "hi"}},
            json::Object{{"type", "thinking"}, {"thinking", "hmm"}},
            json::Object{{"type", "toolCall"}, {"id", "c"}, {"arguments", json::Object{{"path", "a"}}}}}},
       {"errorMessage", "boom"},
       {"stopReason", "length"},
       {"usage", json::Object()}}));
  // Three content blocks give three events, followed by one each for the error message, the stop
  // reason "length" and the usage.
  ASSERT_EQ(events.size(), 6U);
  // The tool call has no summary of its own; "a" comes from the "path" argument.
  EXPECT_EQ(events[2]["summary"], "a");
  EXPECT_EQ(events[3]["text"], "boom");
  EXPECT_EQ(events[4]["text"], "The reply was cut off at the model's output limit.");
  // The usage object in the entry is empty, so absent counts are reported as 0, not left out.
  EXPECT_EQ(events[5], (json::Object{{"type", "usage"},
                                     {"ts", "t"},
                                     {"msg_id", "9"},
                                     {"input_tokens", 0},
                                     {"output_tokens", 0},
                                     {"cache_read_tokens", 0},
                                     {"cache_write_tokens", 0}}));
  // An entry without a timestamp or summary still gives a notice, with a null "ts" and an empty
  // text.
  EXPECT_EQ(
      ParsePiLine(json::Object{{"type", "compaction"}}).at(0),
      (json::Object{{"type", "notice"}, {"ts", json::Value()}, {"text", ""}, {"redacted", json::Value()}}));
}

}  // namespace
}  // namespace qv::sessions
