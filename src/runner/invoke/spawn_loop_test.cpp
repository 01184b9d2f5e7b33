/*
 * Drives RunAgent with scripted programs and a fake clock, to show how an invocation ends and when
 * it is repeated. Where a run must be acted on from outside, Start puts it on a thread of its own,
 * while the test moves the clock, releases the script or cancels the scope, and then takes the
 * result from the future. CutShortTest crosses four programs with three endings and checks that
 * nothing of the run is left behind. The other tests cover quota signals, standard error,
 * back-offs and Pi's resumption, where CannedPi takes the driver's place.
 */
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/vendors/pi/pi.h"
#include "base/crypto.h"
#include "base/text.h"
#include "os/fs.h"
#include "runner/invoke/pi_driver.h"
#include "runner/invoke/testing.h"
#include "runner/pi/testing.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "vault/secretbroker/secretbroker.h"

namespace qv::runner {
namespace {

using test::Script;
using testing::ElementsAre;
using testing::HasSubstr;
using vendors::AgentResult;

Script RateLimit() { return Script().PrintErr("429 Too Many Requests\n").Exit(1); }

class SpawnLoopTest : public test::InvocationFixture {
 protected:
  // The future of std::async waits for its task when it is destroyed. Cancelling first lets a run
  // end that a failed assertion left behind, which could otherwise hang the test.
  ~SpawnLoopTest() override { scope_.Cancel(); }

  void Start(const AgentInvocation& invocation) {
    // The invocation is copied into the task, but the runner goes by reference and must outlive
    // the run.
    running_ = std::async(std::launch::async, RunAgent, Context(scope_), std::cref(runner_), invocation);
  }
  bool Finished() const { return running_.wait_for(0s) == std::future_status::ready; }

  // Runs the invocation, letting time pass whenever it has backed off.
  AgentResult RunThroughBackOffs(const AgentInvocation& invocation) {
    Start(invocation);
    EXPECT_TRUE(test::Eventually([&] {
      // Time stands still until the first back-off is seen, then moves 10 s with each poll, even
      // while a later start is running. An invocation run this way needs a long time limit, or
      // this clock would time it out.
      if (!BackOffs().empty()) clock_.Advance(10s);
      return Finished();
    }));
    return running_.get();
  }

  std::vector<json::Value> BackOffs() const { return Events(task_, "rate_limit_backoff"); }

  test::FakeClock clock_;
  const CancelScope scope_ = Context::Background(clock_).WithCancel();
  std::future<AgentResult> running_;
};

struct Program {
  std::string Vendor;
  std::string Label;
  // Names what a run puts on disk for the program: the flag of a file, or the variable of a folder. Codex
  // gets its mount as arguments.
  std::string Scratch;
};

enum class Ending { kTimeOut, kCancel, kQuota };

class CutShortTest : public SpawnLoopTest, public testing::WithParamInterface<std::tuple<Program, Ending>> {
 protected:
  // In Pi's sandbox the agent would see, and record, the process ids of a namespace of its own.
  CutShortTest() { db_.SetSetting("pi_sandbox", "off"); }

  // An agent with a child, which never ends by itself.
  Script Working() const {
    const bool is_pi = program_.Vendor == "pi";
    Script script = is_pi ? test::PiStarts() : Script();
    // The signal proves that the child is running before the test ends anything. The quota text
    // waits for its release, so the time-out and cancel cases never print it.
    script.Spawn(Script().Signal("child").Hang()).AwaitRelease("quota");
    if (is_pi) return test::PiSettles(script, "", "usage limit reached|1800000000").Hang();
    // Only the first of the two signals may count, so the test expects 1800000000 as the reset
    // time. The first line also ends in a carriage return, which must not spoil the number. The
    // program hangs afterwards, so only a kill can end it.
    return script.Print("usage limit reached|1800000000\r\nusage limit reached|1900000000\n").Hang();
  }

  std::optional<std::string> ScratchOf(const test::AgentCall& call) const {
    if (program_.Scratch.empty()) return std::nullopt;
    // A name that starts with dashes is looked up among the arguments, and any other in the
    // environment, where a missing variable throws.
    return program_.Scratch.starts_with("--") ? call.ArgAfter(program_.Scratch)
                                              : call.Env.at(program_.Scratch);
  }

