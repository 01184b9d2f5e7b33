/*
 * Runs a batch file found on PATH and checks that its arguments arrive unchanged and that none is
 * executed as a command.
 */
#include <string>
#include <vector>

#include "platform/proc/proc.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"

namespace qv::proc {
namespace {

TEST(BatchShimTest, ArgumentsReachTheProgramBehindItAndRunNothing) {
  const test::TempDir dir;
  test::ScriptedAgent agent;
  agent.Always(test::Script().Exit(3));
  // The script without an extension must be passed over for the .cmd beside it.
  dir.Write("my tools/shim", "#!/bin/sh\n");
  dir.Write("my tools/shim.cmd", "@\"" + agent.Path() + "\" %*\r\n");
  const test::ScopedEnv path("PATH", dir.Path("my tools"));
  const std::vector<std::string> arguments{"a b",   "",      "x&echo>broken", R"("&echo>broken&")",
                                           "größe", "(a|b)^"};
  Argv argv{"shim"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  EXPECT_EQ(test::Must(proc::Run(Context::Background(), argv, {.WorkDir = dir.Path()})).ExitCode, 3);
  EXPECT_EQ(agent.Calls().at(0).Args, arguments);
  // Had an `echo>broken` run, its file would be here, in the working directory.
  EXPECT_FALSE(dir.Exists("broken"));
}

}  // namespace
}  // namespace qv::proc
