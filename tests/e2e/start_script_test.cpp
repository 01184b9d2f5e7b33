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

// The note before a build: the long one for a first build, none when the programs are up to date.
TEST(StartScriptBuildUnixTest, SaysThatItBuildsOnlyWhenThereIsSomethingToBuild) {
  const TempDir checkout;
  const TempDir tools;
  Must(proc::Run(Context::Background(),
                 {SystemTool("cp"), "-R", SourcePath("scripts"), checkout.Path("scripts")}));
  // Ninja's dry run, through cmake, says what is left to build.
  tools.Write("cmake", "#!/bin/sh\ncat \"$QV_DRY_RUN\"\n", 0755);
  const auto announce = [&](std::string_view dry_run) {
    tools.Write("dry-run", dry_run);
    return Must(
        proc::Run(Context::Background(),
                  {SystemTool("bash"), "-c",
                   fmt::format("source {}/common.sh && source {}/build.sh && announce_build release programs",
                               checkout.Path("scripts/lib"), checkout.Path("scripts/lib"))},
                  {.Env = proc::Env{{"PATH", tools.Path() + ":" + os::Getenv("PATH")},
                                    {"QV_DRY_RUN", tools.Path("dry-run")}}}));
  };
  EXPECT_EQ(announce("").Stderr, "building; the first time takes some minutes\n");
  checkout.Write("build/release/build.ninja", "");
  EXPECT_EQ(announce("[1/2] Building CXX object a.o\n").Stderr, "building\n");
  const proc::Output built = announce("ninja: no work to do.\n");
  EXPECT_EQ(built.ExitCode, 0) << built.Stderr;
  EXPECT_EQ(built.Stderr, "");
}

}  // namespace
}  // namespace qv::test
