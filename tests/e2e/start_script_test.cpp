// What scripts/start does between its build and the message that the system runs, driven through its own
// functions.

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/env.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class StartScriptUnixTest : public ::testing::Test {
 protected:
  // Runs the lines after the libraries of scripts/start, with the state folder in a temporary one.
  proc::Output Run(const std::string& lines) const {
    const std::string script =
        fmt::format("source {0}/common.sh && source {0}/state.sh && source {0}/system.sh && open_state\n{1}",
                    SourcePath("scripts/lib"), lines);
    return Must(proc::Run(
        Context::Background(), {SystemTool("bash"), "-c", script},
        {.Env =
             proc::Env{{"PATH", os::Getenv("PATH")}, {"JOBS", "1"}, {"QUORVANTELISK_ROOT", state_.Path()}}}));
  }

  const TempDir state_;
};

TEST_F(StartScriptUnixTest, TheReadinessWaitTakesOnlyTheServerThatThisStartLaunched) {
  HttpFake other;
  other.On("/ready", 200, "{}");
  const proc::Output taken =
      Run(fmt::format("launch worker sh -c 'sleep 1; echo \"fatal: 127.0.0.1:{0} is in use\" >&2; exit 1'\n"
                      "await worker $! 127.0.0.1 {0} /ready\necho ready",
                      other.Port()));
  EXPECT_EQ(taken.ExitCode, 1) << taken.Stdout;
  EXPECT_THAT(taken.Stdout, Not(HasSubstr("ready")));
  EXPECT_THAT(taken.Stderr, HasSubstr("is in use"));
  EXPECT_THAT(taken.Stderr, HasSubstr("the worker process did not start"));

  const TempDir site;
  site.Write("ready", "");
  const proc::Output own =
      Run(fmt::format("launch worker python3 -m http.server {0} --bind 127.0.0.1 --directory {1}\n"
                      "await worker $! 127.0.0.1 {0} /ready && echo ready\nkill $!",
                      FreePort(), site.Path()));
  EXPECT_EQ(own.ExitCode, 0) << own.Stderr;
  EXPECT_EQ(own.Stdout, "ready\n");
}

// The note before a build: the long one for a first build, and otherwise "building" just before the first
// step that does work, and nothing at all when the programs are up to date. Every build of a tree that is up
// to date still checks its globbed folders and its build stamp, which a dry run counts as work, and which
// the start does not print.
TEST(StartScriptBuildUnixTest, SaysThatItBuildsOnlyWhenThereIsSomethingToBuild) {
  const TempDir checkout;
  const TempDir tools;
  Must(proc::Run(Context::Background(),
                 {SystemTool("cp"), "-R", SourcePath("scripts"), checkout.Path("scripts")}));
  tools.Write("cmake", "#!/bin/sh\ncat \"$QV_BUILD_OUTPUT\"\nexit \"$QV_BUILD_STATUS\"\n", 0755);
  const auto prepare = [&](std::string_view output, int status = 0) {
    tools.Write("output", output);
    return Must(proc::Run(Context::Background(),
                          {SystemTool("bash"), "-c",
                           fmt::format("source {0}/common.sh && source {0}/build.sh && set_up() {{ :; }} && "
                                       "prepare_release programs 2>&1",
                                       checkout.Path("scripts/lib"))},
                          {.Env = proc::Env{{"PATH", tools.Path() + ":" + os::Getenv("PATH")},
                                            {"QV_BUILD_OUTPUT", tools.Path("output")},
                                            {"QV_BUILD_STATUS", std::to_string(status)}}}));
  };
  constexpr std::string_view kChecking = "checking the machine's tools and libraries\n";
  constexpr std::string_view kUpToDate =
      "[0/2] Re-checking globbed directories...\n[1/10] Checking the build stamp\n";

  proc::Output built = prepare("[1/2] Building CXX object a.o\n");
  EXPECT_EQ(built.Stdout,
            fmt::format("{}building; the first time takes some minutes\n[1/2] Building CXX object a.o\n",
                        kChecking));
  checkout.Write("build/release/build.ninja", "");
  built = prepare(kUpToDate);
  EXPECT_EQ(built.ExitCode, 0) << built.Stdout;
  EXPECT_EQ(built.Stdout, kChecking);
  EXPECT_EQ(prepare("ninja: no work to do.\n").Stdout, kChecking);
  built = prepare(fmt::format("{}[2/10] Linking CXX executable bin/quorvantelisk-worker\n", kUpToDate));
  EXPECT_EQ(built.Stdout,
            fmt::format("{}building\n[2/10] Linking CXX executable bin/quorvantelisk-worker\n", kChecking));
  built = prepare("[1/2] Building CXX object a.o\nFAILED: a.o\n", 1);
  EXPECT_NE(built.ExitCode, 0) << "a failed build fails the start: " << built.Stdout;
}

}  // namespace
}  // namespace qv::test
