#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "os/env.h"
#include "os/process.h"
#include "os/process_table.h"
#include "platform/proc/duplex.h"
#include "platform/proc/proc.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace qv::proc {
namespace {

using test::Must;
using test::Script;

TEST(KillTest, KillPidEndsTheTree) {
  test::ScriptedAgent agent;
  agent.Always(Script().IgnoreStdin().Spawn(Script().Signal("grandchild").Hang()).Signal("child").Hang());
  const auto child = Must(RunDuplex(Context::Background(), {agent.Path()}));
  const Pid grandchild = agent.AwaitSignal("grandchild");

  ASSERT_OK(KillPid(agent.AwaitSignal("child")));
  ASSERT_OK(child->Exited().Wait(Context::Background()));
  EXPECT_TRUE(test::Eventually([&] { return !Alive(grandchild); }));
}

TEST(KillTest, IdsThatNameNoOtherProcessAreHarmless) {
  const Pid wraps_to_self = os::Getpid() + (Pid{1} << 32);
  for (const Pid pid : {Pid{0}, Pid{-1}, wraps_to_self}) EXPECT_FALSE(Alive(pid)) << pid;
  EXPECT_TRUE(Alive(os::Getpid()));
  EXPECT_OK(KillPid(0));
  EXPECT_FALSE(KillPid(wraps_to_self));
  EXPECT_FALSE(KillPid(os::Getpid()));
}

TEST(KillTest, KillMarkedEndsExactlyTheMarkedTreesAndTheirDescendants) {
  const Context ctx = Context::Background();
  const Mark mark{.Name = "QV_TEST_MARK", .Value = crypto::RandomHex(12) + "-1"};
  // The value and the name must both match whole; a command line that names the mark is no mark.
  const std::vector<std::pair<std::optional<Env>, bool>> cases{
      {Env{{mark.Name, mark.Value}}, true},
      // Found past the first pages of the environment, which some systems give without its size.
      {Env{{"QV_PADDING", std::string(20000, 'p')}, {mark.Name, mark.Value}}, true},
      {Env{{mark.Name, mark.Value + "0"}}, false},
      {Env{{mark.Name, mark.Value.substr(1)}}, false},
      {Env{{mark.Name + "_X", mark.Value}}, false},
      {std::nullopt, false},
  };
  test::ScriptedAgent agent;
  agent.Always(Script().Serve({{"", Script().Reply("alive")}}));
  std::vector<std::unique_ptr<Duplex>> children;
  for (const auto& [env, doomed] : cases) {
    RunOptions options;
    if (env) {
      options.Env = Env::Current();
      options.Env->SetAll(*env);
    }
    children.push_back(Must(RunDuplex(ctx, {agent.Path(), mark.Name + "=" + mark.Value}, options)));
  }
  agent.AwaitCalls(cases.size());

  EXPECT_EQ(KillMarked(mark), 2u);
  EXPECT_EQ(KillMarked({.Name = mark.Name, .Value = ""}), 0u);

  for (size_t i = 0; i < cases.size(); ++i) {
    children[i]->Send("alive?").Ignore();
    EXPECT_EQ(children[i]->Lines().Receive(ctx).Is(kErrChannelClosed), cases[i].second) << i;
  }
}

TEST(KillTest, KillMarkedFindsTheDescendantsOfAMarkedProcessThatHasEnded) {
  const Mark mark{.Name = "QV_TEST_MARK", .Value = crypto::RandomHex(12)};
  test::ScriptedAgent agent;
  agent.Always(Script().IgnoreStdin().Spawn(Script().Signal("orphan").Hang()).Signal("parent"));
  RunOptions options{.Env = Env::Current()};
  options.Env->Set(mark.Name, mark.Value);
  ASSERT_EQ(Must(proc::Run(Context::Background(), {agent.Path()}, options)).ExitCode, 0);
  const Pid orphan = agent.AwaitSignal("orphan");
  ASSERT_TRUE(Alive(orphan));

  EXPECT_EQ(KillMarked(mark), 1u);
  EXPECT_TRUE(test::Eventually([&] { return !Alive(orphan); }));
}

TEST(KillTest, KillByPatternEndsTheProcessesThatNameTheTokenAndNoOther) {
  const Context ctx = Context::Background();
  const std::string key = "QV-" + crypto::RandomHex(8) + "-1";
  // A key ends where a letter or digit would continue it: "-1" is no part of "-12".
  const std::vector<std::pair<std::string, bool>> cases{
      {key, true},        {"--branch=agent/" + key, true},        {key + ".log", true}, {key + "2", false},
      {"X" + key, false}, {key.substr(0, key.size() - 1), false},
  };
  test::ScriptedAgent agent;
  agent.Always(Script().Serve({{"", Script().Reply("alive")}}));
  std::vector<std::unique_ptr<Duplex>> children;
  for (const auto& [argument, doomed] : cases) {
    children.push_back(Must(RunDuplex(ctx, {agent.Path(), argument})));
  }
  agent.AwaitCalls(cases.size());

  EXPECT_EQ(KillByPattern("ab"), 0u);
  EXPECT_EQ(KillByPattern(key + " x"), 0u);
  EXPECT_EQ(KillByPattern(key), 3u);

  for (size_t i = 0; i < cases.size(); ++i) {
    children[i]->Send("alive?").Ignore();
    EXPECT_EQ(children[i]->Lines().Receive(ctx).Is(kErrChannelClosed), cases[i].second) << i;
  }
}

TEST(KillTest, AChildBoundToItsParentRunsLikeAnyOther) {
  test::ScriptedAgent agent;
  agent.Always(Script().IgnoreStdin().Print("out").Exit(3));
  const RunOptions bound{.EndsWithParent = true};
  const Output output = Must(proc::Run(Context::Background(), {agent.Path()}, bound));
  EXPECT_EQ(output.ExitCode, 3);
  EXPECT_EQ(output.Stdout, "out");

  const RunOptions nowhere{.WorkDir = "/no/such/folder", .EndsWithParent = true};
  EXPECT_FALSE(proc::Run(Context::Background(), {agent.Path()}, nowhere));
}

// Its guard tells why it could not start, as the system would.
TEST(KillUnixTest, ABoundProgramThatCannotRunFailsToStart) {
  const test::TempDir folder;
  const std::string program = folder.Write("not-a-program",
                                           "\x7f"
                                           "ELF, but no more",
                                           0755);
  const Result<Output> run = proc::Run(Context::Background(), {program}, {.EndsWithParent = true});
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().Message(), ::testing::HasSubstr("exec format error"));
  EXPECT_FALSE(IsNotFound(run.error()));
}

