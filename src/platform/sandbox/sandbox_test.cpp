/*
 * Tests the sandbox on two levels. The SandboxTest cases check the validation, the verdicts and
 * the deny lists without starting a sandboxed program. The SandboxUnixTest cases that wrap a
 * command run a shell script under bwrap and Landlock, and compare what the script reports with
 * what is then found on the disk outside. They need a machine that offers both mechanisms.
 */
#include "platform/sandbox/sandbox.h"

#include <string>

#include <fmt/format.h>

#include "os/fs.h"
#include "os/process_identity.h"
#include "os/system.h"
#include "platform/proc/proc.h"
#include "platform/sandbox/probe.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::sandbox {
namespace {

using test::FailsWith;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Each call mends the flaw that the one before it reported, so the messages also pin the order of
// the checks. No system has a kind "k", which makes the refusal the last thing left to fail.
TEST(SandboxTest, WrapValidatesBeforeItRefuses) {
  const test::TempDir dir;
  const std::string& run = dir.Path();
  EXPECT_THAT(Wrap("k", {}, "r", {}), FailsWith("sandbox: empty command"));
  EXPECT_THAT(Wrap("k", {"pi"}, "r", {}), FailsWith("sandbox: WriteDirs is empty"));
  EXPECT_THAT(Wrap("k", {"pi"}, "r", {.WriteDirs = {"w"}}), FailsWith("sandbox: path \"r\" is not absolute"));
  // Both "d" and "t" are relative; the denied path is reported because it is checked before the
  // worktree.
  EXPECT_THAT(Wrap("k", {"pi"}, run, {.WriteDirs = {run}, .DenyPaths = {"d"}, .Worktree = "t"}),
              FailsWith("sandbox: path \"d\" is not absolute"));
  EXPECT_THAT(Wrap("k", {"pi"}, run, {.WriteDirs = {run}}),
              FailsWith("sandbox: no \"k\" sandbox on " + std::string(os::kName)));
}

// Judge works on findings alone, so every verdict can be tested whatever this machine offers. A
// Status left out of a case counts as a success.
TEST(SandboxTest, ProbeSaysWhyItFallsBack) {
  const os::PortGuardSupport ports{.Available = true, .Version = 4};
  const os::PortGuardSupport no_ports{.Reason = "the kernel has no Landlock"};
  const struct {
    internal::Findings Found;
    std::string Kind;
    std::string Reason;
  } cases[] = {
      {{.Ports = ports}, "", "bubblewrap is not installed (no bwrap on the search path)"},
      {{.Bwrap = "/bin/bwrap",
        .Trial = Error("bwrap: No permissions to create a new namespace"),
        .Ports = ports},
       "",
       "bwrap cannot make a sandbox here: bwrap: No permissions to create a new namespace"},
      {{.Bwrap = "/bin/bwrap", .Ports = no_ports},
       "bwrap",
       "local ports are not guarded: the kernel has no Landlock"},
      {{.Bwrap = "/bin/bwrap",
        .Ports = ports,
        .GuardedTrial = Error("bwrap: No permissions to create a new namespace")},
       "bwrap",
       "local ports are not guarded: bwrap cannot start under Landlock's rules: bwrap: No permissions to "
       "create "
       "a new namespace"},
      {{.Bwrap = "/bin/bwrap", .Ports = ports}, "bwrap+landlock", ""},
  };
  for (const auto& c : cases) {
    const Availability verdict = internal::Judge(c.Found);
    // The reason is printed on failure to tell which case it was.
    EXPECT_EQ(verdict.Kind, c.Kind) << c.Reason;
    EXPECT_EQ(verdict.Reason, c.Reason);
  }
}

// Fails, and does not skip, where either mechanism is missing, and prints the probe's reason. The
// tests below that ask for kBwrapLandlock would fail there too.
TEST(SandboxUnixTest, BubblewrapAndLandlockAreAvailableHere) {
  const Availability available = Available();
  EXPECT_EQ(available.Kind, kBwrapLandlock) << available.Reason;
  EXPECT_EQ(available.Reason, "");
}

// A script run in the sandbox reports what it could do, one line each.
TEST(SandboxUnixTest, TheProgramReachesOnlyWhatThePolicyOpens) {
  const test::TempDir dir;
  // One listener for each way a port can stand in the policy: the database is denied, the worker
  // is listed both as a service and as kept, and the model is not listed at all.
  const test::HttpFake database;
  const test::HttpFake worker;
  const test::HttpFake model;
  const std::string write = dir.Mkdir("write");
  const std::string worktree = dir.Mkdir("worktree");
  const std::string run = dir.Mkdir("run");
  dir.Write("secrets/key", "SECRET-IN-FOLDER");
  dir.Write("write/token", "SECRET-IN-FILE");
  dir.Write("readable", "public");
  // "write/token" is denied inside a folder that may be written, so the denial has to win over the
  // folder around it. "absent" does not exist and gets no mount; the script's attempt to create it
  // fails because the folder above it is read-only.
  const Policy policy{.WriteDirs = {write},
                      .DenyPaths = {dir.Path("secrets"), dir.Path("write/token"), dir.Path("absent")},
                      .ServicePorts = {database.Port(), worker.Port()},
                      .WorkerPorts = {worker.Port()},
                      .Worktree = worktree};
  // The second "sh" becomes the script's $0, so the folder is $1, the three ports are $2 to $4 and
  // this test's process ID is $5.
  const Wrapped wrapped =
      test::Must(Wrap(std::string(kBwrapLandlock),
                      {"sh", "-c", R"sh(
      try() { label=$1; shift; if out=$("$@" 2>&1); then echo "$label: ok $out"; else echo "$label: no $out"; fi; }
      dial() { bash -c "exec 3<>/dev/tcp/127.0.0.1/$1"; }
      try write touch "$1/write/new"
      try worktree touch "$1/worktree/new"
      try run touch "$1/run/new"
      try outside touch "$1/new"
      try readable cat "$1/readable"
      try folder ls -A "$1/secrets"
      try folder-file cat "$1/secrets/key"
      try file cat "$1/write/token"
      try create-denied mkdir "$1/absent"
      try database dial "$2"
      try worker dial "$3"
      try model dial "$4"
      try parent test -e "/proc/$5"
      echo "cwd: $(pwd) $WORD"
    )sh",
                       "sh", dir.Path(), std::to_string(database.Port()), std::to_string(worker.Port()),
                       std::to_string(model.Port()), std::to_string(os::OwnPid())},
                      run, policy));
  // The worker's port is in both lists and therefore stays open.
  EXPECT_THAT(wrapped.DeniedTcpPorts, ElementsAre(database.Port()));

