/*
 * Strikes a fleet of two workers with one fault per test and checks that every task is still
 * delivered exactly once, that nothing stays locked or unfinished, and that a secret shows up
 * nowhere. A fault function scripts the victims' agents, starts the batch and does its damage,
 * mostly while the agents wait at a gate or their pushes hang in a hook. The test then drains the
 * queue, compares the failed tasks with what the fault allows, enqueues those again as an operator
 * would, and drains once more. Scripts must be set before the victims start, because a started
 * agent takes the script it finds.
 */
#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/utf8.h"
#include "e2e/fleet.h"
#include "gitops/names.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "support/eventually.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

using namespace std::string_literals;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Task = Fleet::Task;

constexpr auto& kVictims = Fleet::kVictims;
constexpr std::string_view kCanary = Fleet::kCanary;

// Only a victim's first agent writes this file, so its delivery shows that interrupted work was kept.
std::string DraftOf(const Task& task) { return fmt::format("{}.draft", task.Key); }

// `rest` gets a script that already writes the draft, so whatever it adds happens after the draft
// exists. The script serves one call; a later attempt falls back to the fleet's standing script,
// which writes no draft.
void ScriptVictims(Fleet& fleet, const std::function<Script(Script& drafted, std::string key)>& rest) {
  for (const Task& task : kVictims) {
    fleet.Once(task, rest(Script().Write(DraftOf(task), "draft"), std::string(task.Key)));
  }
}

// For victims whose agent never got that far.
void AddDrafts(const Fleet& fleet) {
  for (const Task& task : kVictims) fleet.WorktreeOf(task).Write(DraftOf(task), "draft");
}

// The order matters: StartVictims returns once both victims have runs, which fills the first
// worker's slots before the bystanders are queued.
void StartAll(Fleet& fleet) {
  fleet.StartVictims();
  fleet.StartBystanders();
}

// Returns with the victims' agents waiting for the gate "go".
void StartHeld(Fleet& fleet) {
  ScriptVictims(fleet,
                [](Script& script, auto key) { return Fleet::Work(script.Signal(key).AwaitRelease("go")); });
  StartAll(fleet);
  // The signal follows the draft in the script, so from here on both drafts are on disk and a
  // strike cannot come too early.
  for (const Task& task : kVictims) fleet.First().Agent().AwaitSignal(task.Key);
}

// Makes the hosts run `script` in a hook, for the pushes of the victims.
void OnVictimsPush(Fleet& fleet, std::string_view hook, std::string_view script) {
  for (const Task& task : kVictims) {
    // The hook acts only on a push that brings the draft in: it passes when the new commit lacks
    // the file or the old one already has it. For a new branch the old id names no object, so the
    // second check fails and `script` runs.
    InstallHook(fleet.HostOf(task).Origin(), hook,
                fmt::format("read old new ref; git cat-file -e $new:{} || exit 0\n"
                            "git cat-file -e $old:{} 2>/dev/null && exit 0\n{}",
                            DraftOf(task), DraftOf(task), script));
  }
}

// Lets the victims' first pushes hang in the hook, calls `dispose`, and then has the hook fail, or pass.
void WhilePushing(Fleet& fleet, std::string_view hook, const std::function<void()>& dispose,
                  bool lands = false) {
  // mkdir succeeds for one push only, so the first one hangs and a later one passes at once. The
  // loop ends when `over` appears, or when the folder is gone.
  OnVictimsPush(fleet, hook,
                fmt::format("mkdir hanging || exit 0; while [ -d hanging ] && [ ! -e over ]; do sleep 0.02; "
                            "done; exit {}",
                            lands ? 0 : 1));
  StartHeld(fleet);
  fleet.First().Agent().Release("go");
  for (const Task& task : kVictims) {
    // A failed ASSERT leaves only this function. The test body notices it through
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(Eventually([&] { return os::Exists(fleet.HostOf(task).Origin().Path("hanging")); }));
  }
  // Both pushes hang at this point, so `dispose` always strikes in the middle of them; writing
  // `over` earlier would let them finish first.
  dispose();
  for (const Task& task : kVictims) fleet.HostOf(task).Origin().Write("over", "");
}

void KillMidAttempt(Fleet& fleet) {
  // The gate is never opened. The killed agents cannot finish, and the draft reaches the host only
  // if the next attempt goes on with the kept worktree.
  StartHeld(fleet);
  fleet.KillFirst();
}

