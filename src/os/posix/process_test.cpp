#include "os/process.h"

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::os {
namespace {

using namespace std::chrono_literals;

// A program run in place of a process keeps its id and its standard output, and gets none of the other
// descriptors that the process held, also those opened without close-on-exec.
TEST(ProcessUnixTest, AProgramRunInPlaceKeepsTheIdAndTheOutputAndNothingElse) {
  std::array<int, 2> output{};
  ASSERT_EQ(::pipe(output.data()), 0);
  const int held = ::fcntl(output[0], F_DUPFD, 40);
  ASSERT_GE(held, 40);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    (void)ReplaceProcess({"/bin/sh", "-c", "echo $$; ls /proc/self/fd"});
    ::_exit(127);
  }
  ::close(output[1]);
  ::close(held);
  std::string said;
  std::array<char, 4096> buffer{};
  for (ssize_t got = 0; (got = ::read(output[0], buffer.data(), buffer.size())) > 0;)
    said.append(buffer.data(), static_cast<size_t>(got));
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << said;
  const std::vector<std::string> lines = SplitTrimmed(said, "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), std::to_string(child));
  // The shell's listing shows its standard streams and the folder that it reads.
  const std::vector<std::string> descriptors(lines.begin() + 1, lines.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2", "3"})) << said;
}

TEST(ProcessUnixTest, AProgramThatCannotRunInPlaceIsAnError) {
  const Status replaced = ReplaceProcess({"/nonexistent/program"});
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().Message(), testing::HasSubstr("/nonexistent/program"));
}

// A program whose file was deleted while it ran (and not replaced) runs its own image again in place. The
// test runs a copy of this test program, which deletes its file and starts itself again.
TEST(ProcessUnixTest, AProgramWhoseFileWasDeletedRunsItsOwnImageAgainInPlace) {
  constexpr std::string_view kStage = "QUORVANTELISK_TEST_REPLACE_STAGE";
  const std::string stage = Getenv(kStage);
  const std::string filter =
      "--gtest_filter=ProcessUnixTest.AProgramWhoseFileWasDeletedRunsItsOwnImageAgainInPlace";
  if (stage == "again") {
    const std::string said = fmt::format("again {}\n", ::getpid());
    (void)!::write(STDOUT_FILENO, said.data(), said.size());
    ::_exit(0);
  }
  // A copy that lost its stage runs nothing further.
  if (stage.empty() && path::Base(Executable().value_or("")) == "copy_test") ::_exit(5);
  if (stage == "first") {
    const std::string self = Executable().value_or("");
    if (::unlink(self.c_str()) != 0) ::_exit(3);
    ::setenv(std::string(kStage).c_str(), "again", 1);
    const Status replaced = ReplaceProcess({self, filter});
    const std::string said = "cannot: " + replaced.error().Message() + "\n";
    (void)!::write(STDOUT_FILENO, said.data(), said.size());
    ::_exit(4);
  }

  const test::TempDir dir;
  const std::string copy = dir.Path("copy_test");
  ASSERT_TRUE(CopyFileTo(test::Must(Executable()), copy, 0700));
  std::array<int, 2> output{};
  ASSERT_EQ(::pipe(output.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::setenv(std::string(kStage).c_str(), "first", 1);
    ::execl(copy.c_str(), copy.c_str(), filter.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(output[1]);
  std::string said;
  std::array<char, 4096> buffer{};
  for (ssize_t got = 0; (got = ::read(output[0], buffer.data(), buffer.size())) > 0;)
    said.append(buffer.data(), static_cast<size_t>(got));
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << said;
  EXPECT_THAT(said, testing::HasSubstr(fmt::format("again {}\n", child)));
  EXPECT_FALSE(Exists(copy));
}

// A child bound to this process runs under a guard, which ends as the child did, so that this process
// learns which signal ended it.
TEST(ProcessUnixTest, AChildEndedByASignalIsSeenToEndByThatSignalWithOrWithoutAGuard) {
  for (const bool bound : {false, true}) {
    const auto child = test::Must(
        Process::Start({.Argv = {"/bin/sh", "-c", "kill -s USR1 $$"}, .EndsWithParent = bound}, {}));
    EXPECT_EQ(child->EndingSignal(), std::nullopt);
    while (child->Next(std::nullopt).What != ProcessEvent::Kind::kFinished) {
    }
    EXPECT_EQ(child->Reap(), -1) << bound;
    EXPECT_EQ(child->EndingSignal(), SIGUSR1) << bound;
  }
  const auto exited =
      test::Must(Process::Start({.Argv = {"/bin/sh", "-c", "exit 3"}, .EndsWithParent = true}, {}));
  while (exited->Next(std::nullopt).What != ProcessEvent::Kind::kFinished) {
  }
  EXPECT_EQ(exited->Reap(), 3);
  EXPECT_EQ(exited->EndingSignal(), std::nullopt);
}

// A signal that dumps a core does so for a child alone, but a guard that ends by it, as its child did, makes
// none of its own, whether it still watches as it was forked or runs anew, and wherever the system keeps its
// cores.
TEST(ProcessUnixTest, AGuardEndedAsItsChildWasLeavesNoCoreOfItsOwn) {
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &previous), 0);
  // The guard and a child alone inherit the raised limit. Under a hard limit of 0 a child alone cannot be
  // shown to dump a core, but a dumpable guard would still dump one where cores are piped to a program.
  rlimit dumping = previous;
  dumping.rlim_cur = previous.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &dumping), 0);
  const ScopeExit restore([&] { ::setrlimit(RLIMIT_CORE, &previous); });
  const bool cores_allowed = previous.rlim_max != 0;
  struct Case {
    bool Guarded;
    // Before the signal: the guard runs anew after a while.
    std::string_view Wait;
  };
  for (const int signal : {SIGQUIT, SIGABRT}) {
    for (const Case& c : {Case{false, ""}, Case{true, ""}, Case{true, "sleep 0.3;"}}) {
      const test::TempDir dir;
      // A guarded child dumps no core itself, to spare the space.
      const std::string script =
          fmt::format("{}{} kill -s {} $$", c.Guarded ? "ulimit -c 0; " : "", c.Wait, signal);
      const auto child = test::Must(Process::Start(
          {.Argv = {"/bin/sh", "-c", script}, .WorkDir = dir.Path(), .EndsWithParent = c.Guarded}, {}));
      while (child->Next(std::nullopt).What != ProcessEvent::Kind::kFinished) {
      }
      EXPECT_EQ(child->Reap(), -1) << script;
      EXPECT_EQ(child->EndingSignal(), signal) << script;
      if (c.Guarded) {
        EXPECT_FALSE(child->DumpedCore()) << script;
      } else if (cores_allowed) {
        EXPECT_TRUE(child->DumpedCore())
            << script << ": the system made no core under a limit of " << dumping.rlim_cur;
      }
    }
  }
}

// The guard passes a request to end on to its child, both while it watches as it was forked and once it runs
// anew, and the child goes with a guard that is killed.
TEST(ProcessUnixTest, AGuardPassesOnATermAndTakesItsChildAlongWhenKilled) {
  struct Case {
    int Signal;
    std::chrono::milliseconds After;
  };
  for (const Case& c : {Case{SIGTERM, 0ms}, Case{SIGTERM, 300ms}, Case{SIGKILL, 0ms}, Case{SIGKILL, 300ms}}) {
    const auto child = test::Must(Process::Start({.Argv = {"/bin/sleep", "30"}, .EndsWithParent = true}, {}));
    const std::string stat = test::Must(ReadFile(fmt::format("/proc/{}/stat", child->ID())));
    // The parent's id follows the state, after the name in parentheses.
    const std::vector<std::string> fields = Split(stat.substr(stat.rfind(')') + 2), " ");
    const pid_t guard = std::stoi(fields.at(1));
    ASSERT_NE(guard, ::getpid());
    std::this_thread::sleep_for(c.After);
    ASSERT_EQ(::kill(guard, c.Signal), 0);
    const auto started = std::chrono::steady_clock::now();
    while (child->Next(10s).What != ProcessEvent::Kind::kFinished) {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.Signal << " " << c.After.count();
    EXPECT_EQ(child->Reap(), -1);
    EXPECT_EQ(child->EndingSignal(), c.Signal) << c.After.count();
    EXPECT_TRUE(test::Eventually([&] { return !ProcessAlive(child->ID()); }));
  }
}

}  // namespace
}  // namespace qv::os
