/*
 * Drives the run functions against real child processes. Most tests describe a child as a script,
 * run it through the scripted agent and then compare the result with the calls the agent recorded;
 * the Unix tests mainly use sh, and one uses real git. Deadlines follow a fake clock that the test
 * moves itself, while the deaths of processes are polled, because they happen outside the test's
 * control.
 */
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "os/port_guard.h"
#include "os/process_identity.h"
#include "os/system.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/git_repo.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"

namespace qv::proc {
namespace {

using test::Must;
using test::Script;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

class RunTest : public ::testing::Test {
 protected:
  // The command of a child that follows `script`.
  Argv Child(const Script& script) { return {agent_.Always(script).Path()}; }

  Result<Output> RunChild(const Script& script, const RunOptions& options = {}) {
    return proc::Run(ctx_, Child(script), options);
  }

  // The context is built on this clock, so the clock has to be declared, and thereby constructed,
  // first.
  test::FakeClock clock_;
  const Context ctx_ = Context::Background(clock_);
  test::ScriptedAgent agent_;
  test::TempDir dir_;
};

TEST_F(RunTest, CapturesBothStreamsAndTheExitCode) {
  // Splits into "a\r\r\n", "\n" and "b". The first two reach OnLine as "a" and ""; "b" has no line
  // feed and shows up only in the captured output.
  const Script script = Script().Print("a\r\r\n\nb").PrintErr("warning\n").Exit(3);
  std::map<std::string_view, std::vector<std::string>> lines;
  const auto on_line = [&](std::string_view stream, std::string_view line) {
    lines[stream].emplace_back(line);
  };

  const Output output = Must(RunChild(script, {.OnLine = on_line}));
  EXPECT_EQ(output.ExitCode, 3);
  EXPECT_EQ(output.Stdout, "a\r\r\n\nb");
  EXPECT_EQ(output.Stderr, "warning\n");
  EXPECT_THAT(lines[kStdout], ElementsAre("a", ""));
  EXPECT_THAT(lines[kStderr], ElementsAre("warning"));

  EXPECT_EQ(Must(RunChild(script, {.DiscardStderr = true})).Stderr, "");
}

TEST_F(RunTest, ArgumentsFolderEnvironmentAndInputArriveUnchanged) {
  // Quotes, a trailing backslash, an empty argument, variable references, a wildcard and a line
  // feed: a shell or a careless quoting step on the way would alter at least one of them.
  const std::vector<std::string> arguments{R"(say "hi" & \"bye\")", "", "größe 日本\\", "%PATH% $HOME *",
                                           "a\nb"};
  const std::string folder = dir_.Mkdir("pröjekt 日本");
  Argv argv{agent_.Always(Script()).Install("tool", folder)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const test::ScopedEnv inherited("NOT_PASSED_ON", "1");
  // The explicit length of 6 keeps the bytes from the NUL onwards; without it the string would end
  // after "in".
  const std::string input("in\0\r\n\xff", 6);

  ASSERT_OK(proc::Run(ctx_, argv, {.WorkDir = folder, .Env = Env{{"GREETING", "a=ü"}}, .Stdin = input}));
  // Without Env the child inherits this process's variables, so NOT_PASSED_ON appears in the
  // second call but not in the first, whose Env replaces the whole environment.
  ASSERT_OK(proc::Run(ctx_, argv));

  const auto calls = agent_.Calls();
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[0].Args, arguments);
  EXPECT_EQ(calls[0].WorkDir, folder);
  EXPECT_EQ(calls[0].Stdin, input);
  EXPECT_THAT(calls[0].Env, Contains(Pair("GREETING", "a=ü")));
  EXPECT_FALSE(calls[0].Env.contains("NOT_PASSED_ON"));
  EXPECT_TRUE(calls[1].Env.contains("NOT_PASSED_ON"));
}

TEST_F(RunTest, FindsProgramsOnPathOrInTheWorkingFolderButNeverByAccident) {
  agent_.Always(Script()).Install("local-tool", dir_.Path());
  agent_.PutOnPath();
  EXPECT_EQ(LookPath("codex"), agent_.Path("codex"));
  EXPECT_OK(proc::Run(ctx_, {"./local-tool"}, {.WorkDir = dir_.Path()}));

  const test::ScopedWorkingDir inside(dir_.Path());
  // Both "." and, on Unix, the empty entry after the separator mean the current folder, where
  // local-tool lies. A bare name must still not be found there; only the explicit "./local-tool"
  // above may run.
  const test::ScopedEnv path("PATH", os::kWindows ? ".;" : ".:");
  // The empty name counts as a program that is not found, unlike an empty argv, which has an error
  // of its own in the next test.
  for (const std::string& name : {std::string("local-tool"), std::string(), dir_.Path("missing")}) {
    const auto result = proc::Run(ctx_, {name});
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(IsNotFound(result.error())) << result.error();
  }
}

TEST_F(RunTest, RefusesWhatCannotStartWithoutCallingItNotFound) {
  const Argv child = Child(Script());
  const CancelScope ended = ctx_.WithCancel();
  ended.Cancel();
  // All runs happen while this list is built; the loop only inspects their results. The explicit
  // lengths keep the embedded NULs. In "b\0C=d" the NUL would end the value early and leave "C=d"
  // looking like a variable of its own.
  const std::vector<std::pair<Result<Output>, std::string>> cases{
      {proc::Run(ctx_, {}), "proc: empty command"},
      {proc::Run(ended, child), "context canceled"},
      {proc::Run(ctx_, child, {.WorkDir = dir_.Path("gone")}), "chdir "},
      {proc::Run(ctx_, child, {.Env = Env{{"A=B", "c"}}}), "invalid environment variable name"},
      {proc::Run(ctx_, child, {.Env = Env{{std::string_view("A\0B", 3), "c"}}}),
       "invalid environment variable name"},
      {proc::Run(ctx_, child, {.Env = Env{{"A", std::string_view("b\0C=d", 5)}}}), "NUL"},
      {proc::Run(ctx_, {child[0], std::string("a\0b", 3)}), "NUL"},
  };
  for (const auto& [result, message] : cases) {
    ASSERT_THAT(result, test::FailsWith(HasSubstr(message)));
    EXPECT_FALSE(IsNotFound(result.error())) << message;
  }
  // No recorded call means that each case was refused before the child's program ran.
  EXPECT_THAT(agent_.Calls(), IsEmpty());
}

// The child writes 64 MiB before it reads any of its 16 MiB of input. If the parent wrote all the
// input before reading, both sides would block on full pipes.
TEST_F(RunTest, HugeLineWhileLargeInputWaitsDoesNotDeadlock) {
  constexpr size_t kSize = size_t{64} << 20;
  size_t delivered = 0;
  size_t longest = 0;
  const auto on_line = [&](std::string_view, std::string_view piece) {
    delivered += piece.size();
    longest = std::max(longest, piece.size());
  };
  const RunOptions options{.Stdin = std::string(kSize / 4, 'i'), .OnLine = on_line};

  EXPECT_EQ(Must(RunChild(Script().Flood(kSize).Print("\n").ReadStdin(), options)).Stdout.size(), kSize + 1);
  // The line feed is counted in the captured output, hence kSize + 1 there, but is stripped from
  // the pieces passed to OnLine.
  EXPECT_EQ(delivered, kSize);
  // The splitter checks the length only after appending a chunk, so a piece can exceed kMaxLine by
  // up to one chunk, for which 64 KiB is allowed.
  EXPECT_LE(longest, kMaxLine + (64 << 10));
  EXPECT_EQ(agent_.Calls().at(0).Stdin.size(), options.Stdin.size());

  // Input that the child leaves unread is no error: its own exit status still comes back.
  EXPECT_EQ(Must(RunChild(Script().IgnoreStdin().Exit(4), options)).ExitCode, 4);
}

TEST_F(RunTest, KeepLastBoundsWhatIsCapturedButNotWhatIsSeen) {
  const Script script = Script().Flood(1 << 20).Print("end").PrintErr("short");
  size_t seen = 0;
  const auto count = [&](std::string_view, std::string_view chunk) { seen += chunk.size(); };

  // The last 6 bytes of the flood followed by "end" are "xxxend"; "short" has 5 bytes and is kept
  // whole.
  const Output tail = Must(RunChild(script, {.KeepLast = 6}));
  EXPECT_EQ(tail.Stdout, "xxxend");
  EXPECT_EQ(tail.Stderr, "short");
  EXPECT_EQ(Must(RunChild(script, {.OnOutput = count, .KeepLast = 0})).Stdout, "");
  // 1,048,576 flooded bytes, 3 of "end" and 5 of "short": the callback sees both streams in full
  // although nothing is captured.
  EXPECT_EQ(seen, (1 << 20) + 8);
}

TEST_F(RunTest, DeadlineKillsTheWholeTreeAndKeepsTheOutputSoFar) {
  const Script grandchild = Script().Spawn(Script().Signal("youngest").Hang()).Signal("middle").Hang();
  const Argv argv = Child(Script().Spawn(grandchild).Signal("child").Print("ready\n").Hang());
  std::vector<Pid> tree;
  // Runs inside RunPartial, on the line "ready". It waits until all three generations have
  // signalled and only then moves the clock by the full timeout, so the deadline always meets a
  // complete tree.
  const auto expire = [&](std::string_view, std::string_view) {
    for (const char* name : {"child", "middle", "youngest"}) tree.push_back(agent_.AwaitSignal(name));
    // Without this check the last expectation would also pass for processes that had died by
    // themselves.
    EXPECT_TRUE(std::ranges::all_of(tree, Alive));
    clock_.Advance(1min);
  };

  const PartialOutput output = RunPartial(ctx_.WithTimeout(1min), argv, {.OnLine = expire});
  EXPECT_TRUE(output.Err.value().Is(kErrDeadlineExceeded));
  // An ended context leaves the exit code at 0, so callers have to look at Err first.
  EXPECT_EQ(output.ExitCode, 0);
  EXPECT_EQ(output.Stdout, "ready\n");
  EXPECT_TRUE(test::Eventually([&] { return std::ranges::none_of(tree, Alive); }));
}

// The child hangs and ignores 1 MiB of input, so it would not end by itself. The exception has to
// pass through Run to the caller and the child still has to be killed on the way.
TEST_F(RunTest, CallbackThatThrowsLeavesNoChildBehind) {
  const RunOptions options{
      .Stdin = std::string(1 << 20, 'i'),
      .OnLine = [](std::string_view, std::string_view) { throw std::runtime_error("bug"); }};
  EXPECT_THROW(RunChild(Script().IgnoreStdin().Print("\n").Hang(), options).Ignore(), std::runtime_error);
  EXPECT_TRUE(test::Eventually([&] { return !Alive(agent_.Calls().at(0).Pid); }));
}

using RunUnixTest = RunTest;

TEST_F(RunUnixTest, ShellMergesItsStreamsAndDeliversTheUnfinishedLine) {
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  EXPECT_THAT(RunShellStreamed(ctx_, "pwd; echo $WORD >&2; printf last; exit 2", dir_.Path(),
                               Env{{"WORD", "hi"}}, keep),
              test::IsOkAnd(2));
  // "last" has no line feed and arrives through the final Flush, unlike with OnLine, which would
  // drop it.
  EXPECT_THAT(lines, ElementsAre(dir_.Path() + "\n", "hi\n", "last"));
  // A shell that kills itself ends without a status. That is reported as -1, not as an error,
  // because the context has not ended.
  EXPECT_THAT(RunShellStreamed(ctx_, "kill -9 $$", "", std::nullopt, keep), test::IsOkAnd(-1));
}

TEST_F(RunUnixTest, CancelReachesOrphansOfEverySessionInTheTree) {
  const CancelScope run = ctx_.WithCancel();
  std::vector<Pid> orphans;
  // Each line is the id of one orphan. Cancelling after the second makes sure that both exist when
  // the kill begins.
  const auto cancel_after_both = [&](std::string_view line) {
    orphans.push_back(ParseInt(Trim(line)).value());
    if (orphans.size() == 2) run.Cancel();
  };
  // The command substitution's subshell exits right after starting sleep, which leaves sleep
  // without its parent. Its output goes to /dev/null because the substitution would otherwise wait
  // for it to close the pipe. The second orphan is made under setsid, so killing the first shell's
  // process group alone would miss it. The final wait keeps the shell running until the cancel.
  constexpr std::string_view kCommand = R"sh(
    orphan='pid=$(sleep 600 >/dev/null 2>&1 & echo $!); echo $pid'
    eval "$orphan"
    setsid sh -c "$orphan; sleep 600" &
    wait)sh";
  EXPECT_THAT(RunShellStreamed(run, kCommand, "", std::nullopt, cancel_after_both),
              test::FailsAs(kErrCanceled));
  EXPECT_TRUE(test::Eventually([&] { return std::ranges::none_of(orphans, Alive); }));
}

TEST_F(RunUnixTest, GrandchildThatHoldsThePipesDoesNotHoldTheResult) {
  // The background sleep inherits the output pipe, so end of file would not come for 600 s; the
  // result must not wait for it.
  const Output output = Must(proc::Run(ctx_, {"sh", "-c", "sleep 600 & echo $!; exit 5"}));
  EXPECT_EQ(output.ExitCode, 5);
  const Pid grandchild = ParseInt(Trim(output.Stdout)).value();
  // A normal exit does not kill what the child left running, so the test has to end the sleep
  // itself.
  EXPECT_TRUE(Alive(grandchild));
  EXPECT_OK(KillPid(grandchild));
}

// An ignored signal stays ignored across exec, so it has to be reset before the child's program
// starts.
TEST_F(RunUnixTest, ChildStartsWithDefaultSignals) {
  // With this process's ignored SIGPIPE, `yes` would complain about its reader's leaving.
  const Output output = Must(proc::Run(ctx_, {"sh", "-c", "yes | head -n 1"}));
  EXPECT_EQ(output.Stdout, "y\n");
  EXPECT_EQ(output.Stderr, "");
}

TEST_F(RunUnixTest, BarredPortsAreRefusedToTheChildAndAllItStarts) {
  const test::HttpFake open;
  const test::HttpFake barred;
  // Both listen, so only the guard can tell them apart; the grandchild tries each.
  const std::string dial = fmt::format(
      "sh -c 'bash -c \"exec 3<>/dev/tcp/127.0.0.1/{0}\" 2>&1; echo {0}:$?; "
      "bash -c \"exec 3<>/dev/tcp/127.0.0.1/{1}\" 2>&1; echo {1}:$?'",
      barred.Port(), open.Port());
  // Also under the guard that ends a bound child with this process, as an agent's sandbox runs.
  for (const bool bound : {false, true}) {
    const Output guarded = Must(
        proc::Run(ctx_, {"sh", "-c", dial}, {.EndsWithParent = bound, .DeniedTcpPorts = {barred.Port()}}));
    // Each bash prints its error to stdout and is followed by "port:status", where 0 means
    // connected and 1 refused.
    EXPECT_THAT(guarded.Stdout, HasSubstr("Permission denied")) << bound;
    EXPECT_THAT(guarded.Stdout, HasSubstr(fmt::format("{}:1", barred.Port()))) << bound;
    EXPECT_THAT(guarded.Stdout, HasSubstr(fmt::format("{}:0", open.Port()))) << bound;
  }
  // The same dial without denied ports reaches the barred server, which shows that the guard
  // caused the refusal.
  EXPECT_THAT(Must(proc::Run(ctx_, {"sh", "-c", dial})).Stdout,
              HasSubstr(fmt::format("{}:0", barred.Port())));

  // Ports end at 65535. One invalid entry refuses the whole run, even beside a valid one.
  EXPECT_THAT(proc::Run(ctx_, {"true"}, {.DeniedTcpPorts = {open.Port(), 70000}}),
              test::FailsWith(HasSubstr("70000 is not a TCP port")));
}

TEST_F(RunUnixTest, AbstractSocketsMadeOutsideTheGuardAreRefusedToTheChild) {
  ASSERT_GE(os::ProbePortGuard().Version, 6) << "the kernel's Landlock cannot bar abstract sockets";
  const std::string node = proc::LookPath("node").value_or("node");
  // Abstract socket names have no file and are shared across the network namespace, so the process
  // id keeps concurrent test runs apart.
  const std::string name = fmt::format("quorvantelisk-test-{}", os::OwnPid());
  const test::Daemon server(os::Command{
      .Argv = {node, "-e", "require('net').createServer().listen('\\0' + process.argv[1])", name}});
  const Argv dial{node, "-e",
                  "const c = require('net').connect('\\0' + process.argv[1]);"
                  "c.on('connect', () => { console.log('connected'); process.exit(0); });"
                  "c.on('error', (e) => { console.log(e.code); process.exit(1); });",
                  name};
  // Polls until the server listens, and also proves that the socket is reachable without the
  // guard.
  EXPECT_TRUE(test::Eventually([&] { return Must(proc::Run(ctx_, dial)).Stdout == "connected\n"; }));
  // The dial uses no TCP, so port 9 is irrelevant to it; denying any port is what puts the child
  // under the guard.
  EXPECT_EQ(Must(proc::Run(ctx_, dial, {.DeniedTcpPorts = {9}})).Stdout, "EPERM\n");
}

TEST_F(RunUnixTest, AgentCommitsAndPushesWithRealGit) {
  const test::GitRepo origin = test::GitRepo::CreateRemote();
  origin.PushCommit("main", {{"docs/a.md", "a\n"}}, "theirs");
  // Cloned after "theirs" was pushed, so the agent's commit builds on it and the history reads
  // ours, theirs, initial.
  const test::GitRepo clone = origin.Clone();
  const Script script =
      Script()
          .Write("src/b.txt", "b\n")
          .Delete("README.md")
          .Run({"git", "add", "--all"})
          .Run({"git", "-c", "user.name=A", "-c", "user.email=a@example.test", "commit", "-m", "ours"})
          .Run({"git", "push", "origin", "HEAD:refs/heads/agent/X-1"})
          .ClaudeSucceeds();

  const Output output = Must(RunChild(script, {.WorkDir = clone.Path()}));
  EXPECT_EQ(Must(json::Parse(output.Stdout))["result"].String(), "Done.");
  EXPECT_THAT(origin.Branches(), ElementsAre("agent/X-1", "main"));
  EXPECT_THAT(origin.Subjects("agent/X-1"), ElementsAre("ours", "theirs", "initial"));
  // README.md is gone because "add --all" stages deletions as well as new files.
  EXPECT_THAT(origin.Tree("agent/X-1"), ElementsAre("docs/a.md", "src/b.txt"));
}

TEST(EnvTest, NamesIgnoreCaseOnWindowsOnly) {
  // "=C:=C:\" has an empty name and "junk" has no equals sign, so neither comes out. The later B
  // wins, and its value is all that follows the first equals sign: "x=y".
  Env env = Env::FromEntries(std::vector<std::string>{"Path=a", "=C:=C:\\", "junk", "B=1", "B=x=y"});
  EXPECT_THAT(env.Entries(), test::IsOkAnd(ElementsAre("B=x=y", "Path=a")));
  env.Unset("PATH");
  EXPECT_EQ(env.Has("Path"), !os::kWindows);
}

}  // namespace
}  // namespace qv::proc
