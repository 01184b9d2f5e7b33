/*
 * Tests failure lessons at two levels. Signature and text building are checked as plain functions,
 * while storing, counting, redaction and feedback run through a database fixture. The database
 * tests are sequences: a call changes a row, the next assertions read it back, and later steps
 * start from that state, so their statements can't be reordered freely.
 */
#include "knowledge/memory/lessons.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "knowledge/memory/kb.h"
#include "knowledge/memory/testing.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::memory {
namespace {

using test::Must;
using ::testing::HasSubstr;
using ::testing::Not;

// Rebuilds a signature from a line normalised by hand: class, newline and line are hashed, and the
// first 16 bytes of the SHA-256 digest give 32 hexadecimal digits. Changing the separator or the
// cut in FailureSignature breaks the cases below.
std::string Expected(std::string_view error_class, std::string_view line) {
  return HexEncode(crypto::Sha256(std::string(error_class) + "\n" + std::string(line)).substr(0, 16));
}

TEST(LessonSignatureTest, TakesTheTellingLineWithoutPathsNumbersCaseOrSpacing) {
  struct Case {
    std::string_view text;
    std::string_view normalised;
  };
  // In the first case the FAIL line is picked over the lines around it. Its path goes together
  // with ":42", "0x1f" leaves "()", and "2.5s" keeps only ".s" because digits go but the dot
  // stays. Empty text hashes as an empty line instead of failing.
  const Case cases[] = {
      {"\nrunning tests\nFAIL: TestLogin at C:\\work\\tests\\login.log:42 (0x1f) after 2.5s\none more",
       "fail: testlogin at () after .s"},
      {"Exit status 3", "exit status"},
      {"", ""},
      {"  \n  panic:   index out of range [7]  \n", "panic: index out of range []"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureSignature("tests", c.text), Expected("tests", c.normalised)) << c.text;
  }
  // A Unix and a Windows path, each with its line number, vanish alike, so the two texts differ
  // only in case, which is folded.
  EXPECT_EQ(FailureSignature("build", "Error at /tmp/a/b.go:12"),
            FailureSignature("build", "ERROR at C:\\x\\y:99"));
  // The class is part of the hash, so one message under two classes makes two lessons.
  EXPECT_NE(FailureSignature("build", "error: boom"), FailureSignature("tests", "error: boom"));
}

TEST(LessonContentTest, ListsWhatIsKnownAndLeavesOutBlanks) {
  EXPECT_EQ(FailureLessonContent({.Title = "Fix login",
                                  .ErrorClass = "tests",
                                  .Hint = "  run make test  ",
                                  .Attempts = 2,
                                  .ErrorText = "\n  FAIL: TestLogin \n"}),
            "Task failed: Fix login\nError class: tests\nHint: run make test\nAttempts: 2\n"
            "Last error:\nFAIL: TestLogin");
  // A blank hint or error text drops its whole line, heading included, whereas a missing class is
  // still written, as "unclassified".
  EXPECT_EQ(FailureLessonContent({.Title = "T", .Attempts = 1, .ErrorText = "   ", .Cancelled = true}),
            "Task was cancelled after a classified error: T\nError class: unclassified\nAttempts: 1");
  // With 600 x's going in, a run of 500 must not come out, so the error text has to be shortened
  // on the way.
  const std::string long_error = std::string(600, 'x') + "\u00e9";
  EXPECT_THAT(FailureLessonContent({.ErrorText = long_error}), Not(HasSubstr(std::string(500, 'x'))));
}

class LessonTest : public test::MemoryFixture {
 protected:
  // Reads the row by id alone, archived or not. The embedding is reduced to whether one exists, so
  // the tests don't depend on vector values.
  json::Value Lesson(int64_t id) {
    return db_.Get<json::Value>(
        "SELECT jsonb_build_object('content', content, 'metadata', metadata, 'kind', memory_type, "
        "'task_id', task_id, 'topic', topic, 'embedded', embedding IS NOT NULL) FROM repo_memories WHERE id "
        "= $1",
        id);
  }