  // Gives the error that the caller is to see.
  std::string End() {
    switch (ending_) {
      case Ending::kTimeOut:
        // Pi's poll interval has a timer too, so that waiting for one does not mean waiting for a tick.
        EXPECT_TRUE(test::Eventually([&] {
          clock_.Advance(1s);
          return Finished();
        }));
        // The run may not have been cut off before its full minute.
        EXPECT_GE(clock_.Steady(), Instant(1min));
        return program_.Label + " CLI timed out after 1m";
      case Ending::kCancel:
        scope_.Cancel();
        return "context canceled";
      case Ending::kQuota:
        agent_.Release("quota");
        // Pi reports a quota as the end of its run, and has the usual grace to exit.
        if (program_.Vendor == "pi") clock_.AwaitAndAdvance(3s);
        return program_.Label + " quota exhausted";
    }
    std::unreachable();
  }

  const Program program_ = std::get<Program>(GetParam());
  const Ending ending_ = std::get<Ending>(GetParam());
};

// A session id names the folder that Pi keeps its session in, and so is a UUID.
constexpr std::string_view kPreset = "0e5e7e5e-0000-4000-8000-000000000001";

// Starts a program that has a child, waits until both are up, notes what the run has put in place,
// and then ends it in one of the three ways. Process ids, scratch path and token are read while
// the run is alive, because they are needed to check that it left nothing.
TEST_P(CutShortTest, EndsTheProcessTreeTheMountAndTheSecretSession) {
  secrets_.AddHidden("repo:1/HIDDEN", "hidden-value");
  // Calls for help text get a script that ends at once. With the working script they would hang
  // before the real start.
  agent_.Always({.Contains = "--help"}, Script()).Always(Working());
  AgentInvocation invocation = For(program_.Vendor);
  invocation.SecretEnv = {{"HIDDEN", "hidden-value"}};
  invocation.NewSessionID = std::string(kPreset);
  invocation.TimeoutMinutes = 1;
  Start(invocation);

  // Once the child has signalled, the working program has been called, so the last recorded call
  // is the one to examine.
  const int64_t child = agent_.AwaitSignal("child");
  const test::AgentCall call = agent_.Calls().back();
  const std::optional<std::string> scratch = ScratchOf(call);
  const auto has_session = [&] { return secretbroker::Lookup("AB-1", call.Env.at("AGENT_SECRET_TOKEN")); };
  EXPECT_TRUE(has_session());
  EXPECT_TRUE(!scratch || os::Exists(*scratch));

  const std::string error = End();
  const AgentResult result = running_.get();
  // The processes are polled for, since their end may show a little after the result. The session
  // and the scratch path must already be gone when the result arrives.
  EXPECT_TRUE(test::Eventually([&] { return !proc::Alive(call.Pid) && !proc::Alive(child); }));
  EXPECT_FALSE(has_session());
  EXPECT_FALSE(scratch && os::Exists(*scratch));

  const bool quota = ending_ == Ending::kQuota;
  EXPECT_EQ(result.ExitCode, -1);
  EXPECT_EQ(result.Error, error);
  EXPECT_EQ(result.Subtype, quota ? "quota_exhausted" : "");
  EXPECT_EQ(result.ResetAt, quota ? std::optional(Time(1'800'000'000s)) : std::nullopt);
  // A quota still yields a parsed result, which falls back to the preset id. A time-out or a
  // cancel yields a bare error result without a session.
  EXPECT_EQ(result.SessionID, quota ? kPreset : "");
}

// Builds names such as "openai_cancel". The array is indexed by the value of Ending, so both must
// keep the same order. The vendor is used because a label such as "Google (Antigravity)" has
// characters that GoogleTest does not allow in a test name.
std::string CaseName(const testing::TestParamInfo<CutShortTest::ParamType>& info) {
  constexpr std::string_view kEndings[] = {"time_out", "cancel", "quota"};
  const auto& [program, ending] = info.param;
  return fmt::format("{}_{}", program.Vendor, kEndings[std::to_underlying(ending)]);
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, CutShortTest,
                         testing::Combine(testing::Values(Program{"anthropic", "Anthropic", "--mcp-config"},
                                                          Program{"openai", "OpenAI", ""},
                                                          Program{"google", "Google (Antigravity)", "HOME"},
                                                          Program{"pi", "Pi", "PI_CODING_AGENT_DIR"}),
                                          testing::Values(Ending::kTimeOut, Ending::kCancel, Ending::kQuota)),
                         CaseName);

// The first script ends without a newline, and its text must still count as a signal. The second
// repeats the same words inside the string of one very long JSON event, and exit code 0 shows that
// the run was not stopped for them.
TEST_F(SpawnLoopTest, AnUnfinishedLastLineSignalsButAQuotationInALongEventDoesNot) {
  agent_.Once({.Contains = "exec"}, Script().PrintErr("quota exceeded"));
  EXPECT_EQ(RunAgent(ctx_, runner_, For("openai")).Error, "OpenAI quota exhausted");

  agent_.Once(
      Script().Print(R"({"type":"result","result":")").Flood(15 << 20, "quota exceeded ").Print("\"}\n"));
  EXPECT_EQ(RunAgent(ctx_, runner_, For("anthropic")).ExitCode, 0);
}

TEST_F(SpawnLoopTest, ACompletionKeepsItsExitCodeAndReportsStandardError) {
  agent_.Once(Script().PrintErr(" first known-value\n \n\nlast").ClaudeFails("broke"));
  AgentInvocation invocation = For("anthropic");
  invocation.SecretEnv = {{"KEY", "known-value"}};
  const AgentResult result = RunAgent(ctx_, runner_, invocation);
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Result, "broke");
  // The blank lines are dropped, the leading space of the first line is kept, and the last line
  // counts without a newline.
  EXPECT_THAT(LogLines(), ElementsAre("stderr:  first [KEY:secret]", "stderr: last"));

  // Five bytes short of the limit, the cut falls right after "known", inside the secret. "stderr:
  // " is eight characters long, so the substring below starts with the last eight filler
  // characters, and the secret must follow as one whole marker.
  constexpr size_t kBeforeCut = (1 << 20) - 5;
  agent_.Once(Script().FloodErr(kBeforeCut).PrintErr("known-value, and more").ClaudeSucceeds());
  RunAgent(ctx_, runner_, invocation);
  EXPECT_EQ(LogLines().back().substr(kBeforeCut), "xxxxxxxx[KEY:secret]…");
}

// Three pauses make four starts, each under an id of its own, and the last id must be in both the
// result and the run's row. After giving up, the program's own exit code 1 is kept.
TEST_F(SpawnLoopTest, ARateLimitIsWaitedOutThreeTimesUnderNewSessionIDs) {
  agent_.Always(RateLimit());
  AgentInvocation invocation = For("anthropic");
  invocation.NewSessionID = crypto::NewUuid();
  invocation.TimeoutMinutes = 100'000;
  const AgentResult result = RunThroughBackOffs(invocation);

  const auto ids = Transform(agent_.Calls(), [](const auto& call) { return call.ArgAfter("--session-id"); });
  ASSERT_EQ(Unique(ids).size(), 4u);
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.SessionID, ids.back());
  EXPECT_EQ(db_.Get<std::string>("SELECT session_id FROM task_runs"), ids.back());
  const auto pauses =
      Transform(BackOffs(), [](const auto& event) { return event["sleep_seconds"].Double(); });
  using testing::DoubleNear;
  // Each pause is its step plus up to 10 s of jitter, so the first lies between 30 and 40.
  EXPECT_THAT(pauses, ElementsAre(DoubleNear(35, 5), DoubleNear(65, 5), DoubleNear(125, 5)));
}

TEST_F(SpawnLoopTest, ARotationHearsOfARateLimitAtOnceAndACancelEndsTheWait) {
  agent_.Always(RateLimit());
  AgentInvocation managed = For("anthropic");
  managed.RotationManaged = true;
  // This can run on the test's own thread, because a managed call returns without a pause and
  // needs nobody to move the clock.
  const AgentResult result = RunAgent(scope_, runner_, managed);
  EXPECT_EQ(result.Subtype, "rate_limited");
  EXPECT_EQ(result.Error, "Anthropic rate limited");
  EXPECT_EQ(result.ExitCode, -1);

  Start(For("anthropic"));
  ASSERT_TRUE(test::Eventually([&] { return !BackOffs().empty(); }));
  // The clock is never advanced here, so only the cancel can end the wait. The two calls counted
  // below are one from each half, which shows that no retry followed.
  scope_.Cancel();
  EXPECT_EQ(running_.get().Error, "context canceled");
  EXPECT_EQ(agent_.Calls().size(), 2u);
}

// Answers each start with the next envelope.
struct CannedPi final : PiDriver {
  Status SandboxRefusal(const Context&, const Runner&) const override { return {}; }
  Result<PiWorkspace> Prepare(const Context&, const Runner&, std::string_view) const override {
    return PiWorkspace{
        .Dir = "dir", .Keys = {{"KEY", "k"}}, .Cleanup = Hold([this] { Seen.push_back("gone"); })};
  }
  Result<PiSandboxed> Sandbox(const Context&, const Runner&, const PiWorkspace&, proc::Argv cmd,
                              const AgentInvocation&) const override {
    return PiSandboxed{std::move(cmd), "off"};
  }
  Result<PiSandboxed> SandboxCommand(const Context&, const Runner&, const PiWorkspace&, proc::Argv cmd,
                                     const AgentInvocation&) const override {
    return PiSandboxed{std::move(cmd), "off"};
  }
  proc::PartialOutput Run(const Context&, const Runner&, const PiSpawn& spawn) const override {
    Seen.push_back(fmt::format("{} {} resume={} {}", spawn.Env.Get("PI_CODING_AGENT_DIR"),
                               spawn.Env.Get("KEY"), spawn.Resume, spawn.Invocation.Prompt));
    // `Seen` has just grown by one, so the first start takes envelope 0. A start beyond the last
    // envelope throws.
    return {{.Stdout = json::Encode(Envelopes.at(Seen.size() - 1))}, std::nullopt};
  }