void KillBeforeThePushLands(Fleet& fleet) {
  // git updates the refs only after pre-receive passes, and this hook ends with 1. The first push
  // thus changes nothing, and the next attempt has to push again.
  WhilePushing(fleet, "pre-receive", [&] { fleet.KillFirst(); });
}

void KillAfterThePushLands(Fleet& fleet) {
  // post-receive runs when the refs are already updated, and its exit code cannot undo that. The
  // worker dies without learning of its success, so the next attempt must not deliver a second
  // time.
  WhilePushing(fleet, "post-receive", [&] { fleet.KillFirst(); });
}

void RestartDatabaseMidAttempt(Fleet& fleet) {
  StartHeld(fleet);
  fleet.Server().Restart();
  fleet.First().Agent().Release("go");
}

// The victims are the tasks 1 and 2.
void AwaitVictimsLogged(Fleet& fleet, std::string_view message = "Run waits for the database") {
  // For task 1 the awaited text ends in `" task=1 `; the space at its end keeps task 10 from
  // matching.
  for (const int task_id : {1, 2}) fleet.First().AwaitLog(fmt::format("{}\" task={} ", message, task_id));
}

void EndRunsWithoutDatabase(Fleet& fleet) {
  StartHeld(fleet);
  // The server stops before the gate opens, so that the runs cannot end while the database still
  // answers. It starts again only after both runs have logged that they wait.
  fleet.Server().Stop();
  fleet.First().Agent().Release("go");
  AwaitVictimsLogged(fleet);
  fleet.Server().Start();
}

// The database is back before the worker has settled the jobs, which must then not be completed.
void StopWhileRunsSucceedWithoutDatabase(Fleet& fleet) {
  // The hook passes here, so the pushes land while their success cannot be recorded.
  WhilePushing(fleet, "pre-receive", [&] { fleet.Server().Stop(); }, /*lands=*/true);
  AwaitVictimsLogged(fleet);
  // The callback runs between the stop signal and the wait for the worker's exit, so the database
  // returns while the worker is shutting down.
  fleet.StopFirstWithoutDatabase([&] {
    AwaitVictimsLogged(fleet, "task status update failed");
    fleet.Server().Start();
  });
}

// Looks for both ways of delivery, a pull request from the task's branch or a commit on main that
// names the key, whatever the task's flow is.
bool Delivered(Fleet& fleet, const Task& task) {
  const GitHost& host = fleet.HostOf(task);
  const std::string branch = gitops::BranchName(task.Key);
  return std::ranges::any_of(host.PullRequests(), [&](const auto& pull) { return pull.Head == branch; }) ||
         std::ranges::any_of(host.Origin().Subjects("main"),
                             [&](const std::string& subject) { return subject.contains(task.Key); });
}

// The victims' agents have asked before they publish.
void StopWhileApprovalIsAskedWithoutDatabase(Fleet& fleet) {
  fleet.DB().SetSetting("side_effect_gate", true);
  StartHeld(fleet);
  for (const Task& task : kVictims) {
    fleet.DB().Exec(
        "INSERT INTO decision_points (task_id, kind) SELECT id, 'publish' FROM tasks WHERE task_key = $1",
        task.Key);
  }
  fleet.Server().Stop();
  fleet.First().Agent().Release("go");
  AwaitVictimsLogged(fleet);
  fleet.StopFirstWithoutDatabase();
  // The queue can drain although the victims are unfinished: they wait as pending tasks without a
  // job, which is why they are enqueued again after the approval.
  fleet.Drain();
  for (const Task& task : kVictims) {
    EXPECT_THAT(
        fleet.DB().Get<std::string>(
            "SELECT concat_ws(' ', status, suspended_reason) FROM tasks WHERE task_key = $1", task.Key),
        StartsWith("pending awaiting approval: publish"))
        << task.Key;
    EXPECT_FALSE(Delivered(fleet, task)) << task.Key;
  }
  // As the operator's approval does it.
  fleet.DB().Exec("UPDATE decision_points SET status = 'approved'");
  for (const Task& task : kVictims) fleet.Enqueue(task);
}

// With a single model, which reports that its quota is spent. The attempt's own ending waits for the database
// first, so that the stop comes before the park.
void StopWhileRunsParkWithoutDatabase(Fleet& fleet) {
  fleet.DB().Exec("UPDATE tasks SET rotation_profile_id = NULL, backup_vendor = NULL, backup_model = NULL");
  ScriptVictims(fleet, [](Script& script, auto key) {
    // The agent hangs after its message, so it does not end the run by exiting.
    return script.Signal(key).AwaitRelease("go").Print("Claude AI usage limit reached\n").Hang();
  });
  StartAll(fleet);
  for (const Task& task : kVictims) fleet.First().Agent().AwaitSignal(task.Key);
  fleet.Server().Stop();
  fleet.First().Agent().Release("go");
  AwaitVictimsLogged(fleet);
  fleet.StopFirstWithoutDatabase();
}

