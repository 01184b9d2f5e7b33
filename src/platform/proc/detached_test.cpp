#include <string>

#include "os/fs.h"
#include "os/system.h"
#include "platform/proc/proc.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"

namespace qv::proc {
namespace {

using test::FailsWith;
using test::Must;
using test::Script;
using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(SpawnDetachedTest, AppendsEachRunBehindItsHeader) {
  const test::TempDir dir;
  test::ScriptedAgent agent;
  agent.Always(Script().AwaitRelease("go").Print("out ").PrintErr("err"));
  const std::string log = dir.Path("logs/deploy.log");

  const Detached first = Must(SpawnDetached({agent.Path(), "a b"}, dir.Path(), log, ""));
  const std::string header = Must(os::ReadFile(log));
  EXPECT_THAT(header, StartsWith("\n=== 20"));
  EXPECT_THAT(header, EndsWith("  " + agent.Path() + " a b ===\n"));
  EXPECT_EQ(first.LogOffset, std::ssize(header));
  EXPECT_TRUE(Alive(first.ID));
  agent.Release("go");
  ASSERT_TRUE(test::Eventually([&] { return !Alive(first.ID); }));

  const Detached second = Must(SpawnDetached({agent.Path()}, "", log, "again"));
  ASSERT_TRUE(test::Eventually([&] { return !Alive(second.ID); }));
  const std::string text = Must(os::ReadFile(log));
  EXPECT_THAT(text, StartsWith(header + "out err\n=== "));
  EXPECT_THAT(text.substr(0, second.LogOffset), EndsWith("  again ===\n"));
  EXPECT_EQ(text.substr(second.LogOffset), "out err");
  EXPECT_EQ(agent.Calls().at(0).WorkDir, dir.Path());
  // A child that nobody reaped would still be listed. Windows keeps no such list; under Wine "/proc" is the
  // Linux host's, where the number may well be another process.
  if (!os::kWindows) {
    EXPECT_TRUE(test::Eventually([&] { return !os::Exists("/proc/" + std::to_string(second.ID)); }));
  }
}

TEST(SpawnDetachedTest, SaysWhatKeptItFromStarting) {
  const test::TempDir dir;
  EXPECT_THAT(SpawnDetached({}, "", dir.Path("log"), ""), FailsWith("SpawnDetached: empty argv"));
  EXPECT_THAT(SpawnDetached({"x"}, "", dir.Write("file", "") + "/sub/log", ""),
              FailsWith(StartsWith("could not create the log directory: ")));
  EXPECT_THAT(SpawnDetached({"x"}, "", dir.Path(), ""),
              FailsWith(StartsWith("could not open " + dir.Path() + ": ")));
  EXPECT_TRUE(IsNotFound(SpawnDetached({"no-such-program"}, "", dir.Path("log"), "").error()));
}

}  // namespace
}  // namespace qv::proc