  // The ports have to be passed beside the command, or the dial to the database would succeed.
  const proc::Output output =
      test::Must(proc::Run(Context::Background(), wrapped.Cmd,
                           {.WorkDir = worktree,
                            .Env = proc::Env{{"PATH", "/usr/bin:/bin"}, {"WORD", "kept"}},
                            .DeniedTcpPorts = wrapped.DeniedTcpPorts}));
  // The script ends with an echo, so refused attempts do not change its exit code. Anything but 0
  // means that the sandbox or the shell did not work, and the checks below would say nothing.
  ASSERT_EQ(output.ExitCode, 0) << output.Stdout << output.Stderr;
  // The added line break lets the first label be found like the rest, at the start of a line. It
  // also keeps "file" from matching inside "folder-file".
  const std::string all = "\n" + output.Stdout;
  // Returns the whole line of a label, without its line break: for "file" something like "file: no
  // cat: ...". A label that was not printed gives "(missing)", which satisfies none of the checks
  // for ok or a refusal text.
  const auto said = [&](std::string_view label) {
    const size_t at = all.find(fmt::format("\n{}: ", label));
    return at == std::string::npos ? std::string("(missing)")
                                   : all.substr(at + 1, all.find('\n', at + 1) - at - 1);
  };
  for (const char* open : {"write", "worktree", "run", "readable", "worker", "model"}) {
    EXPECT_THAT(said(open), HasSubstr(": ok")) << all;
  }
  EXPECT_THAT(said("readable"), HasSubstr("public"));
  EXPECT_THAT(said("folder"), HasSubstr("Permission denied"));
  // The root is mounted read-only, so the error names the file system and not a lack of
  // permission.
  EXPECT_THAT(said("outside"), HasSubstr("no touch: cannot touch")) << all;
  EXPECT_THAT(said("outside"), HasSubstr("Read-only file system"));
  EXPECT_THAT(said("folder-file"), HasSubstr("Permission denied"));
  EXPECT_THAT(said("file"), HasSubstr("Permission denied"));
  // Checks the refusal alone, since the wording of the error is not what matters here.
  EXPECT_THAT(said("create-denied"), HasSubstr("no "));
  EXPECT_THAT(said("database"), HasSubstr("Permission denied"));
  // `test -e` prints nothing, so the line holds just the "no". The sandbox has its own process IDs
  // and its own /proc, where this test's process does not appear.
  EXPECT_THAT(said("parent"), HasSubstr("no"));
  // The working folder and the environment pass through the sandbox unchanged.
  EXPECT_EQ(said("cwd"), "cwd: " + worktree + " kept");
  EXPECT_THAT(output.Stdout, Not(HasSubstr("SECRET")));
  // From here on the real folders are read from outside: the allowed write reached the disk, the
  // refused one did not, and the hidden token still has its content, as it was covered and not
  // replaced.
  EXPECT_TRUE(dir.Exists("write/new"));
  EXPECT_FALSE(dir.Exists("new"));
  EXPECT_EQ(dir.Read("write/token"), "SECRET-IN-FILE");
}

