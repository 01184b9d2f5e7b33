/*
 * Exercises the environment, the user database and stop signals against the real state of the test
 * process. Variables that a test changes go through ScopedEnv.
 */
#include "os/env.h"

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/sync.h"
#include "os/error.h"
#include "os/signals.h"
#include "support/matchers.h"
#include "support/scoped_env.h"

namespace qv::os {
namespace {

using test::FailsAs;
using test::Must;
using testing::Contains;

TEST(EnvTest, TellsEmptyFromUnsetAndRefusesWhatCannotBeStored) {
  // The "=" inside the value checks that only the first one in an entry ends the name.
  const std::string value = "é=" + std::string(1000, 'x');
  test::ScopedEnv env("QV_VALUE", value);
  EXPECT_EQ(Getenv("QV_VALUE"), value);
  // A prefix of a name that is set: the lookup has to compare whole names.
  EXPECT_EQ(LookupEnv("QV_VAL"), std::nullopt);
  EXPECT_THAT(Environ(), Contains("QV_VALUE=" + value));
  env.Set("QV_VALUE", "");
  EXPECT_EQ(LookupEnv("QV_VALUE"), "");
  env.Unset("QV_VALUE");
  EXPECT_EQ(LookupEnv("QV_VALUE"), std::nullopt);

  EXPECT_THAT(Setenv("A=B", "x"), FailsAs(kErrInvalid));
  // The explicit length keeps the NUL and the "y" after it; a plain literal would end at "x".
  EXPECT_THAT(Setenv("A", std::string("x\0y", 3)), FailsAs(kErrInvalid));
}

// Each thread has a variable to itself, so a wrong value can only come from the environment that
// they share. The jthreads join when the vector goes.
TEST(EnvTest, ThreadsLoseNoChangeOfOneAnother) {
  std::vector<std::jthread> threads;
  for (const char* name : {"QV_A", "QV_B", "QV_C"}) {
    threads.emplace_back([name] {
      for (int i = 0; i < 300; ++i) {
        const test::ScopedEnv env(name, std::to_string(i));
        ASSERT_EQ(Getenv(name), std::to_string(i));
      }
    });
  }
}

TEST(EnvTest, TestsRunInAHomeOfTheirOwn) {
  const std::string sandbox = path::Dir(TempRoot());
  for (const std::string& dir : {Must(HomeDir()), Must(UserConfigDir()), Must(UserCacheDir()), Must(Getwd()),
                                 Getenv("QUORVANTELISK_ROOT")}) {
    EXPECT_TRUE(path::IsWithin(sandbox, dir)) << dir;
  }
  // The program itself lies outside the sandbox, which shows that IsWithin does not simply accept
  // everything.
  EXPECT_FALSE(path::IsWithin(sandbox, Must(Executable())));
}

TEST(EnvUnixTest, TheUserDatabaseGivesAnAccountsHome) {
  EXPECT_EQ(test::Must(HomeDirOf("root")), "/root");
  EXPECT_FALSE(HomeDirOf("no-such-user-of-this-machine"));
}

TEST(StopSignalsUnixTest, TurnsBothSignalsIntoCalls) {
  const CancelScope ctx = Context::Background().WithTimeout(30s);
  for (const int signal : {SIGINT, SIGTERM}) {
    // Declared before the watch and so destroyed after it, as the callback uses it.
    Event stopped;
    const StopSignals signals = Must(StopSignals::Watch([&](std::string_view name) {
      EXPECT_EQ(name, signal == SIGINT ? "interrupt" : "terminated");
      stopped.Set();
    }));
    // A second watch is refused while the first lives. The next round can watch again because
    // `signals` ends with this one.
    EXPECT_FALSE(StopSignals::Watch([](std::string_view) {}));
    std::raise(signal);
    EXPECT_OK(stopped.Wait(ctx));
  }
}

}  // namespace
}  // namespace qv::os
