#include "os/process.h"

#include <csignal>
#include <optional>

#include <gtest/gtest.h>

#include "support/matchers.h"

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

}  // namespace
}  // namespace qv::os
