/*
 * Runs the driver through `RunAgent`, `TestPiModel` and `Prepare`, with a scripted agent in Pi's
 * place. A test sets the script, starts the run and then looks at the recorded call, the logged
 * lines and the folders left in Pi's home. Tests that must look at a run while it is under way
 * start it on another thread and keep in step with it through signals.
 */
#include "runner/pi/driver.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/vendors/pi/pi.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "runner/invoke/run_agent.h"
#include "runner/pi/testing.h"
#include "runner/pi/trial.h"
#include "runner/pi/workspace.h"
#include "runner/testing.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::runner {
namespace {

using test::PiSettles;
using test::PiStarts;
using test::Script;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Has one message to give: the first poll returns it, for instance "Hello, AB-1", and later ones
// return nothing. Restoring does nothing, because the test watches `OnUndelivered` instead.
class TalkativeOperator final : public OperatorBlock {
 public:
  std::string OperatorRequestBlock(const Context&, db::Pool&, std::string_view task_key) override {
    return std::exchange(asked_, true) ? "" : "Hello, " + std::string(task_key);
  }
  void RestoreOperatorBlock(const Context&, db::Pool&, std::string_view, std::string_view) override {}

 private:
  bool asked_ = false;
};

constexpr std::string_view kFresh = "f1e5f1e5-0000-4000-8000-000000000001";

class PiDriverTest : public test::RunnerFixture {
 protected:
  PiDriverTest() {
    agent_.Always({.Contains = "--help"}, Script());
    // Switched off so that the tests do not depend on what the host can sandbox.
    db_.SetSetting("pi_sandbox", "off");
    db_.SetSetting("pi_endpoints",
                   json::Raw{R"([{"id": "e", "base_url": "http://e.invalid", "api_key_ref": "E_KEY"},
                                                 {"id": "f", "base_url": "http://f.invalid", "api_key_ref": "UNSET"}])"});
    config_.Set("E_KEY", "endpoint-key-1");
  }

  test::AgentCall LastCall() const { return agent_.Calls().back(); }

  std::vector<std::string> LogLines() const {
    return Transform(Events(invocation_.TaskID, "log_line"),
                     [](const json::Value& event) { return event["line"].String(); });
  }

  // A folder that cannot be read counts as empty, so `IsEmpty` also holds where it was never made.
  static std::vector<os::DirEntry> InPiHome(std::string_view name) {
    return os::ReadDir(path::Join(vendors::PiHome(), name)).value_or(std::vector<os::DirEntry>());
  }

