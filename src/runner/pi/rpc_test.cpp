#include "runner/pi/rpc.h"

#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/vendors/pi/pi.h"
#include "base/text.h"
#include "runner/pi/testing.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::runner {
namespace {

using test::Script;

class PiRPCTest : public ::testing::Test {
 protected:
  std::future<proc::PartialOutput> Start(const Script& script) {
    agent_.Once(script);
    return std::async(std::launch::async, [this] { return RunPiRPC(ctx_, run_); });
  }

  static vendors::PiEnvelope EnvelopeOf(const proc::PartialOutput& output) {
    return test::Must(json::Decode<vendors::PiEnvelope>(output.Stdout));
  }

  test::ScopedSecrets secrets_{{{"global/K", "s3cr3t-value"}}};
  test::ScriptedAgent agent_;
  test::FakeClock clock_;
  const CancelScope ctx_ = Context::Background(clock_).WithCancel();
  PiRun run_{.Cmd = {agent_.Path("pi")}, .Env = proc::Env::Current()};
};

TEST_F(PiRPCTest, ExitBeforeSettlingFailsWithoutShowingASecret) {
  const proc::PartialOutput clean =
      Start(test::PiStarts().PrintErr("s3cr3t-value" + Repeat("x", 495) + "\n")).get();
  EXPECT_EQ(clean.ExitCode, 1);
  EXPECT_EQ(EnvelopeOf(clean).ErrorMessage,
            "Pi exited before the run settled (exit 0): [global/K]" + Repeat("x", 495));

  const proc::PartialOutput flooded =
      Start(Script().IgnoreStdin().PrintErr("s3cr3t-value").FloodErr(65530).Exit(7)).get();
  EXPECT_EQ(flooded.ExitCode, 7);
  EXPECT_EQ(Trim(flooded.Stderr, "x"), "");

  const proc::PartialOutput settled =
      Start(test::PiStarts().Reply(test::PiEvent("agent_settled")).Exit(7)).get();
  EXPECT_EQ(settled.ExitCode, 0);
  EXPECT_EQ(EnvelopeOf(settled).ErrorMessage, "");

  run_.Cmd = {agent_.Path("absent")};
  EXPECT_TRUE(proc::IsNotFound(RunPiRPC(ctx_, run_).Err.value()));
}

TEST_F(PiRPCTest, CancelKillsTheTreeOfAPiThatDoesNotRead) {
  run_.Prompt = Repeat("x", 4 << 20);
  auto output = Start(Script()
                          .IgnoreStdin()
                          .Reply(test::PiAnswer("stats-start"))
                          .Reply(test::PiAnswer("state"))
                          .Spawn(Script().Signal("child").Hang())
                          .Hang());
  const int64_t child = agent_.AwaitSignal("child");
  ctx_.Cancel();
  const proc::PartialOutput ended = output.get();
  EXPECT_TRUE(ended.Err.value().Is(kErrCanceled));
  EXPECT_EQ(ended.Stdout, "");
  EXPECT_TRUE(test::Eventually([&] { return !proc::Alive(child); }));
}

TEST_F(PiRPCTest, PiThatLingersIsKilledAfterItsGrace) {
  auto output = Start(test::PiSettles(test::PiStarts(), "Done.").Hang());
  clock_.AwaitAndAdvance(3s);
  const proc::PartialOutput ended = output.get();
  EXPECT_EQ(ended.ExitCode, 0);
  EXPECT_EQ(EnvelopeOf(ended).Result, "Done.");
  // The run returns once Pi's guard has ended, and Pi may still be ending then.
  const int64_t pid = agent_.Calls().at(0).Pid;
  EXPECT_TRUE(test::Eventually([&] { return !proc::Alive(pid); }));
}

}  // namespace
}  // namespace qv::runner
