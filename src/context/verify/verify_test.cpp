/*
 * Runs real shell commands in a temporary directory and compares the receipt, the failure text and
 * the transcript they leave. Time limits are reached by moving a fake clock or by handing in a
 * context that has already ended, so no case waits for one. Several cases act from inside the
 * transcript callback, which lets them expire or cancel a step once its output proves that it has
 * started. The last case works on a git repository and checks the snapshot by itself.
 */
#include "context/verify/verify.h"

#include <algorithm>

#include <gmock/gmock.h>

#include "base/collections.h"
#include "base/text.h"
#include "context/verify/snapshot.h"
#include "platform/proc/proc.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vault/testing.h"

namespace qv::verify {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class VerifyUnixTest : public ::testing::Test {
 protected:
  // Fills in a transcript sink only where the case brought none, so a case with its own must
  // append to the transcript itself if it wants to read it.
  Outcome Check(Options options, const Context& ctx = Context::Background()) {
    if (!options.LogFile) options.LogFile = [&](std::string_view text) { transcript_ += text; };
    return RunQualityCheck(ctx, dir_.Path(), options);
  }

  test::TempDir dir_;
  std::string transcript_;
};

TEST_F(VerifyUnixTest, StopsAtTheFirstFailure) {
  EXPECT_TRUE(Check({.PreCmd = " "}).Passed());
  const Outcome outcome =
      Check({.PreCmd = "true", .BuildCmd = " echo oops >&2; exit 2 ", .LintCmd = "touch ran"});
  EXPECT_EQ(outcome.Receipt.Verdict, "fail");
  EXPECT_EQ(outcome.Failure, "[build] failed:\noops\n");
  const auto& steps = outcome.Receipt.Steps;
  ASSERT_THAT(Transform(steps, &StepReceipt::Status), ElementsAre("passed", "failed", "skipped", "skipped"));
  EXPECT_THAT(Transform(steps, &StepReceipt::ExitCode), ElementsAre(0, 2, std::nullopt, std::nullopt));
  // The test command is blank, but the earlier failure is looked at first, so the summary is not
  // "not configured".
  EXPECT_EQ(steps[2].Summary, "not run after earlier failure");
  // The lint command would have created this file, which proves that it was never started.
  EXPECT_FALSE(dir_.Exists("ran"));
  EXPECT_THAT(transcript_,
              EndsWith("─\n\n$ true\n[PASSED]\n\n$ echo oops >&2; exit 2\noops\n\n[FAILED exit=2]\n"));
}

TEST_F(VerifyUnixTest, KillsAHangingStepWithItsChildren) {
  test::FakeClock clock;
  proc::Pid child = 0;
  // The step's header also arrives here but does not parse as a number. Only the line with the
  // child's process ID does, so the clock jumps once the child exists. 600 s is the default limit,
  // as the options set none.
  const auto expire_once_started = [&](std::string_view text) {
    if (const auto pid = ParseInt(Trim(text))) {
      child = static_cast<proc::Pid>(*pid);
      clock.Advance(600s);
    }
  };
  const Outcome outcome = Check({.TestCmd = "sleep 600 & echo $!; wait", .LogFile = expire_once_started},
                                Context::Background(clock));
  EXPECT_EQ(outcome.Failure, fmt::format("[test] failed:\ntest timed out after 600s\n{}\n", child));
  EXPECT_EQ(outcome.Receipt.Steps[2].Status, "timeout");
  EXPECT_EQ(outcome.Receipt.Steps[2].DurationMS, 600'000);
  // The kill takes effect a little after the check returns, so the state of the child is polled.
  EXPECT_TRUE(test::Eventually([&] { return !proc::Alive(child); }));
}

// Both the caller's context and the step's limit have ended here. The status must follow the
// caller's.
TEST_F(VerifyUnixTest, TheCallersDeadlineIsNoTimeoutOfTheStep) {
  const CancelScope ended = Context::Background().WithTimeout(0s);
  const StepReceipt step = Check({.PreCmd = "true"}, ended).Receipt.Steps[0];
  EXPECT_EQ(step.Status, "error");
  EXPECT_EQ(step.Summary, "context deadline exceeded");
}

// A cancel's own words come in the run's last line; the transcript shows no error of the step for it.
TEST_F(VerifyUnixTest, ACancelledRunMarksWhereTheStepStopped) {
  const CancelScope cancelled = Context::Background().WithCancel();
  const Outcome outcome = Check({.TestCmd = "echo started; sleep 600",
                                 .LogFile =
                                     [&](std::string_view text) {
                                       transcript_ += text;
                                       // The header holds the word as well, but starts with a
                                       // newline and "$ ", so the cancel waits for real output.
                                       if (text.starts_with("started")) cancelled.Cancel();
                                     }},
                                cancelled);
  EXPECT_EQ(outcome.Receipt.Steps[2].Status, "error");
  EXPECT_THAT(transcript_,
              EndsWith("$ echo started; sleep 600\nstarted\n\n[STOPPED before the step finished]\n"));
  EXPECT_THAT(transcript_, Not(HasSubstr("EXCEPTION")));
}

// About 100 MB arrive as one line without a newline. The whole flood must reach the transcript, in
// pieces of bounded size, while the failure keeps only its end.
TEST_F(VerifyUnixTest, KeepsOnlyTheEndOfAFlood) {
  size_t total = 0;
  size_t largest = 0;
  const auto measure = [&](std::string_view text) {
    total += text.size();
    largest = std::max(largest, text.size());
  };
  const Outcome outcome =
      Check({.PreCmd = "head -c 100000000 /dev/zero | tr '\\0' x; echo end; exit 1", .LogFile = measure});
  EXPECT_GT(total, 100'000'000u);
  EXPECT_LT(largest, 2 * proc::kMaxLine);
  // The limit is 3000 characters and "end\n" takes 4 of them, which leaves 2996 for the x's.
  EXPECT_EQ(outcome.Failure, "[pre] failed:\n" + Repeat("x", 2996) + "end\n");
  EXPECT_EQ(outcome.Receipt.Steps[0].Summary.size(), 500u);
}

TEST_F(VerifyUnixTest, EachStepCarriesTheMarkOfItsTask) {
  EXPECT_TRUE(
      Check({.PreCmd = R"(test "$TASK_MARK" = db-7)", .Mark = proc::Mark{"TASK_MARK", "db-7"}}).Passed());
  // Without a mark the variable is empty in the step's environment, so the command fails.
  EXPECT_FALSE(Check({.PreCmd = R"(test -n "$TASK_MARK")"}).Passed());
}

// The echo has to print just "[t]": the token set in this process must not reach the step, and an
// empty unquoted variable leaves no word behind. The printf ends without a newline, so its secret
// is redacted only when the rest is flushed. The lint step never runs, but its command still
// stands in the receipt.
TEST_F(VerifyUnixTest, SecretsReachNeitherStepNorRecord) {
  const test::ScopedSecrets secrets({{"t", "s3cr3t-value"}});
  const test::ScopedEnv token("INTERNAL_API_TOKEN", "workers-own");
  const test::LogCapture log;
  const Outcome outcome = Check(
      {.PreCmd = "echo s3cr3t-value $INTERNAL_API_TOKEN $QUORVANTELISK_ROOT; printf s3cr3t-value; exit 1",
       .LintCmd = "echo s3cr3t-value"});
  EXPECT_EQ(outcome.Failure, "[pre] failed:\n[t]\n[t]");
  EXPECT_TRUE(log.Contains("echo [t]"));
  EXPECT_THAT(transcript_ + log.Text() + json::Encode(outcome.Receipt), Not(HasSubstr("s3cr3t")));
}

TEST(SnapshotUnixTest, FingerprintsTheDiffAndEveryUntrackedFile) {
  const auto repo = test::GitRepo::Create({{"a.txt", "moved\n"}, {" edited", "1"}});
  const auto take = [&](std::string_view base) {
    return TakeSnapshot(Context::Background(), repo.Path(), base);
  };
  repo.Git({"mv", "a.txt", "b.txt"});
  repo.Write(" edited", "2");
  // A name with a quote, an arrow and a non-ASCII letter, which would come back mangled if git
  // quoted it or if the arrow were taken for a rename.
  repo.Write("é \"x\" -> y", "1");

  const Snapshot first = take("");
  EXPECT_EQ(first.Revision, repo.Rev());
  // The rename shows under its new name only. Byte order puts the space before "b" and the
  // accented letter last.
  EXPECT_THAT(first.ChangedFiles, ElementsAre(" edited", "b.txt", "é \"x\" -> y"));
  EXPECT_EQ(take(" ").Fingerprint, first.Fingerprint);
  repo.Write("é \"x\" -> y", "2");
  const std::string second = take("").Fingerprint;
  // The list of files is the same as before, so only the content of the untracked file can have
  // made the difference.
  EXPECT_NE(second, first.Fingerprint);

  const std::string committed = take("main").Fingerprint;
  repo.Write(" edited", "3");
  EXPECT_NE(take("").Fingerprint, second);
  // HEAD is at main, so that diff is empty and the fingerprint rests on the untracked file alone.
  // The edit to a tracked file does not move it.
  EXPECT_EQ(take("main").Fingerprint, committed);
  for (const char* base : {"no-such-branch", "--output=x"}) EXPECT_EQ(take(base).Fingerprint, "");
}

}  // namespace
}  // namespace qv::verify
