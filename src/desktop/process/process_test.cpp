#include "os/process.h"

#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "desktop/process/identity.h"
#include "desktop/process/pgdirs.h"
#include "desktop/process/run.h"
#include "desktop/process/tree.h"
#include "desktop/testing.h"
#include "os/fs.h"
#include "os/process_identity.h"
#include "os/system.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::process {
namespace {

using qv::test::Must;
using testing::ElementsAre;

std::vector<std::string> Shell(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

TEST(ProcessRunUnixTest, ReturnsTheExitCodeAndOutputOfACommandThatFinishes) {
  const CommandOutput output =
      Must(RunWithTimeout(Context::Background(), {.Argv = Shell("printf out; printf err >&2; exit 3")}, 5));
  EXPECT_EQ(output.ExitCode, 3);
  EXPECT_EQ(output.Stdout, "out");
  EXPECT_EQ(output.Stderr, "err");
}

TEST(ProcessRunUnixTest, AnOverrunEndsTheWholeTree) {
  const qv::test::TempDir dir;
  const std::string pid_file = dir.Path() + "/grandchild";
  const auto overrun = RunWithTimeout(Context::Background(),
                                      {.Argv = Shell("sleep 60 & echo $! > " + pid_file + "; wait")}, 1);
  ASSERT_FALSE(overrun.has_value());
  EXPECT_EQ(overrun.error().Message(), "did not finish within 1s");
  const auto grandchild = ParseInt(Trim(Must(os::ReadFile(pid_file))));
  ASSERT_TRUE(grandchild.has_value());
  // The kill is delivered asynchronously.
  EXPECT_TRUE(qv::test::Eventually([&] { return !ProcessExists(*grandchild); }, std::chrono::seconds(5)));
}

// The system's own programs on either system: output, errors and exit code, and an overrun.
TEST(ProcessRunTest, RunsTheSystemsProgramsWithinTheirLimit) {
  const proc::Argv finishes = os::kWindows ? proc::Argv{"cmd.exe", "/c", "echo out& echo err>&2& exit 3"}
                                           : Shell("echo out; echo err >&2; exit 3");
  const CommandOutput output = Must(RunWithTimeout(Context::Background(), {.Argv = finishes}, 30));
  EXPECT_EQ(output.ExitCode, 3);
  EXPECT_EQ(Trim(output.Stdout), "out");
  EXPECT_EQ(Trim(output.Stderr), "err");

  const proc::Argv lingers =
      os::kWindows ? proc::Argv{"cmd.exe", "/c", "ping -n 60 127.0.0.1 >NUL"} : proc::Argv{"sleep", "60"};
  const auto started = std::chrono::steady_clock::now();
  const auto overrun = RunWithTimeout(Context::Background(), {.Argv = lingers}, 1);
  ASSERT_FALSE(overrun.has_value());
  EXPECT_EQ(overrun.error().Message(), "did not finish within 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(ProcessRunTest, ACommandThatCannotStartFails) {
  EXPECT_FALSE(RunWithTimeout(Context::Background(), {.Argv = {"/nonexistent/program"}}, 5).has_value());
}

os::ProcessIdentity Entry(os::Pid id, os::Pid parent, uint64_t start) {
  return {.ID = id, .Parent = parent, .StartTime = start};
}

TEST(ProcessTreeTest, TakesEachIdOnceAndOnlyChildrenStartedAfterTheirParent) {
  // 10 started 20 and 21; 21 started 30. 40 names 10 as parent but is older: the id 10 was reused.
  const std::vector<os::ProcessIdentity> snapshot{Entry(10, 1, 100),  Entry(21, 10, 110), Entry(20, 10, 105),
                                                  Entry(30, 21, 120), Entry(40, 10, 50),  Entry(1, 0, 1)};
  EXPECT_THAT(TreeOf(snapshot, 10), ElementsAre(10, 20, 21, 30));
  // A loop of parents, as a reused id can make, ends.
  const std::vector<os::ProcessIdentity> loop{Entry(5, 6, 100), Entry(6, 5, 100)};
  EXPECT_THAT(TreeOf(loop, 5), ElementsAre(5, 6));
}

TEST(ProcessTreeUnixTest, KillProcessTreeEndsParentAndDescendants) {
  const desktop::test::ShellLogCapture log;
  const qv::test::TempDir dir;
  const std::string pids = dir.Path() + "/pids";
  // A parent with two children, one of which has a child of its own; the parent ignores SIGTERM.
  auto parent = Must(os::Process::Start(
      {.Argv = Shell("trap '' TERM; (sleep 60 & echo $! >> " + pids + "; wait) & echo $! >> " + pids +
                     "; sleep 60 & echo $! >> " + pids + "; wait")},
      {}));
  ASSERT_TRUE(
      qv::test::Eventually([&] { return Split(Trim(os::ReadFile(pids).value_or("")), "\n").size() == 3; }));
  KillProcessTree(Context::Background(), parent->ID(), std::chrono::seconds(2));
  parent->Reap();
  for (const auto& line : Split(Trim(Must(os::ReadFile(pids))), "\n")) {
    EXPECT_FALSE(ProcessExists(*ParseInt(line))) << line;
  }
  EXPECT_TRUE(log.Contains(fmt::format("[Process] Terminated process tree of pid {}", parent->ID())));
}

// A member that starts a process after the tree was read, here a parent that ignores SIGTERM and starts one
// while it is given its time: the late one is ended too, not left to the system when the parent is killed.
TEST(ProcessTreeUnixTest, AProcessStartedWhileTheTreeEndsIsEndedToo) {
  const qv::test::TempDir dir;
  const std::string late_file = dir.Path() + "/late";
  auto parent = Must(os::Process::Start(
      {.Argv = Shell("trap '' TERM; sleep 0.5; sleep 60 & echo $! > " + late_file + "; wait")}, {}));
  KillProcessTree(Context::Background(), parent->ID(), std::chrono::seconds(2));
  parent->Reap();
  const auto late = ParseInt(Trim(os::ReadFile(late_file).value_or("")));
  ASSERT_TRUE(late.has_value());
  const bool ended = qv::test::Eventually([&] { return !ProcessExists(*late); }, std::chrono::seconds(5));
  if (!ended) os::KillProcess(static_cast<os::Pid>(*late)).Ignore();
  EXPECT_TRUE(ended);
}

TEST(ProcessTreeUnixTest, AnIdThatNowNamesAnotherProcessIsLeftAlone) {
  auto child = Must(os::Process::Start({.Argv = Shell("exec sleep 60")}, {}));
  const auto described = os::DescribeProcess(child->ID());
  ASSERT_TRUE(described.has_value());
  const os::ProcessIdentity& seen = *described;
  ASSERT_NE(seen.StartTime, 0U);
  // What a snapshot taken before the id was given again would hold: the same id, an earlier start.
  os::ProcessIdentity earlier = seen;
  earlier.StartTime -= 10;
  EndProcesses(Context::Background(), {earlier}, std::chrono::milliseconds(300));
  EXPECT_TRUE(ProcessExists(child->ID()));
  EndProcesses(Context::Background(), {seen}, std::chrono::seconds(2));
  EXPECT_FALSE(ProcessExists(child->ID()));
  child->Reap();
}

// A command interpreter and the program that it waits for, on either system. The kill waits until the
// interpreter has started that program: under Wine its first child is the console host, and a program
// started after the tree was read would be left running, holding the test's output open.
TEST(ProcessTreeTest, KillProcessTreeEndsAParentAndItsChild) {
  const desktop::test::ShellLogCapture log;
  auto parent = Must(os::Process::Start(
      {.Argv = os::kWindows ? std::vector<std::string>{"cmd.exe", "/c", "ping -n 60 127.0.0.1 >NUL"}
                            : Shell("sleep 60; :")},
      {}));
  const std::string_view program = os::kWindows ? "ping" : "sleep";
  os::Pid child = 0;
  ASSERT_TRUE(qv::test::Eventually([&] {
    for (const os::ProcessIdentity& process : os::DescribeAllProcesses()) {
      if (process.Parent == parent->ID() && NameStartsWith(ProgramName(process.Name), program)) {
        child = process.ID;
      }
    }
    return child != 0;
  }));
  KillProcessTree(Context::Background(), parent->ID(), std::chrono::seconds(2));
  parent->Reap();
  EXPECT_TRUE(qv::test::Eventually([&] { return !ProcessExists(child); }, std::chrono::seconds(10)));
  EXPECT_FALSE(ProcessExists(parent->ID()));
  EXPECT_TRUE(log.Contains(fmt::format("[Process] Terminated process tree of pid {}", parent->ID())));
}

TEST(ProcessTreeTest, LeavesZeroAndItselfAlone) {
  const desktop::test::ShellLogCapture log;
  KillProcessTree(Context::Background(), 0, std::chrono::seconds(1));
  KillProcessTree(Context::Background(), os::OwnPid(), std::chrono::seconds(1));
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(WaitUntilGone(Context::Background(), 0x7ffffff0, std::chrono::seconds(5)));
}

TEST(ProcessIdentityTest, NamesAndPrefixes) {
  EXPECT_EQ(ProgramName("C:\\Apps\\Node.EXE"), "Node");
  EXPECT_EQ(ProgramName("/usr/lib/postgresql/16/bin/postgres"), "postgres");
  EXPECT_TRUE(NameStartsWith("Postgres", "postgres"));
  EXPECT_TRUE(NameStartsWith("postgres-agent", "postgres"));
  EXPECT_TRUE(NameStartsWith("x", ""));
  EXPECT_FALSE(NameStartsWith("pg", "postgres"));
}

TEST(ProcessIdentityTest, DescribesTheShellItself) {
  const auto self = ProcessInfoOf(static_cast<uint32_t>(os::OwnPid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->Name, "desktop_test");
  EXPECT_TRUE(self->SameUser);
  EXPECT_GT(self->StartTime, 0U);
}

TEST(ProcessPgDirsTest, SortsInstallFoldersNewestFirst) {
  std::vector<PgBinCandidate> candidates;
  for (const char* name : {"16", "9.6", "16.4", "data"})
    candidates.push_back(*PostgresDirCandidate("/pg", name, ""));
  SortNewestFirst(candidates);
  std::vector<std::string> order;
  for (const auto& candidate : candidates) order.push_back(candidate.BinDir);
  EXPECT_THAT(order, ElementsAre(path::Join("/pg", "16.4", "bin"), path::Join("/pg", "16", "bin"),
                                 path::Join("/pg", "9.6", "bin"), path::Join("/pg", "data", "bin")));
  EXPECT_THAT(PostgresDirCandidate("/pg", "v99999999999.2", "")->Version, ElementsAre(2U));
  EXPECT_FALSE(PostgresDirCandidate("/pg", "other", "postgres").has_value());
}

}  // namespace
}  // namespace qv::process