// Even from a session of its own, as a tool that an agent leaves behind would run.
TEST(KillTest, WhatABoundChildLeavesRunningEndsWithIt) {
  const test::TempDir folder;
  test::ScriptedAgent agent;
  agent.Always(Script()
                   .IgnoreStdin()
                   .Spawn(Script().Signal("orphan").Write("ready", "").Hang())
                   .AwaitFile("ready")
                   .Print("done"));
  const RunOptions bound{.WorkDir = folder.Path(), .EndsWithParent = true};
  const Output output = Must(proc::Run(Context::Background(), {agent.Path()}, bound));
  EXPECT_EQ(output.ExitCode, 0);
  EXPECT_EQ(output.Stdout, "done");
  const Pid orphan = agent.AwaitSignal("orphan");
  EXPECT_TRUE(test::Eventually([&] { return !Alive(orphan); }));
}

// The desktop program's worker ends politely, and a script that it starts detached to restart it must see the
// restart through: it outlives the worker, also on Windows, where the worker's job ends what it leaves
// behind.
TEST(KillTest, WhatAPoliteChildStartsDetachedOutlivesIt) {
  const test::TempDir folder;
  test::ScriptedAgent agent;
  agent.Always(Script()
                   .IgnoreStdin()
                   .Spawn(Script().Signal("detached").AwaitFile("go").Write("outlived", ""))
                   .Print("done"));
  const os::Command command{
      .Argv = {agent.Path()}, .WorkDir = folder.Path(), .EndsWithParent = true, .EndsPolitely = true};
  std::unique_ptr<os::LoggedChild> child = Must(os::LoggedChild::Start(command, "", ""));
  EXPECT_EQ(child->Wait(), 0);
  agent.AwaitSignal("detached");
  child.reset();
  folder.Write("go", "");
  EXPECT_TRUE(test::Eventually([&] { return folder.Exists("outlived"); }));
}

// As the worker's agents do, when the worker dies however it dies: also just after the child's start, before
// its guard is ready to watch, and also what the child left running in a session of its own.
TEST(KillUnixTest, ABoundChildAndWhatItLeftRunningEndWithTheirParent) {
  test::ScriptedAgent agent;
  agent.Always({.Contains = "at once"}, Script().IgnoreStdin().SpawnBound(Script().Hang(), "first").Exit(0));
  agent.Always(Script()
                   .IgnoreStdin()
                   .SpawnBound(Script().Spawn(Script().Signal("orphan").Hang()).Hang(), "second")
                   .Signal("parent")
                   .Hang());

  ASSERT_EQ(Must(proc::Run(Context::Background(), {agent.Path(), "at once"})).ExitCode, 0);
  const Pid first = agent.AwaitSignal("first");
  EXPECT_TRUE(test::Eventually([&] { return !Alive(first); }));

  const auto parent = Must(RunDuplex(Context::Background(), {agent.Path()}));
  const Pid second = agent.AwaitSignal("second");
  const Pid orphan = agent.AwaitSignal("orphan");
  ASSERT_OK(os::KillProcess(agent.AwaitSignal("parent")));
  EXPECT_TRUE(test::Eventually([&] { return !Alive(second) && !Alive(orphan); }));
}

// A supervised service's kill ends what it started in sessions of its own, as PostgreSQL starts its server
// processes, also while they are stopped: once the service is gone they would be left to the system's init.
TEST(KillUnixTest, AKilledServiceTakesAlongWhatRunsInSessionsOfItsOwnAlsoWhenStopped) {
  test::TempDir folder;
  test::ScriptedAgent agent;
  agent.Always(Script().IgnoreStdin().Spawn(Script().Signal("backend").Hang()).Signal("service").Hang());
  const os::Command command{
      .Argv = {agent.Path()}, .WorkDir = folder.Path(), .EndsWithParent = true, .EndsPolitely = true};
  std::unique_ptr<os::LoggedChild> child = Must(os::LoggedChild::Start(command, "", ""));
  const Pid backend = agent.AwaitSignal("backend");
  const Pid service = agent.AwaitSignal("service");
  const auto stopped = Must(
      proc::Run(Context::Background(), {"/bin/sh", "-c", fmt::format("kill -STOP {} {}", backend, service)}));
  ASSERT_EQ(stopped.ExitCode, 0) << stopped.Stderr;
  child->Kill();
  EXPECT_EQ(child->Wait(), std::nullopt);
  EXPECT_TRUE(test::Eventually([&] { return !Alive(backend) && !Alive(service); }));
}

}  // namespace
}  // namespace qv::proc