void RefusePushes(Fleet& fleet) {
  // Each repository refuses once, since mkdir fails for the next push. git passes a hook's stderr
  // on to the pusher, so the secret comes back to the worker in the host's own refusal.
  OnVictimsPush(fleet, "pre-receive",
                fmt::format("mkdir refused || exit 0; echo 'found {}' >&2; exit 1", kCanary));
  StartHeld(fleet);
  fleet.First().Agent().Release("go");
}

void HangPushes(Fleet& fleet) {
  // An orderly stop during a hanging push must not count as a failure: this fault's entry in
  // kFaults allows no failed task.
  WhilePushing(fleet, "pre-receive", [&] { fleet.RestartFirst(); });
}

void Flood(Fleet& fleet) {
  ScriptVictims(fleet, [](Script& script, auto) {
    // The secret ends each block of filler, so masking has to work inside a line that does not end
    // as well as in short ones.
    const std::string filler = std::string(4000, 'x').append(kCanary);
    // One endless line, and then many.
    return Fleet::Work(script.FloodErr(9 << 20, filler).PrintErr("\n").Flood(9 << 20, filler + '\n'));
  });
  StartAll(fleet);
}

void HangUntilShutdown(Fleet& fleet) {
  ScriptVictims(fleet,
                [](Script& script, auto key) { return script.Spawn(Script().Signal(key).Hang()).Hang(); });
  StartAll(fleet);
  std::vector<os::Pid> grandchildren;
  // The signal comes from the spawned child, so these are the ids of the agents' children. The
  // fleet checks the agents themselves when it stops a worker; only the loop at the end covers
  // their children.
  for (const Task& task : kVictims) grandchildren.push_back(fleet.First().Agent().AwaitSignal(task.Key));
  fleet.RestartFirst();
  for (const os::Pid pid : grandchildren) EXPECT_FALSE(os::ProcessAlive(pid));
}

void HangUntilTimeout(Fleet& fleet) {
  // The limit is then one second, which on a busy machine may pass before the agent has done anything.
  fleet.DB().Exec("UPDATE repos SET timeout_minutes = 0, max_retries = 1");
  for (const Task& task : kVictims) fleet.Once(task, Script().Hang());
  fleet.StartVictims();
  // The limit goes back up once the victims have runs, so that the bystanders start with a normal
  // one.
  fleet.DB().Exec("UPDATE repos SET timeout_minutes = 60");
  fleet.StartBystanders();
  // Waits for both timeouts before the drafts are written, so the files cannot belong to the
  // attempts that timed out. The retry after the expected failure then has to deliver them.
  ASSERT_TRUE(
      Eventually([&] { return fleet.DB().Count("task_runs WHERE error_log LIKE '%timed out%'") == 2; }));
  AddDrafts(fleet);
}

// The secret stands in the garbage three times: whole, split after nine bytes by a NUL, and split
// at the same place by 0xFE.
void PrintGarbage(Fleet& fleet) {
  // Whatever removes the stray bytes must not thereby put the secret together.
  const std::string garbage = fmt::format("\xff\xc3{0}{1}{2}{1}{3}\xed\xa0\x80 {2}\xfe{3}\n", kCanary, "\0"s,
                                          kCanary.substr(0, 9), kCanary.substr(9));
  // The result line is JSON up to a raw 0xFF. It holds an escaped NUL, which PostgreSQL cannot
  // store in text or jsonb, and half of a surrogate pair, which has no valid UTF-8 form.
  const std::string record =
      R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"\u0000\ud800)" +
      std::string(kCanary) + "\xff\"}\n";
  fleet.DB().Exec("UPDATE repos SET max_retries = 1");
  ScriptVictims(
      fleet, [&](Script& script, auto) { return script.PrintErr(garbage).Print(garbage + record).Exit(1); });
  StartAll(fleet);
}

// Something else in a file's or a folder's place stops even the superuser.
void BlockTaskLogs(Fleet& fleet) {
  for (const Task& task : kVictims) fleet.First().Root().Mkdir(fmt::format("logs/{}.log", task.Key));
  StartHeld(fleet);
  // The gate opens only after the worker has reported the missing log, which proves that the fault
  // struck. The entry in kFaults allows no failure, so a run must succeed without its log.
  fleet.First().AwaitLog("could not open task log");
  fleet.First().Agent().Release("go");
}

