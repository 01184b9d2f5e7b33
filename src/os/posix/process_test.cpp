#include "os/process.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/text.h"
#include "os/fs.h"
#include "os/process_table.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::os {
namespace {

using namespace std::chrono_literals;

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

// A guard ends by the child's signal also when that signal dumps a core, but leaves no core of its own
// where the kernel writes them beside the process.
TEST(ProcessUnixTest, AGuardEndedAsItsChildWasLeavesNoCoreOfItsOwn) {
  const std::string pattern = test::Must(ReadFile("/proc/sys/kernel/core_pattern"));
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &previous), 0);
  if (pattern.starts_with('|') || pattern.find('/') != std::string::npos || previous.rlim_max == 0) {
    GTEST_SKIP() << "this machine writes no core beside the process";
  }
  rlimit dumping = previous;
  dumping.rlim_cur = previous.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &dumping), 0);
  const test::TempDir dir;
  // The child dumps no core of its own either, so any core in the folder is the guard's.
  const auto child = test::Must(Process::Start({.Argv = {"/bin/sh", "-c", "ulimit -c 0; kill -s ABRT $$"},
                                                .WorkDir = dir.Path(),
                                                .EndsWithParent = true},
                                               {}));
  while (child->Next(std::nullopt).What != ProcessEvent::Kind::kFinished) {
  }
  EXPECT_EQ(child->Reap(), -1);
  ::setrlimit(RLIMIT_CORE, &previous);
  EXPECT_EQ(child->EndingSignal(), SIGABRT);
  for (const DirEntry& entry : test::Must(ReadDir(dir.Path()))) ADD_FAILURE() << "left " << entry.Name;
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
