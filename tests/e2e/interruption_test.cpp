/*
 * Interrupts a task at a chosen stage, by a cancel or by stopping the worker, and checks what is
 * left in the queue, the database, the remote, the checkout and the chat. The stage is held by a
 * program that signals "paused" and waits for "go", so the interruption lands inside it and not
 * before or after. A cancelled task must deliver nothing, while a task cut by a stop must go back
 * to the queue and be finished after the next start.
 */
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "e2e/task_fixture.h"
#include "platform/proc/proc.h"
#include "support/eventually.h"

namespace qv::test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The dashboard ends the task's job. The chat only writes its status.
enum class Via { kDashboard, kChat };

struct Cancel {
  // "agent", "check", or a git hook. Those need the operator's clone, since a mirror has none.
  std::string_view Stage;
  Via Channel;
};

// Gives the parameterized tests their names, in which gtest allows letters, digits and underscores
// but no hyphen: "pre-commit" by chat becomes pre_commit_chat.
void PrintTo(const Cancel& cancel, std::ostream* out) {
  *out << ReplaceAll(cancel.Stage, "-", "_") << (cancel.Channel == Via::kChat ? "_chat" : "_dashboard");
}

class InterruptionUnixTest : public TaskFixture {
 protected:
  // A repository whose first task signals "paused" at that stage and waits for "go".
  int64_t AddRepoThatPausesAt(std::string_view stage) {
    if (stage == "agent") {
      // half.txt is written before the pause, so an interrupted attempt has unfinished work to
      // leave behind. Later attempts get the greeting script.
      agent_.Once(kAttempt,
                  Script().Write("half.txt", "half").Signal("paused").AwaitRelease("go").ClaudeSucceeds());
    }
    agent_.Always(kAttempt, Greets());
    const std::string pause = agent_.Install("pause");
    // Just the first call waits. A retry passes the same stage without another "go", which the
    // shutdown test relies on, as it never releases one.
    agent_.Once({.Program = "pause"}, Script().IgnoreStdin().Signal("paused").AwaitRelease("go"));
    if (stage == "agent") return AddHostedRepo();
    if (stage == "check") return AddHostedRepo({{"test_cmd", pause}});
    // The worker's git runs no hook of the repository, so the pause is a program of the operator's own
    // configuration, or the remote's hook.
    const std::string once =
        fmt::format("[ -e '{0}.done' ] || {{ touch '{0}.done'; '{0}' </dev/null; }}", pause);
    if (stage == "checkout") {
      // Git pipes a file's content into the smudge filter and checks out what the filter prints.
      // The pause therefore reads /dev/null, and cat passes the content on unchanged. The filter
      // runs for file after file, and the .done marker, made before the pause starts, limits the
      // pause to the first.
      const std::string smudge =
          worker_.Home().Write("pause-smudge", fmt::format("#!/bin/sh\n{}\nexec cat\n", once), 0755);
      OwnGitConfig(fmt::format("[core]\n\tattributesFile = {}\n[filter \"pause\"]\n\tsmudge = {}\n",
                               worker_.Home().Write("attributes", "* filter=pause\n"), smudge));
      return AddHostedRepo();
    }
    if (stage == "pre-commit") {
      OwnGitConfig(fmt::format("[include]\n\tpath = {}\n", SigningConfig(worker_.Home().Path(), once)));
    } else {
      // Pushed over the file transport, the remote's hook runs under the worker's own git, which ends it.
      InstallHook(host_.Origin(), "pre-receive", fmt::format("exec '{}'", pause));
      // This changes the push address alone; fetches keep using the address that origin had.
      checkout_.Git({"remote", "set-url", "--push", "origin", host_.Origin().Path()});
    }
    return AddLocalRepo();
  }

  void OwnGitConfig(std::string_view text) const { worker_.Home().Write(".gitconfig", text); }

  // A task whose post action, on any outcome, queues another.
  FiledTask FileWithFollowUp(int64_t repo) const {
    // Filed but not enqueued, so it stays pending unless the post action runs.
    // ExpectNothingDelivered counts on it being the one pending task.
    const FiledTask next = worker_.FileTask({{"task_type", "research"}});
    const json::Object action{{"type", "task"}, {"id", next.ID}, {"trigger", "always"}};
    return worker_.FileTask({{"repo_id", repo}, {"post_success_action", action}});
  }

  void CancelVia(Via channel, const FiledTask& task) {
    if (channel == Via::kChat) {
      bot_.Say("/cancel " + task.Key);
    } else {
      ASSERT_EQ(worker_.Web().Post(fmt::format("/api/tasks/{}/cancel", task.ID)).Status, 200);
    }
    // A chat message is not answered here, so the status is the sign that the cancel has taken
    // effect. Callers release the paused program only after this.
    worker_.AwaitStatus(task, "cancelled");
  }

