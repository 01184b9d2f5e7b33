#include "desktop/supervisor/children.h"

#include <csignal>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "desktop/process/tree.h"
#include "desktop/supervisor/testing.h"
#include "desktop/testing.h"
#include "os/process_table.h"
#include "os/system.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// A host whose polite stop asks the child to end, and that keeps every children's list it is given.
class ChildrenHost final : public desktop::test::QuietHost {
 public:
  void StopProcess(const Context&, ChildKind kind, uint32_t pid) override {
    Stopped.push_back(kind);
    os::AskProcessToEnd(static_cast<os::Pid>(pid)).Ignore();
  }
  void StopForeign(const Context&, ChildKind kind) override { Foreign.push_back(kind); }
  void RecordChildren(const std::map<ChildKind, uint32_t>& children) override {
    Recorded.push_back(children);
  }

  std::vector<ChildKind> Stopped;
  std::vector<ChildKind> Foreign;
  std::vector<std::map<ChildKind, uint32_t>> Recorded;
};

class SupervisorChildren : public testing::Test {
 protected:
  SupervisorChildren() {
    record_.Host = host_;
    record_.Handles.Queue = MakeCommandQueue();
    record_.Settings.WebStopGrace = 300ms;
    record_.Settings.WorkerStopGrace = 300ms;
  }

  process::ShellCommand Shell(const std::string& script) const {
    return {.Argv = {"/bin/sh", "-c", script},
            .WorkDir = dir_.Path(),
            .Env = proc::Env{{"PATH", "/usr/bin:/bin"}},
            .OutputLog = dir_.Path("logs/child.log")};
  }

  ChildExited NextExit() {
    Result<SupervisorCommand> command = record_.Handles.Queue->ReceiveFor(Context::Background(), 30s);
    EXPECT_TRUE(command.has_value());
    return std::get<ChildExited>(*command);
  }

  std::shared_ptr<ChildrenHost> host_ = std::make_shared<ChildrenHost>();
  SupervisorRecord record_;
  test::TempDir dir_;
  desktop::test::ShellLogCapture log_;
};

// A child of the system's own programs, on either system: one that prints and ends with 3, and one that runs
// until it is stopped.
TEST_F(SupervisorChildren, AWatchedChildEndsAndAStoppedOneIsGone) {
  process::ShellCommand ends = Shell("echo first; echo oops >&2; exit 3");
  if (os::kWindows) {
    ends = {.Argv = {"cmd.exe", "/c", "echo first& echo oops>&2& exit 3"},
            .WorkDir = dir_.Path(),
            .OutputLog = path::Join(dir_.Path(), "logs", "child.log")};
  }
  ASSERT_TRUE(StartChild(record_, ends, ChildKind::kDb).has_value());
  const ChildExited first = NextExit();
  EXPECT_EQ(first.Kind, ChildKind::kDb);
  EXPECT_EQ(first.Code, std::optional<int32_t>(3));
  // Both streams end up in the one log, neither over the other.
  std::string log = dir_.Read("logs/child.log");
  std::erase(log, '\r');
  EXPECT_EQ(log, "first\noops\n");

  process::ShellCommand runs = Shell("exec sleep 60");
  if (os::kWindows) runs = {.Argv = {"cmd.exe", "/c", "ping -n 60 127.0.0.1 >NUL"}, .WorkDir = dir_.Path()};
  ASSERT_TRUE(StartChild(record_, runs, ChildKind::kWorker).has_value());
  const auto pid = static_cast<process::Pid>(std::get<Spawned>(record_.Children.at(ChildKind::kWorker)).Pid);
  EXPECT_TRUE(process::ProcessExists(pid));
  StopChild(Context::Background(), record_, ChildKind::kWorker);
  EXPECT_THAT(host_->Stopped, ElementsAre(ChildKind::kWorker));
  EXPECT_TRUE(test::Eventually([&] { return !process::ProcessExists(pid); }, 10s));
  EXPECT_FALSE(record_.Children.contains(ChildKind::kWorker));
  EXPECT_FALSE(host_->Recorded.back().contains(ChildKind::kWorker));
}

// The children here are shell scripts, and the polite stop that they trap or ignore is a signal: both are
// Unix's. On Windows the polite stop of these children is the kill itself.
using SupervisorChildrenUnixTest = SupervisorChildren;

TEST_F(SupervisorChildrenUnixTest, StartsAppendToOneLogAndShareTheGenerationCounter) {
  ASSERT_TRUE(StartChild(record_, Shell("echo first; echo oops >&2; exit 3"), ChildKind::kDb).has_value());
  const ChildExited first = NextExit();
  EXPECT_EQ(first.Kind, ChildKind::kDb);
  EXPECT_EQ(first.Generation, 1u);
  EXPECT_EQ(first.Code, std::optional<int32_t>(3));
  ASSERT_TRUE(StartChild(record_, Shell("echo second"), ChildKind::kWorker).has_value());
  const ChildExited second = NextExit();
  EXPECT_EQ(second.Generation, 2u);
  EXPECT_EQ(second.Code, std::optional<int32_t>(0));

  EXPECT_EQ(dir_.Read("logs/child.log"), "first\noops\nsecond\n");
  EXPECT_THAT(log_.Text(), HasSubstr("[Supervisor] Started the db (pid "));
  EXPECT_THAT(log_.Text(), HasSubstr(", generation 2)"));
  ASSERT_EQ(host_->Recorded.size(), 2u);
  EXPECT_EQ(host_->Recorded[1].size(), 2u);
}

