/*
 * Runs scripted programs through RunStreamed and checks what the channel delivers: lines as they
 * come, then the exit code, or a close without one after a cancel.
 */
#include "platform/proc/stream.h"

#include <string>
#include <vector>

#include "support/matchers.h"
#include "support/scripted_agent.h"

namespace qv::proc {
namespace {

using test::Must;
using test::Script;
using ::testing::ElementsAre;

std::vector<Line> Drain(Stream& stream) {
  std::vector<Line> lines;
  while (auto line = stream.C().Receive(Context::Background())) lines.push_back(*line);
  return lines;
}

TEST(StreamTest, DeliversLinesAsTheyComeAndThenTheExitCode) {
  const Context ctx = Context::Background();
  test::ScriptedAgent agent;
  agent.Always({.Contains = "input"},
               Script().PrintErr("first\r\n").AwaitRelease("seen").Print("second\nrest").Exit(7));
  const auto stream = Must(RunStreamed(ctx, {agent.Path()}, 0, {.Stdin = "input"}));

  EXPECT_THAT(stream->C().Receive(ctx), test::IsOkAnd(Line{kStderr, "first\r\n"}));
  // The program waits for this before it prints more, so the receive above shows that lines arrive
  // while it still runs.
  agent.Release("seen");
  EXPECT_THAT(Drain(*stream),
              ElementsAre(Line{kStdout, "second\n"}, Line{kStdout, "rest"}, Line{kExit, "7"}));
}

TEST(StreamTest, CancelledRunEndsWithoutAnExitLine) {
  const CancelScope run = Context::Background().WithCancel();
  test::ScriptedAgent agent;
  agent.Always(Script().Print("too long").Hang());
  // Eight bytes without a line feed exceed the limit of 4, so they are passed on although the
  // program hangs.
  const auto stream = Must(RunStreamed(run, {agent.Path()}, 4));

  EXPECT_THAT(stream->C().Receive(run), test::IsOkAnd(Line{kStdout, "too long"}));
  run.Cancel();
  EXPECT_THAT(Drain(*stream), ElementsAre());
}

TEST(StreamTest, CloseEndsARunThatNobodyReads) {
  test::ScriptedAgent agent;
  agent.Always(Script().Flood(2000, "x\n").Signal("full").Hang());
  // The channel holds 256 lines and nobody receives, so most of the 2000 are still undelivered
  // when Close has to end the run.
  const auto stream = Must(RunStreamed(Context::Background(), {agent.Path()}));
  const Pid pid = agent.AwaitSignal("full");

  stream->Close();
  EXPECT_FALSE(Alive(pid));
  EXPECT_THAT(Drain(*stream), ElementsAre());
}

}  // namespace
}  // namespace qv::proc