  test::TempDir worktree_;
  // Must come after `worktree_` and the fixture's `db_`, which its initializers use.
  AgentInvocation invocation_{.Backend = &vendors::PiBackend(),
                              .WorktreePath = worktree_.Path(),
                              .Model = "e/m",
                              .NewSessionID = std::string(kFresh),
                              .TaskID = db_.InsertTask(),
                              .TaskKey = "AB-1"};
};

// Its node is a shell script.
class PiDriverUnixTest : public PiDriverTest {};

TEST_F(PiDriverUnixTest, APiThatDiesOnAnOldNodeSaysWhichNodeItNeedsAndFound) {
  test::TempDir tools;
  tools.Write("node", "#!/bin/sh\necho v20.20.2\n", 0755);
  // The folder with the fake node comes first and hides a real one; the rest of the PATH stays for
  // the shell and its tools.
  const test::ScopedEnv path("PATH", tools.Path() + ":" + os::Getenv("PATH"));
  agent_.Always(Script().IgnoreStdin().PrintErr("SyntaxError: Invalid regular expression flags\n").Exit(1));
  const vendors::AgentResult result = RunAgent(ctx_, runner_, invocation_);
  EXPECT_THAT(result.Error,
              HasSubstr("Pi needs Node.js 22.19 or newer, and the node on the worker's PATH is v20.20.2"));
  // The errors that a task shows first say so too, before the program's own words.
  ASSERT_FALSE(result.Errors.empty());
  EXPECT_THAT(result.Errors.front(),
              StartsWith("Pi needs Node.js 22.19 or newer, and the node on the worker's PATH is v20.20.2"));
}

TEST_F(PiDriverTest, RunGetsItsWholePromptAndAPrivateConfiguration) {
  // A million characters, far more than a pipe usually holds at once, so a prompt that was written
  // only in part would show.
  invocation_.Prompt = Repeat("0123456789", 100'000);
  // The script stops at "go", because the configuration can be inspected only while the run lasts:
  // its folder is gone at the end.
  agent_.Always(PiSettles(PiStarts().Signal("working").AwaitRelease("go"), "Used endpoint-key-1."));
  auto running = std::async(std::launch::async, [&] { return RunAgent(ctx_, runner_, invocation_); });
  agent_.AwaitSignal("working");
  const test::AgentCall call = LastCall();
  const std::string models = path::Join(call.Env.at("PI_CODING_AGENT_DIR"), "models.json");
  // The file names the variable, and the key itself is only in the environment.
  EXPECT_THAT(os::ReadFile(models), test::IsOkAnd(HasSubstr("$QVK_PI_KEY_0")));
  EXPECT_THAT(os::Permissions(models), test::IsOkAnd(os::kPrivateFile));
  agent_.Release("go");

  const vendors::AgentResult result = running.get();
  EXPECT_EQ(result.ExitCode, 0) << result.Error;
  EXPECT_EQ(result.CostUSD, 0.25);
  EXPECT_EQ(result.SessionID, kFresh);
  // Its session is kept in a folder of its own.
  EXPECT_EQ(call.ArgAfter("--session-dir"), vendors::PiSessionFolder(kFresh));
  EXPECT_TRUE(os::IsDir(vendors::PiSessionFolder(kFresh)));
  EXPECT_TRUE(call.Stdin.contains('"' + invocation_.Prompt + '"'));
  EXPECT_EQ(call.Env.at("QVK_PI_KEY_0"), "endpoint-key-1");
  EXPECT_FALSE(call.Env.contains("QVK_PI_KEY_1"));
  // The agent repeated its key, and the log shows the variable's name in its place.
  EXPECT_THAT(LogLines(), Contains("Used [QVK_PI_KEY_0:secret]."));
  EXPECT_THAT(InPiHome("agent"), IsEmpty());
}

TEST_F(PiDriverTest, GetsItsPlainSecretsAloneAndReportsAnExhaustedQuota) {
  vault_.Put("global/PLAIN", "plain-value");
  vault_.PutHidden("global/HIDDEN", "hidden-value");
  config_.SetEnv("DATABASE_URL", "postgresql://db/app");
  config_.SetEnv("INTERNAL_API_TOKEN", "worker-token");
  invocation_.SecretEnv = {{"PLAIN", "plain-value"}, {"HIDDEN", "hidden-value"}};
  invocation_.Prompt = "Use plain-value and hidden-value.";
  // The quota is recognised from the text of the error that Pi reports.
  agent_.Always(PiSettles(PiStarts(), "", "429 Insufficient balance, please recharge."));

  EXPECT_EQ(RunAgent(ctx_, runner_, invocation_).Subtype, kSubtypeQuotaExhausted);
  const test::AgentCall call = LastCall();
  EXPECT_EQ(call.Env.at("PLAIN"), "plain-value");
  // A hidden secret stays out of the environment even though the invocation lists it, and so do
  // the worker's own variables.
  for (const char* name : {"HIDDEN", "DATABASE_URL", "INTERNAL_API_TOKEN"}) {
    EXPECT_FALSE(call.Env.contains(name));
  }
  // The prompt is masked for both kinds, including the plain secret that the agent gets in its
  // environment.
  EXPECT_FALSE(ContainsAnyOf(call.Stdin, {"plain-value", "hidden-value"})) << call.Stdin;
}

TEST_F(PiDriverTest, CancelHandsBackWhatTheOperatorWrote) {
  std::string undelivered;
  invocation_.OnUndelivered = [&](std::string_view text) { undelivered = text; };
  runner_.Caps.Operator = std::make_shared<TalkativeOperator>();
  // The script takes the message in but never echoes it as a user message, so it counts as
  // undelivered when the run is cancelled.
  agent_.Always(PiStarts()
                    .Reply(test::PiMessageEnd({{"role", "assistant"}, {"content", "Working."}}))
                    .Expect("Hello, AB-1")
                    .Signal("steered")
                    .Hang());

  test::FakeClock clock;
  const CancelScope ctx = Context::Background(clock).WithCancel();
  auto running = std::async(std::launch::async, [&] { return RunAgent(ctx, runner_, invocation_); });
  // The logged text shows that the agent is at work; before that, the operator would not be
  // polled.
  EXPECT_TRUE(test::Eventually([&] { return qv::Contains(LogLines(), "Working."); }));
  // Polling goes by the fake clock, so the message is fetched only when the time is moved on.
  clock.AwaitAndAdvance(2s);
  agent_.AwaitSignal("steered");
  ctx.Cancel();

  EXPECT_EQ(running.get().Error, "context canceled");
  EXPECT_EQ(undelivered, "Hello, AB-1");
  // This line is written after the cancellation, and so through the detached context in the
  // driver.
  EXPECT_THAT(LogLines(),
              Contains("[steer] 1 operator message(s) not delivered, carried to the next attempt"));
}

TEST_F(PiDriverTest, ModelTestWantsTheNonceAndLeavesNothing) {
  const auto trial = [&](std::string_view text, std::string_view error) {
    // Leaves a session file as Pi would, named after its arguments, so that there is something to
    // clean up.
    agent_.Always(
        PiSettles(PiStarts().Write("${arg:--session-dir}/t_${arg:--session-id}.jsonl", "{}"), text, error));
    const PiTestResult result = TestPiModel(ctx_, &db_.Pool(), "e/m");
    EXPECT_FALSE(os::Exists(LastCall().WorkDir));
    return (result.OK ? "ok: " : "failed: ") + result.Detail;
  };
  // Belongs to another session, and must survive the cleaning up after each trial.
  const std::string others = config_.Root().Write("logs/pi/sessions/t_other.jsonl", "{}");

  // The script puts in the nonce from the file, as a model with working tools would; "42" below is
  // an answer without it.
  EXPECT_EQ(trial("It is ${file:nonce.txt}", ""),
            "ok: the model read a file through its tools. [pi] packages: none [pi] sandbox: off");
  EXPECT_EQ(
      trial("42", ""),
      "failed: the model answered without reading the file, so it cannot use tools through this endpoint. "
      "[pi] sandbox: off");
  // The detail is cut at 500 characters after masking: 495 and the five of "[QVK_". Cut first, it
  // would show the start of the key.
  EXPECT_EQ(trial("", Repeat("x", 495) + "endpoint-key-1"),
            "failed: " + Repeat("x", 495) + "[QVK_ [pi] sandbox: off");
  EXPECT_THAT(InPiHome("agent"), IsEmpty());
  EXPECT_EQ(InPiHome("sessions").size(), 1u);
  EXPECT_TRUE(os::Exists(others));
}

// A worker that was killed leaves its runs' folders, with what Pi wrote in its temporary folder: the next run
// removes them, but not those of runs that are still under way, however old, or one that is just being made.
TEST_F(PiDriverTest, TheFoldersOfRunsThatEndedWithTheirWorkerGoWithTheNextRun) {
  // Two hours is old enough for a folder to be taken as abandoned, unless its run is still under
  // way.
  const auto age = [](const std::string& dir) {
    test::Must(os::SetModTime(dir, Clock::System().Now() - std::chrono::hours(2)));
  };
  // The path is that of the `tmp` folder inside the run's folder, hence the further `Dir` below.
  // The age is set after the file is written, since writing would make the folder new again.
  const std::string abandoned = path::Dir(config_.Root().Write("logs/pi/agent/abandoned/tmp/notes", "x"));
  age(path::Dir(abandoned));
  const std::string young = config_.Root().Mkdir("logs/pi/agent/young");
  // Kept in a variable so that its run counts as under way. It is as old as the abandoned one, so
  // age cannot be what saves it.
  const PiWorkspace running = test::Must(runner_.Pi->Prepare(ctx_, runner_, "e/m"));
  age(running.Dir);

  const PiWorkspace next = test::Must(runner_.Pi->Prepare(ctx_, runner_, "e/m"));
  EXPECT_FALSE(os::Exists(path::Dir(abandoned)));
  for (const std::string& kept : {young, running.Dir, next.Dir}) EXPECT_TRUE(os::IsDir(kept)) << kept;
}

TEST_F(PiDriverTest, RefusedPreparationLeavesNoFolder) {
  // Returns the error's text, or nothing on success, and checks each time that no run folder was
  // left behind.
  const auto prepare = [&](std::string_view model) {
    const auto workspace = runner_.Pi->Prepare(ctx_, runner_, model);
    EXPECT_THAT(InPiHome("agent"), IsEmpty());
    return workspace ? "" : workspace.error().Message();
  };
  // A file where the folder of sessions belongs makes the preparation fail.
  config_.Root().Write("logs/pi/sessions", "a file");
  EXPECT_THAT(prepare("e/m"), HasSubstr("sessions"));
  db_.SetSetting("pi_sandbox", "required");
  const PiSandbox none{.Probe = [] { return sandbox::Availability{.Reason = "no sandbox here"}; }};
  // Called directly, because the probe that finds no sandbox has to be passed in.
  EXPECT_THAT(PreparePi(ctx_, &db_.Pool(), none, "e/m"),
              test::FailsWith("pi_sandbox_unavailable: no sandbox here"));
  EXPECT_THAT(InPiHome("agent"), IsEmpty());
  db_.SetSetting("pi_packages", json::Raw{R"([{"source": "npm:x@1.0.0", "enabled": true}])"});
  EXPECT_THAT(prepare("e/m"), HasSubstr("Pi package not installed: "));
  // The missing package is still configured, so this message also shows that the model's name is
  // checked before the packages.
  EXPECT_EQ(prepare("m"),
            R"(Pi needs a model named provider/id, got "m": add one in Settings → Vendors; here, add one )"
            "to the setting `pi_endpoints`");
}

}  // namespace
}  // namespace qv::runner