// No agent can start then, because its MCP configuration is written there.
void BlockLogFolder(Fleet& fleet) {
  const std::string blocker = fleet.First().Root().Write("logs", "");
  StartAll(fleet);
  fleet.Drain();
  // The blocker goes only after the queue has drained, so that no attempt of the first round finds
  // the folder usable. The drafts are added by hand for the retry.
  Must(os::Remove(blocker));
  AddDrafts(fleet);
}

// What RetryFailures accepts after the first round. kNone and kTheVictims are exact,
// kNotTheVictims rules out only the victims, and kAny checks nothing.
enum class Failures {
  kNone,
  kTheVictims,
  kNotTheVictims,  // An outage may fail a bystander that it meets on its way.
  kAny,
};

struct Fault {
  std::string_view Name;
  // Starts the batch and strikes.
  void (*Strike)(Fleet&);
  // The tasks that end as failed, to be retried by the operator.
  Failures Fails = Failures::kNone;
  // Set for the faults that stop or restart the database server, which would otherwise hit
  // whatever else uses it.
  bool OwnServer = false;
};

// PrintToStringParamName builds the test's name from this, so each Name must be unique and hold
// only letters, digits and underscores.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.Name; }

constexpr Fault kFaults[] = {
    {"KilledMidAttempt", KillMidAttempt},
    {"KilledBeforeThePushLands", KillBeforeThePushLands},
    {"KilledAfterThePushLands", KillAfterThePushLands},
    {"DatabaseRestartsMidAttempt", RestartDatabaseMidAttempt, Failures::kAny, /*OwnServer=*/true},
    {"DatabaseIsDownWhenRunsEnd", EndRunsWithoutDatabase, Failures::kAny, /*OwnServer=*/true},
    {"WorkerStopsWhileRunsSucceedWithoutDatabase", StopWhileRunsSucceedWithoutDatabase,
     Failures::kNotTheVictims,
     /*OwnServer=*/true},
    {"WorkerStopsWhileApprovalIsAskedWithoutDatabase", StopWhileApprovalIsAskedWithoutDatabase,
     Failures::kNotTheVictims,
     /*OwnServer=*/true},
    {"WorkerStopsWhileRunsParkWithoutDatabase", StopWhileRunsParkWithoutDatabase, Failures::kNotTheVictims,
     /*OwnServer=*/true},
    {"HostRefuses", RefusePushes, Failures::kTheVictims},
    {"HostHangs", HangPushes},
    {"AgentFloods", Flood},
    {"AgentHangsUntilShutdown", HangUntilShutdown},
    {"AgentHangsUntilItsTimeout", HangUntilTimeout, Failures::kTheVictims},
    {"AgentPrintsGarbage", PrintGarbage, Failures::kTheVictims},
    {"TaskLogsAreUnwritable", BlockTaskLogs},
    {"LogFolderIsUnwritable", BlockLogFolder, Failures::kAny},
};

class FaultUnixTest : public ::testing::TestWithParam<Fault> {
 protected:
  std::vector<std::string> Keys(std::string_view condition) const {
    return db_.All<std::string>(fmt::format("SELECT task_key FROM tasks WHERE {} ORDER BY id", condition));
  }

  void ExpectAtRest() const {
    EXPECT_THAT(Keys("status NOT IN ('test', 'failed')"), IsEmpty());
    // A run without an end would mean that a worker died or stopped and nobody closed its record.
    EXPECT_THAT(Keys("id IN (SELECT task_id FROM task_runs WHERE finished_at IS NULL)"), IsEmpty());
    EXPECT_EQ(db_.Count("repo_locks"), 0);
    // A maintenance job may hold one for a moment.
    EXPECT_TRUE(Eventually([&] {
      // pg_locks covers the whole server, so the join keeps the locks of other databases out of
      // the count.
      return db_.Count(
                 "pg_locks l JOIN pg_database d ON d.oid = l.database "
                 "WHERE l.locktype = 'advisory' AND d.datname = current_database()") == 0;
    }));
  }