  std::vector<vendors::PiEnvelope> Envelopes;
  mutable std::vector<std::string> Seen;
};

TEST_F(SpawnLoopTest, PiResumesOnceUnderARotationAndKeepsWhatItSpent) {
  // The cap of 20 s lies below the shortest pause of 30 s, so the jitter cannot show and the event
  // can be compared exactly.
  const test::ScopedEnv max_wait("ROTATION_MAX_WAIT_S", "20");
  const auto pi = std::make_shared<CannedPi>();
  // The first envelope leads to the one retry that a rotation allows, and the second makes the
  // loop give up.
  pi->Envelopes.assign(2, {.ErrorMessage = "429", .Turns = 2, .CostUSD = 0.5, .Usage = {.InputTokens = 7}});
  runner_.Pi = pi;
  AgentInvocation invocation = For("pi");
  invocation.RotationManaged = true;
  invocation.TimeoutMinutes = 100'000;
  invocation.AddDirs = {"extra"};
  const AgentResult result = RunThroughBackOffs(invocation);

  // "gone" comes once and last, so both starts share one workspace, which is released only after
  // the second.
  EXPECT_THAT(pi->Seen, ElementsAre("dir k resume=false Do the work.",
                                    "dir k resume=true Continue the task from where you stopped.", "gone"));
  EXPECT_EQ(json::Encode(BackOffs()), R"([{"attempt":1,"max_attempts":3,"sleep_seconds":20,"vendor":"pi"}])");
  // Both starts are charged: 0.5 + 0.5 dollars, 2 + 2 turns and 7 + 7 tokens.
  EXPECT_EQ(std::tuple(result.ExitCode, result.CostUSD, result.NumTurns, result.Usage.Total()),
            std::tuple(-1, 1.0, 4, 14));
  EXPECT_THAT(LogLines(), ElementsAre(HasSubstr("Pi CLI has no workspace-directory flag — the 1 dependent"),
                                      "stdout: [pi] packages: none", "stdout: [pi] sandbox: off",
                                      "stdout: [pi] sandbox: off"));
}

}  // namespace
}  // namespace qv::runner
