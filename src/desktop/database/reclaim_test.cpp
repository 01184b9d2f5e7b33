/*
 * Runs the reclaim code against real sleep and sh processes and a children.lock written by hand in
 * a temporary run directory. A test starts its processes, writes their pids and start times into
 * the lock, calls ReclaimChildren or RecordChildren, then looks at which processes live, at the
 * file and at the captured log. StillRuns is also tried alone on made-up process entries, since a
 * cut name or a foreign user is hard to stage with live processes.
 */
#include "desktop/database/reclaim.h"

#include <memory>
#include <string>

#include "base/path.h"
#include "desktop/process/identity.h"
#include "desktop/process/tree.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/process_identity.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::database {
namespace {

using qv::test::Must;

class DatabaseReclaimUnixTest : public testing::Test {
 protected:
  DatabaseReclaimUnixTest() { shell_.Paths.RunDir = dir_.Path(); }

  std::unique_ptr<os::Process> Start(std::vector<std::string> argv) {
    return Must(os::Process::Start({.Argv = std::move(argv)}, {}));
  }
  void Lock(const std::string& text) { Must(os::WriteFile(path::Join(dir_.Path(), "children.lock"), text)); }
  // The lookup's result is dereferenced unchecked, so the process must still be running here.
  uint64_t StartOf(const os::Process& process) { return process::ProcessInfoOf(process.ID())->StartTime; }

  qv::test::TempDir dir_;
  startup::ShellContext shell_;
  desktop::test::ShellLogCapture log_;
};

TEST_F(DatabaseReclaimUnixTest, StopsOnlyWhatStillRunsTheRecordedProgram) {
  auto worker = Start({"sleep", "60"});
  auto reused = Start({"sleep", "61"});
  auto web = Start({"sleep", "62"});
  auto db = Start({"sleep", "63"});
  // The first worker's start is one second off, which is still a match, and the second's is seven
  // off, which marks its pid as reused. The web line has no start time and is judged by name
  // alone, with SLEEP matching sleep in spite of its case. The owner line ends in \r\n to show
  // that such an ending is accepted.
  Lock(fmt::format(
      "# owner desktop 1\r\ndb {} postgres\nworker {} sleep {}\nworker {} sleep {}\nweb {} SLEEP\n", db->ID(),
      worker->ID(), StartOf(*worker) + 1, reused->ID(), StartOf(*reused) + 7, web->ID()));
  // The db pid comes back although its process runs sleep and not postgres.
  EXPECT_EQ(ReclaimChildren(Context::Background(), shell_), db->ID());
  EXPECT_FALSE(process::ProcessExists(worker->ID()));
  EXPECT_FALSE(process::ProcessExists(web->ID()));
  EXPECT_TRUE(process::ProcessExists(reused->ID()));
  EXPECT_TRUE(process::ProcessExists(db->ID()));
  EXPECT_TRUE(log_.Contains(
      fmt::format("[Reclaim] Recorded worker pid {} is gone or reused; ignoring", reused->ID())));
  EXPECT_TRUE(log_.Contains(fmt::format("[Reclaim] Stopping stale worker (pid {})", worker->ID())));
  // The expectations above do not end the test when they fail, so this clean-up is still reached
  // and no sleep is left running.
  for (auto* process : {&worker, &reused, &web, &db}) (*process)->Kill();
}

// The process table keeps only the start of a name, and for a process of another user, as for one of the
// shell's user that hides its program, that is all there is: the cut name is the recorded program's only for
// a process of the shell's user, never for another user's process that a reused id now names.
TEST(DatabaseStillRunsUnixTest, ACutNameIsTheRecordedProgramsOnlyForAProcessOfTheShellsUser) {
  // The program has 20 characters and the cut name 15. The third case has an Exe, so its short
  // name is the whole name and not a cut one; the fourth has only 13 characters, too few to have
  // been cut.
  const LockedChild without_start{.Kind = "worker", .Pid = 40, .Program = "quorvantelisk-worker"};
  LockedChild with_start = without_start;
  with_start.Start = 1000;
  const struct {
    process::ProcessInfo Info;
    bool Runs;
  } cases[] = {
      {{.Name = "quorvantelisk-w", .StartTime = 1000, .Pid = 40, .SameUser = true}, true},
      {{.Name = "quorvantelisk-w", .StartTime = 1000, .Pid = 40, .SameUser = false}, false},
      {{.Name = "quorvantelisk-w",
        .Exe = "/opt/bin/quorvantelisk-w",
        .StartTime = 1000,
        .Pid = 40,
        .SameUser = true},
       false},
      {{.Name = "quorvantelisk", .StartTime = 1000, .Pid = 40, .SameUser = true}, false},
  };
  for (const auto& [info, runs] : cases) {
    EXPECT_EQ(StillRuns(without_start, info), runs) << info.Name << " " << info.SameUser;
    // The start times are equal here, so only the name and the user can turn a case down.
    EXPECT_EQ(StillRuns(with_start, info), runs) << info.Name << " " << info.SameUser;
  }
}

TEST_F(DatabaseReclaimUnixTest, ALiveNativeLauncherKeepsItsChildren) {
  auto launcher = Start({"sh", "-c", "sleep 60"});
  auto worker = Start({"sleep", "60"});
  Lock(fmt::format("# owner native {}\ndb 5 postgres\nworker {} sleep\n", launcher->ID(), worker->ID()));
  // The result is empty even though the lock has a db line: under a live native owner the recorded
  // pid 5 is not handed out either.
  EXPECT_EQ(ReclaimChildren(Context::Background(), shell_), std::nullopt);
  EXPECT_TRUE(process::ProcessExists(worker->ID()));

  // An owner pid that now runs another program is stale, and the clean-up goes on.
  auto other = Start({"sleep", "60"});
  Lock(fmt::format("# owner native {}\nworker {} sleep\n", other->ID(), worker->ID()));
  // This lock has no db line, so the result is empty again, but now the worker is stopped.
  EXPECT_EQ(ReclaimChildren(Context::Background(), shell_), std::nullopt);
  EXPECT_FALSE(process::ProcessExists(worker->ID()));
  EXPECT_TRUE(log_.Contains(fmt::format("but that pid now runs sleep; the lock is stale")));
  for (auto* process : {&launcher, &worker, &other}) (*process)->Kill();
}

TEST_F(DatabaseReclaimUnixTest, RecordsTheChildrenAndForgetsThemWhenNoneRun) {
  auto worker = Start({"sleep", "60"});
  // The web pid belongs to no process, so no start time is found and its line ends after the
  // program. The programs written come from the child's kind: the worker is recorded as
  // quorvantelisk-worker though it runs sleep.
  RecordChildren(shell_, {{supervisor::ChildKind::kWeb, 999999999},
                          {supervisor::ChildKind::kWorker, static_cast<uint32_t>(worker->ID())}});
  const std::string lock = path::Join(dir_.Path(), "children.lock");
  EXPECT_EQ(Must(os::ReadFile(lock)),
            fmt::format("# owner desktop {}\nworker {} quorvantelisk-worker {}\nweb 999999999 node\n",
                        os::OwnPid(), worker->ID(), StartOf(*worker)));
  RecordChildren(shell_, {});
  EXPECT_FALSE(os::Exists(lock));
  worker->Kill();
}

}  // namespace
}  // namespace qv::database
