#include "platform/proc/duplex.h"

#include <string>
#include <thread>

#include "base/text.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"

namespace qv::proc {
namespace {

using test::IsOkAnd;
using test::Script;

class DuplexTest : public ::testing::Test {
 protected:
  std::unique_ptr<Duplex> Start(const Script& script) {
    return test::Must(RunDuplex(ctx_, {agent_.Once(script).Path()}));
  }

  test::FakeClock clock_;
  const Context ctx_ = Context::Background(clock_);
  test::ScriptedAgent agent_;
};

TEST_F(DuplexTest, TalksUntilItsInputIsClosed) {
  const auto duplex =
      Start(Script().Serve({{"ping", Script().Reply("pong ${json:id}\r")}}).Print("bye").Exit(2));
  for (const std::string id : {"1", "2"}) {
    ASSERT_OK(duplex->Send(R"({"type":"ping","id":)" + id + "}"));
    EXPECT_THAT(duplex->Lines().Receive(ctx_), IsOkAnd("pong " + id));
  }
  EXPECT_EQ(duplex->ExitCode(), 0);

  duplex->CloseStdin();
  EXPECT_THAT(duplex->Send("late"), test::FailsAs(kErrClosedPipe));
  EXPECT_THAT(duplex->Lines().Receive(ctx_), IsOkAnd("bye"));
  EXPECT_THAT(duplex->Lines().Receive(ctx_), test::FailsAs(kErrChannelClosed));
  EXPECT_TRUE(duplex->Exited().IsSet());
  EXPECT_EQ(duplex->Shutdown(1s), 2);
}

TEST_F(DuplexTest, ShutdownKillsAfterTheGraceEvenBehindABlockedSend) {
  const auto duplex = Start(Script().Expect().Signal("deaf").Hang());
  const std::jthread sender([&] { EXPECT_FALSE(duplex->Send("first\n" + std::string(8 << 20, 'x'))); });
  const Pid pid = agent_.AwaitSignal("deaf");
  const std::jthread timekeeper([&] { clock_.AwaitAndAdvance(5s); });

  EXPECT_NE(duplex->Shutdown(5s), 0);
  EXPECT_TRUE(test::Eventually([&] { return !Alive(pid); }));
}

TEST_F(DuplexTest, KeepsTheEndOfStandardErrorInWholeCharacters) {
  const auto duplex = Start(Script().IgnoreStdin().FloodErr(300'000, "€"));
  ASSERT_OK(duplex->Exited().Wait(ctx_));
  EXPECT_TRUE(duplex->Stderr() == Repeat("€", 65'536 / 3));
  EXPECT_FALSE(duplex->Send("too late"));
}

}  // namespace
}  // namespace qv::proc