// A folder of the size that a long-lived log folder reaches is hidden by one mount, and the folders inside it
// that the policy opens are mounted again, whatever else it holds.
TEST(SandboxUnixTest, AHiddenFolderOpensOnlyTheFoldersInsideItThatThePolicyNames) {
  const test::TempDir dir;
  const std::string logs = dir.Mkdir("logs");
  // Enough files that a deny list with one entry per file would show at once in the length of the
  // command line.
  for (int i = 0; i < 10000; ++i) test::Must(os::WriteFile(fmt::format("{}/T-{}.log", logs, i), "SECRET"));
  const std::string own = dir.Mkdir("logs/pi/agent/own");
  dir.Write("logs/pi/packages/tool.js", "tool");
  dir.Mkdir("logs/pi/agent/other");
  dir.Write("logs/pi/agent/own/token", "SECRET-IN-OWN");
  // Three layers: `logs` is hidden, `own` inside it is opened again, and the token inside `own` is
  // hidden once more. "readable" does not exist and lies in no hidden folder, so it adds no mount.
  const Policy policy{.WriteDirs = {own},
                      .DenyPaths = {logs, dir.Path("logs/pi/agent/own/token")},
                      .ReadDirs = {dir.Path("logs/pi/packages"), dir.Path("readable")}};
  const Wrapped wrapped = test::Must(Wrap(std::string(kBwrapLandlock),
                                          {"sh", "-c", R"sh(
      try() { label=$1; shift; if out=$("$@" 2>&1); then echo "$label: ok $out"; else echo "$label: no $out"; fi; }
      try own touch "$1/pi/agent/own/new"
      try own-file cat "$1/pi/agent/own/token"
      try read cat "$1/pi/packages/tool.js"
      try read-only touch "$1/pi/packages/new"
      try list ls "$1"
      try log cat "$1/T-7.log"
      try other ls "$1/pi/agent/other"
      try create touch "$1/new"
    )sh",
                                           "sh", logs},
                                          dir.Mkdir("run"), policy));
  // The command has 37 arguments here, 5 of them the script's own argv. The number depends on the
  // folders that the policy names and not on the 10000 files in `logs`.
  EXPECT_LT(wrapped.Cmd.size(), 60u);

  const proc::Output output = test::Must(
      proc::Run(Context::Background(), wrapped.Cmd, {.Env = proc::Env{{"PATH", "/usr/bin:/bin"}}}));
  ASSERT_EQ(output.ExitCode, 0) << output.Stdout << output.Stderr;
  for (const std::string_view open : {"own: ok", "read: ok tool"})
    EXPECT_THAT(output.Stdout, HasSubstr(open));
  // Each of these fails for its own reason: "list" because the hidden folder may be passed through
  // but not read, "log" and "other" because the empty folder on top does not hold them,
  // "read-only" because the packages are mounted without write access, and "own-file" because its
  // denial lies on top of `own`.
  for (const std::string_view closed : {"own-file", "read-only", "list", "log", "other", "create"}) {
    EXPECT_THAT(output.Stdout, HasSubstr(fmt::format("{}: no ", closed))) << output.Stdout;
  }
  EXPECT_THAT(output.Stdout, Not(HasSubstr("SECRET")));
  // Shows that `own` in the sandbox is the real folder and not a copy in the empty one.
  EXPECT_TRUE(dir.Exists("logs/pi/agent/own/new"));
  EXPECT_FALSE(dir.Exists("logs/new"));
  EXPECT_FALSE(dir.Exists("logs/pi/packages/new"));
}

