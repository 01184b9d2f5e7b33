#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "os/env.h"
#include "platform/proc/duplex.h"
#include "platform/proc/proc.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"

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

TEST(KillTest, PatternMatchesWholeKeysOnly) {
  const Context ctx = Context::Background();
  const std::string key = "K" + crypto::RandomHex(12) + "-1";
  const std::vector<std::pair<std::string, bool>> cases{
      {key, true},
      {"/trees/" + key + "/src", true},
      {key + "0 " + key + ".log", true},
      {key + "0", false},
      {key + "-2", false},
      {key + "_b", false},
      {"A" + key, false},
      {"é" + key, false},
      {key + "0 spaced", false},
  };
  test::ScriptedAgent agent;
  agent.Always(Script().Serve({{"", Script().Reply("alive")}}));
  std::vector<std::unique_ptr<Duplex>> children;
  for (const auto& [argument, doomed] : cases) {
    children.push_back(Must(RunDuplex(ctx, {agent.Path(), argument})));
  }
  agent.AwaitCalls(cases.size());

  KillByPattern(key + "0 spaced");
  KillByPattern(key);

  for (size_t i = 0; i < cases.size(); ++i) {
    children[i]->Send("alive?").Ignore();
    EXPECT_EQ(children[i]->Lines().Receive(ctx).Is(kErrChannelClosed), cases[i].second) << cases[i].first;
  }
}

}  // namespace
}  // namespace qv::proc