  void RetryFailures() {
    // Read once, before any task is enqueued again, because Enqueue changes the status that this
    // query looks for.
    const std::vector<std::string> failed = Keys("status = 'failed'");
    if (GetParam().Fails == Failures::kNone) {
      EXPECT_THAT(failed, IsEmpty());
    } else if (GetParam().Fails == Failures::kTheVictims) {
      // ElementsAre also checks the order, which holds because Keys sorts by id and the victims
      // are inserted first.
      EXPECT_THAT(failed, ElementsAre(kVictims[0].Key, kVictims[1].Key));
    } else if (GetParam().Fails == Failures::kNotTheVictims) {
      for (const Task& task : kVictims) EXPECT_THAT(failed, Not(Contains(task.Key)));
    }
    // Telegram refuses any other text, and the notice would be lost.
    EXPECT_TRUE(utf8::IsValid(Join(fleet_.Bot().Texts(), "\n")));
    for (const Task& task : Fleet::Batch()) {
      // Only failed tasks run again; another run of a delivered one could deliver it twice.
      if (std::ranges::count(failed, task.Key) == 0) continue;
      EXPECT_THAT(fleet_.Bot().Texts(),
                  Contains(AllOf(HasSubstr(task.Key), AnyOf(StartsWith("[FAIL]"), StartsWith("❌")))));
      fleet_.Enqueue(task);
    }
  }

  void ExpectDeliveredOnce(const Task& task) {
    SCOPED_TRACE(task.Key);
    const GitHost& host = fleet_.HostOf(task);
    const std::string branch = gitops::BranchName(task.Key);
    const bool by_pull_request = task.Flow == gitops::kFlowBranch;
    const std::string ref = by_pull_request ? branch : "main";
    const std::vector<std::string> files = host.Origin().Tree(ref);
    EXPECT_THAT(files, Contains(fmt::format("{}.txt", task.Key)));
    if (task.Key.starts_with("HIT")) {
      EXPECT_THAT(files, Contains(DraftOf(task)));
    }
    // A task of the branch flow must leave main alone and have one pull request. For any other
    // flow it is the reverse: one commit on main and no pull request.
    EXPECT_THAT(host.Origin().Subjects("main"), Contains(HasSubstr(task.Key)).Times(by_pull_request ? 0 : 1));
    EXPECT_EQ(std::ranges::count(host.PullRequests(), branch, &GitHost::PullRequest::Head),
              by_pull_request ? 1 : 0);
    // ElementsAre with one value demands exactly one successful run, so a second success fails the
    // test even if the host shows a single delivery. That run has a pull request's address only in
    // the branch flow.
    EXPECT_THAT(db_.All<bool>("SELECT r.pr_url IS NOT NULL FROM task_runs r JOIN tasks t ON t.id = r.task_id "
                              "WHERE t.task_key = $1 AND t.status = 'test' AND r.status = 'success'",
                              task.Key),
                ElementsAre(by_pull_request));
  }

  void ExpectCanaryHidden() {
    const auto disclosures = fleet_.Disclosures();
    for (const auto& [place, text] : disclosures) {
      const size_t at = text.find(kCanary);
      // The message is built only when the check fails. With `at` at npos, substr would start
      // beyond the text and throw, so the excerpt must not be moved out of this statement.
      EXPECT_EQ(at, std::string::npos) << place << ": " << text.substr(at - std::min<size_t>(at, 200), 300);
    }
    // The search does reach what the agents said.
    for (const char* place : {"table task_runs", "table task_events", "pull requests"}) {
      // The mask proves that the secret did arrive in these places and was replaced; without it,
      // an empty place would pass the check above.
      EXPECT_TRUE(disclosures.at(place).contains("[global/CANARY]")) << place;
    }
    EXPECT_TRUE(disclosures.at("file logs/BY-1.log").contains("Task BY-1 finished"));
    EXPECT_TRUE(disclosures.at("GET /internal/tasks/HIT-1").contains("Errand of HIT-1"));
  }

  // Must stay ahead of db_, which is a reference taken from it; members are initialised in the
  // order of their declaration.
  Fleet fleet_{GetParam().OwnServer};
  const Database& db_ = fleet_.DB();
};

TEST_P(FaultUnixTest, EveryTaskIsDeliveredOnceAndNothingIsLeftOrLeaked) {
  ASSERT_NO_FATAL_FAILURE(GetParam().Strike(fleet_));
  fleet_.Drain();
  ExpectAtRest();

  RetryFailures();
  fleet_.Drain();
  ExpectAtRest();
  for (const Task& task : Fleet::Batch()) ExpectDeliveredOnce(task);
  // Has to come last, because gathering the disclosures stops both workers.
  ExpectCanaryHidden();
}

INSTANTIATE_TEST_SUITE_P(Under, FaultUnixTest, ::testing::ValuesIn(kFaults),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace qv::test