// The tree is r/a/b/inside, r/a/d and r/c, with r2 beside r.
TEST(SandboxTest, DeniesEverySiblingOnTheWayToAnAllowedPath) {
  const test::TempDir dir;
  for (const char* name : {"r/a/b/inside", "r/a/d", "r/c", "r2"}) dir.Mkdir(name);
  const std::string root = dir.Path("r");

  // Allowing the root itself leaves nothing to deny, whatever else is allowed.
  EXPECT_THAT(DenyExcept(root, {dir.Path("r/a"), root}), ElementsAre());
  // Neither a folder above the root nor one beside it opens anything inside. "r2" begins with the
  // same letters as "r" but does not lie in it.
  EXPECT_THAT(DenyExcept(root, {dir.Path(), dir.Path("r2")}), ElementsAre(root));
  // r holds the allowed path, so its entries are looked at one by one: c is denied whole, while a
  // is entered. There d is denied and b, being allowed, is left alone with all it holds.
  EXPECT_THAT(DenyExcept(root, {dir.Path("r/a/b")}), ElementsAre(dir.Path("r/a/d"), dir.Path("r/c")));
  // The allowed path need not exist. It still keeps r/c from being denied whole, and as r/c is
  // empty there is nothing in it to deny.
  EXPECT_THAT(DenyExcept(root, {dir.Path("r/c/not-yet")}), ElementsAre(dir.Path("r/a")));
}

// "alias" leads to r, so the result names r/c and not alias/c. "up" in r/a leads back to r, which
// holds r/a: following it would go round without end, and denying it would deny r/a/b as well, so
// it is missing from the result.
TEST(SandboxUnixTest, ResolvesLinksAndSurvivesOneThatLeadsBack) {
  const test::TempDir dir;
  for (const char* name : {"r/a/b", "r/c"}) dir.Mkdir(name);
  ASSERT_OK(os::Symlink("r", dir.Path("alias")));
  ASSERT_OK(os::Symlink("..", dir.Path("r/a/up")));
  EXPECT_THAT(DenyExcept(dir.Path("alias"), {dir.Path("alias/a/b")}), ElementsAre(dir.Path("r/c")));
}

}  // namespace
}  // namespace qv::sandbox
