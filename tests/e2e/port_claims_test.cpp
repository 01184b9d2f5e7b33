// The claims on test ports are shared by every user who runs tests on the machine.

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "os/elevation.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/isolation.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

// Claims a port in the folder, as another user when this one is root, and gives its number or its error.
proc::Output ClaimPort(const std::string& claims, bool as_other) {
  proc::Argv argv{ProgramPath("free_port")};
  if (as_other)
    argv.insert(argv.begin(),
                {SystemTool("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  return Must(proc::Run(Context::Background(), argv,
                        {.Env = proc::Env{{kPortClaimsVariable, claims}, {"PATH", os::Getenv("PATH")}}}));
}

TEST(PortClaimUnixTest, AnotherUserClaimsPortsInTheFolderOfThisOneAndSkipsThoseItCannotOpen) {
  const TempDir dir;
  Must(os::Chmod(dir.Path(), 0755));
  const std::string claims = dir.Path("claims");

  const proc::Output first = ClaimPort(claims, /*as_other=*/false);
  ASSERT_EQ(first.ExitCode, 0) << first.Stderr;
  EXPECT_EQ(Must(os::Permissions(claims)), os::Mode{0777});
  EXPECT_EQ(Must(os::Permissions(path::Join(claims, std::string(Trim(first.Stdout))))), os::Mode{0666});

  // Claims that an older run left closed to everyone else, on every other port of the range.
  for (int port = 10000; port < 20000; port += 2) {
    Must(os::WriteFile(path::Join(claims, std::to_string(port)), "", 0444));
  }
  const proc::Output second = ClaimPort(claims, /*as_other=*/os::IsElevated());
  ASSERT_EQ(second.ExitCode, 0) << second.Stderr;
  const int port = std::stoi(second.Stdout);
  EXPECT_TRUE(port % 2 == 1 || std::to_string(port) == Trim(first.Stdout)) << port;
}

}  // namespace
}  // namespace qv::test