  // The shared starting failure. Tests that need another text or task change a copy, so that
  // comparisons with this one still hold.
  FailureLesson lesson_{.TaskKey = "T-1",
                        .Title = "Fix login",
                        .ErrorClass = "tests",
                        .Attempts = 1,
                        .ErrorText = "FAIL: TestLogin at ./login_test.go:42",
                        .Topic = "auth"};
};

// Follows one row through first storage, repetition, a damaged count and archiving.
TEST_F(LessonTest, TheSameFailureAgainCountsInsteadOfCopying) {
  const int64_t first_task = db_.InsertTask({{"repo_id", repo_}});
  const int64_t second_task = db_.InsertTask({{"repo_id", repo_}});
  kb_.RecordFailureLesson(ctx_, first_task, lesson_);
  const int64_t id = db_.Get<int64_t>("SELECT id FROM repo_memories WHERE repo_id = $1", repo_);
  json::Value row = Lesson(id);
  EXPECT_EQ(row["kind"], "gotcha");
  EXPECT_EQ(row["topic"], "auth");
  EXPECT_EQ(row["embedded"], true);
  EXPECT_EQ(row["metadata"]["source"], "task_failure");
  EXPECT_EQ(row["metadata"]["occurrences"], 1);
  EXPECT_EQ(row["metadata"]["error_class"], "tests");
  // The signature comes from the text ending in ":42". The repeat below ends in ":57", which
  // normalises to the same line and therefore finds this row.
  EXPECT_EQ(row["metadata"]["signature"], FailureSignature("tests", lesson_.ErrorText));

  // Same line with another number: the same lesson, counted, its text unchanged.
  FailureLesson again = lesson_;
  again.TaskKey = "T-2";
  again.ErrorText = "FAIL: TestLogin at ./login_test.go:57";
  again.Title = "Fix login";
  const RememberedFailure repeat = Must(kb_.RememberFailure(ctx_, second_task, again));
  EXPECT_EQ(repeat.ID, id);
  EXPECT_TRUE(repeat.Deduped);
  row = Lesson(id);
  EXPECT_EQ(row["metadata"]["occurrences"], 2);
  // A repeat moves the task fields on to the latest task, and the content shows the latest error
  // text, while the id and the row count stay the same.
  EXPECT_EQ(row["metadata"]["task_key"], "T-2");
  EXPECT_EQ(row["metadata"]["task_id"], second_task);
  EXPECT_THAT(row["content"].String(), HasSubstr("login_test.go:57"));
  EXPECT_EQ(db_.Count("repo_memories WHERE repo_id = $1", repo_), 1);

  // A stored count that is no number starts again from one.
  db_.Exec("UPDATE repo_memories SET metadata = metadata || '{\"occurrences\":\"many\"}' WHERE id = $1", id);
  // "many" is read as 1, and this failure adds one, hence 2.
  Must(kb_.RememberFailure(ctx_, second_task, again));
  EXPECT_EQ(Lesson(id)["metadata"]["occurrences"], 2);

  // Once archived, the next failure starts a new lesson.
  db_.Exec("UPDATE repo_memories SET archived_at = NOW() WHERE id = $1", id);
  const RememberedFailure fresh = Must(kb_.RememberFailure(ctx_, second_task, again));
  EXPECT_NE(fresh.ID, id);
  EXPECT_FALSE(fresh.Deduped);

  const auto events = db_.All<json::Value>(
      "SELECT payload FROM task_events WHERE event_type = 'failure_lesson_recorded' ORDER BY id");
  // Four failures were remembered, yet one event is expected, matching the single
  // RecordFailureLesson call; the direct RememberFailure calls add none.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["deduped"], false);
  EXPECT_EQ(events[0]["error_class"], "tests");
}

TEST_F(LessonTest, IsRedactedBeforeItIsStoredOrEmbeddedAndCanBeSwitchedOff) {
  // Must outlive the calls below, since the credential is registered only while this object
  // exists.
  const test::ScopedSecrets secrets{{"global/GITHUB_TOKEN", "ghx-credential-9f8e7d6c"}};
  const int64_t task = db_.InsertTask({{"repo_id", repo_}});
  FailureLesson leaky = lesson_;
  leaky.ErrorText = "error: push refused for ghx-credential-9f8e7d6c";
  const int64_t id = Must(kb_.RememberFailure(ctx_, task, leaky)).ID;
  EXPECT_THAT(Lesson(id)["content"].String(), Not(HasSubstr("ghx-credential-9f8e7d6c")));
  // The embedding input is checked as well as the row, because redacting only at the insert would
  // still send the credential out for embedding.
  for (const std::string& text : service_.Texts())
    EXPECT_THAT(text, Not(HasSubstr("ghx-credential-9f8e7d6c")));

  db_.SetSetting("memory_failure_lessons", false);
  // Switched off, the call succeeds with ID 0 and writes nothing; the one row counted next is the
  // redacted lesson from above.
  EXPECT_EQ(Must(kb_.RememberFailure(ctx_, task, lesson_)).ID, 0);
  EXPECT_EQ(db_.Count("repo_memories WHERE repo_id = $1", repo_), 1);
}

TEST_F(LessonTest, FeedbackCountsSignalsAndFlags) {
  const int64_t note = Store("the cache lives in redis");
  const int64_t fact = InsertMemory("db is postgres", {{"memory_type", "fact"}});
  EXPECT_EQ(Must(RecordFeedback(ctx_, db_.Pool(), repo_, note, false, "helpful", "")).HelpfulCount, 1);
  EXPECT_EQ(Must(RecordFeedback(ctx_, db_.Pool(), repo_, note, false, "not_helpful", "")).NotHelpfulCount, 1);
  // Trimming comes before the cut: cutting first would keep the two leading spaces and leave 498
  // r's instead of 500.
  const FeedbackResult flagged =
      Must(RecordFeedback(ctx_, db_.Pool(), repo_, note, false, "stale", "  " + std::string(600, 'r') + " "));
  EXPECT_EQ(flagged.Flag, "stale");
  EXPECT_EQ(db_.Get<std::string>("SELECT flag_reason FROM repo_memories WHERE id = $1", note),
            std::string(500, 'r'));
  // A new flag replaces the old one together with its reason, so an empty reason ends as NULL and
  // the 500 r's don't linger under "wrong".
  Must(RecordFeedback(ctx_, db_.Pool(), repo_, note, false, "wrong", ""));
  EXPECT_EQ(db_.Get<std::optional<std::string>>("SELECT flag_reason FROM repo_memories WHERE id = $1", note),
            std::nullopt);
  // A count signal leaves an existing flag in place and still reports it.
  EXPECT_EQ(Must(RecordFeedback(ctx_, db_.Pool(), repo_, note, false, "helpful", "")).Flag, "wrong");

  // A fact id matches only facts, a memory id any row; another repository's row is not found.
  EXPECT_TRUE(
      RecordFeedback(ctx_, db_.Pool(), repo_, note, true, "helpful", "").error().Is(kErrMemoryNotFound));
  EXPECT_EQ(Must(RecordFeedback(ctx_, db_.Pool(), repo_, fact, false, "helpful", "")).HelpfulCount, 1);
  EXPECT_TRUE(RecordFeedback(ctx_, db_.Pool(), db_.InsertRepo(), note, false, "helpful", "")
                  .error()
                  .Is(kErrMemoryNotFound));
}

}  // namespace
}  // namespace qv::memory