TEST_F(SupervisorChildrenUnixTest, AProgramThatCannotStartChangesNothing) {
  process::ShellCommand missing = Shell("");
  missing.Argv = {dir_.Path("bin/quorvantelisk-worker")};
  const Status started = StartChild(record_, missing, ChildKind::kWorker);
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().Message(), HasSubstr("cannot start the worker: "));
  EXPECT_TRUE(record_.Children.empty());
  EXPECT_EQ(record_.StartCounter, 0u);
  EXPECT_TRUE(host_->Recorded.empty());
}

TEST_F(SupervisorChildrenUnixTest, AChildThatEndsOnTheStopIsNotKilled) {
  ASSERT_TRUE(StartChild(record_, Shell("trap 'exit 0' TERM; : > ready; while :; do sleep 0.05; done"),
                         ChildKind::kWeb)
                  .has_value());
  ASSERT_TRUE(test::Eventually([&] { return dir_.Exists("ready"); }));
  const auto watch = std::get<Spawned>(record_.Children.at(ChildKind::kWeb)).Watch;
  StopChild(Context::Background(), record_, ChildKind::kWeb);
  EXPECT_THAT(host_->Stopped, ElementsAre(ChildKind::kWeb));
  EXPECT_EQ(watch->ExitState.Copy(), std::optional<std::optional<int32_t>>(0));
  EXPECT_FALSE(log_.Contains("ignored the stop"));
  EXPECT_TRUE(record_.Children.empty());
  EXPECT_TRUE(host_->Recorded.back().empty());
}

TEST_F(SupervisorChildrenUnixTest, AChildThatIgnoresTheStopIsKilledWithItsGroup) {
  const std::string pid_file = dir_.Path("grandchild.pid");
  ASSERT_TRUE(StartChild(record_,
                         Shell("trap '' TERM; sh -c 'trap \"\" TERM; echo $$ > " + pid_file +
                               "; exec sleep 60' & while :; do sleep 0.05; done"),
                         ChildKind::kWeb)
                  .has_value());
  ASSERT_TRUE(test::Eventually(
      [&] { return dir_.Exists("grandchild.pid") && !dir_.Read("grandchild.pid").empty(); }));
  const auto grandchild = static_cast<process::Pid>(std::stoi(dir_.Read("grandchild.pid")));
  const auto watch = std::get<Spawned>(record_.Children.at(ChildKind::kWeb)).Watch;

  StopChild(Context::Background(), record_, ChildKind::kWeb);
  EXPECT_TRUE(log_.Contains("[Supervisor] The web ignored the stop for 0s; killing its tree"));
  // A signal ended it, so there is no exit code.
  EXPECT_EQ(watch->ExitState.Copy(), std::optional<std::optional<int32_t>>(std::optional<int32_t>()));
  EXPECT_TRUE(test::Eventually([&] { return !process::ProcessExists(grandchild); }, 10s));
  EXPECT_TRUE(record_.Children.empty());
  EXPECT_EQ(NextExit().Code, std::nullopt);
}

TEST_F(SupervisorChildrenUnixTest, StopsOfEntriesThatNeedNoProcessStop) {
  // No entry: nothing is recorded.
  StopChild(Context::Background(), record_, ChildKind::kDb);
  EXPECT_TRUE(host_->Recorded.empty());

  // An external entry goes to the foreign stop.
  record_.Children[ChildKind::kDb] = External{};
  StopChild(Context::Background(), record_, ChildKind::kDb);
  EXPECT_THAT(host_->Foreign, ElementsAre(ChildKind::kDb));
  EXPECT_EQ(host_->Recorded.size(), 1u);

  // A child that already ended is not asked to stop.
  ASSERT_TRUE(StartChild(record_, Shell("exit 0"), ChildKind::kWorker).has_value());
  NextExit();
  StopChild(Context::Background(), record_, ChildKind::kWorker);
  EXPECT_TRUE(host_->Stopped.empty());
  EXPECT_TRUE(record_.Children.empty());
  EXPECT_TRUE(host_->Recorded.back().empty());
}

// A job that keeps throwing, as a probe every 500 ms may, logs its stack once and then one short line a
// failure, so that it does not push the rest out of the capped log; after a clean run its stack comes again.
// Each job is followed on its own.
TEST(SupervisorJobGuardTest, AJobThatKeepsThrowingLogsItsStackOnlyOnceInARow) {
  const desktop::test::ShellLogCapture log;
  const std::vector<std::pair<std::string, bool>> runs = {
      {"Probing the guard", false}, {"Reading the guard", false}, {"Probing the guard", true},
      {"Probing the guard", true},  {"Reading the guard", true},  {"Probing the guard", true},
      {"Probing the guard", false}, {"Probing the guard", true}};
  for (const auto& [job, throws] : runs) {
    const std::optional<std::string> failure = ContainJobOf("Guard", "guard", job, [throws] {
      if (throws) throw std::runtime_error("guard broke");
    });
    EXPECT_EQ(failure, throws ? std::optional<std::string>("guard broke") : std::nullopt) << job;
  }
  std::vector<std::string> messages;
  for (const frame::LogRecord& record : log.Records()) messages.push_back(record.Message);
  const auto with_stack = [](const std::string& job) {
    return testing::StartsWith("[Guard] " + job + " failed: guard broke\n");
  };
  const std::string again = "[Guard] Probing the guard failed: guard broke (again; stack not repeated)";
  EXPECT_THAT(messages, ElementsAre(with_stack("Probing the guard"), again, with_stack("Reading the guard"),
                                    again, with_stack("Probing the guard")));
}

}  // namespace
}  // namespace qv::supervisor
