#include "os/process.h"

#include <csignal>
#include <optional>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::os {
namespace {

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

}  // namespace
}  // namespace qv::os