  // Call it once the worker is idle, or a late delivery goes unseen. The one commit allowed on the
  // remote is the one it began with. The check of the runs also holds when the task never had a
  // run.
  void ExpectNothingDelivered(const FiledTask& task) const {
    EXPECT_EQ(worker_.StatusOf(task), "cancelled");
    EXPECT_THAT(host_.Origin().Subjects("--all"), SizeIs(1));
    EXPECT_THAT(host_.PullRequests(), IsEmpty());
    EXPECT_EQ(checkout_.CurrentBranch(), "main");
    EXPECT_EQ(db_.Count("tasks WHERE status = 'pending'"), 1) << "the post action ran";
    EXPECT_EQ(db_.Count("task_runs WHERE finished_at IS NULL OR status = 'success'"), 0);
    EXPECT_EQ(db_.Count("repo_locks"), 0);
    EXPECT_THAT(
        bot_.Texts(),
        Each(Not(::testing::AnyOf(HasSubstr("completed"), HasSubstr("FAILED"), HasSubstr("crashed")))));
  }
};

class CancelAtUnixTest : public InterruptionUnixTest, public ::testing::WithParamInterface<Cancel> {};

TEST_P(CancelAtUnixTest, StaysCancelledAndDeliversNothing) {
  const FiledTask task = FileWithFollowUp(AddRepoThatPausesAt(GetParam().Stage));
  worker_.Enqueue(task);
  const int64_t paused = agent_.AwaitSignal("paused");
  CancelVia(GetParam().Channel, task);
  // A dashboard cancel must end the program while it still waits, so this comes before the
  // release. After a chat cancel the program lives on, finishes its stage on "go", and its result
  // must be dropped.
  if (GetParam().Channel == Via::kDashboard) {
    EXPECT_TRUE(Eventually([&] { return !proc::Alive(paused); }));
  }
  agent_.Release("go");
  AwaitIdle();
  ExpectNothingDelivered(task);
}

// The chat cannot stop a push that has begun.
INSTANTIATE_TEST_SUITE_P(Each, CancelAtUnixTest,
                         ::testing::Values(Cancel{"checkout", Via::kDashboard},
                                           Cancel{"checkout", Via::kChat}, Cancel{"agent", Via::kDashboard},
                                           Cancel{"agent", Via::kChat}, Cancel{"pre-commit", Via::kDashboard},
                                           Cancel{"pre-commit", Via::kChat}, Cancel{"check", Via::kDashboard},
                                           Cancel{"check", Via::kChat}, Cancel{"pre-push", Via::kDashboard}),
                         ::testing::PrintToStringParamName());

TEST_F(InterruptionUnixTest, ATaskCancelledInTheQueueRunsOnlyWhenItIsQueuedAgain) {
  agent_.Always(kAttempt, Greets());
  const FiledTask task = FileWithFollowUp(AddHostedRepo());
  // With the worker down, the job cannot start before it is cancelled. The dashboard still
  // answers.
  ASSERT_EQ(worker_.Stop(), 0);
  worker_.Enqueue(task);
  CancelVia(Via::kDashboard, task);
  worker_.Start();
  AwaitIdle();
  ExpectNothingDelivered(task);
  // The checks above would also accept a run that started and was then cut short; this one rules
  // it out.
  EXPECT_THAT(agent_.Calls(kAttempt), IsEmpty());

  worker_.Enqueue(task);
  AwaitIdle();
  // The task and its follow-up: this time the post action did run.
  EXPECT_EQ(db_.Count("tasks WHERE status = 'test'"), 2);
}

class ShutdownAtUnixTest : public InterruptionUnixTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ShutdownAtUnixTest, HandsTheJobBackAndTheNextStartFinishesIt) {
  const FiledTask task = worker_.Submit({{"repo_id", AddRepoThatPausesAt(GetParam())}});
  const int64_t paused = agent_.AwaitSignal("paused");
  ASSERT_EQ(worker_.Stop(), 0);
  EXPECT_TRUE(Eventually([&] { return !proc::Alive(paused); }));
  // The stop itself must hand everything back, so these checks come before the next start, which
  // could otherwise hide a job, a lock or a branch left behind.
  EXPECT_EQ(worker_.StatusOf(task), "queued");
  EXPECT_EQ(db_.Count("pgqueuer WHERE status = 'queued'"), 1);
  EXPECT_EQ(db_.Count("repo_locks"), 0);
  EXPECT_EQ(checkout_.CurrentBranch(), "main");

  worker_.Start();
  AwaitIdle();
  EXPECT_EQ(worker_.StatusOf(task), "test");
  ASSERT_THAT(host_.PullRequests(), SizeIs(1));
  // The interrupted attempt stays in the history as a failed run beside the one that succeeded.
  EXPECT_THAT(Runs(task), ElementsAre(StartsWith("failed"), "success " + host_.PullRequests()[0].URL));
  std::vector<std::string> files{"README.md", "greeting.txt"};
  // The work of the interrupted agent is carried into the retry's branch. Git lists names in byte
  // order, capitals first, so half.txt belongs at the end.
  if (GetParam() == "agent") files.push_back("half.txt");
  EXPECT_EQ(host_.Origin().Tree(BranchOf(task)), files);
  // The single message is for the finished task; the interruption is not reported as a failure.
  EXPECT_THAT(bot_.Texts(), ElementsAre(HasSubstr("completed")));
}

// A std::string parameter would print with its quotes, which a test name may not contain, so the
// name is built from the raw value: "pre-push" becomes pre_push.
INSTANTIATE_TEST_SUITE_P(Each, ShutdownAtUnixTest, ::testing::Values("agent", "check", "pre-push"),
                         [](const auto& stage) { return ReplaceAll(stage.param, "-", "_"); });

}  // namespace
}  // namespace qv::test
