// The claims on test ports are shared by every user who runs tests on the machine.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "os/elevation.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/process.h"
#include "platform/proc/proc.h"
#include "support/accounts.h"
#include "support/isolation.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

proc::Argv ClaimArgv(bool as_other) {
  proc::Argv argv{ProgramPath("free_port")};
  if (as_other) {
    const proc::Argv as_user = AsAccount(kOrdinaryUser);
    argv.insert(argv.begin(), as_user.begin(), as_user.end());
  }
  return argv;
}

proc::Env ClaimEnv(const std::string& claims) {
  return proc::Env{{kPortClaimsVariable, claims}, {"PATH", os::Getenv("PATH")}};
}

// Claims a port in the folder, as another user when this one is root, and gives its number or its error.
proc::Output ClaimPort(const std::string& claims, bool as_other) {
  return Must(proc::Run(Context::Background(), ClaimArgv(as_other), {.Env = ClaimEnv(claims)}));
}

// A claim that is held until the object goes.
class HeldClaim {
 public:
  explicit HeldClaim(const std::string& claims) {
    process_ = Must(
        os::Process::Start(os::Command{.Argv = ClaimArgv(false), .Env = Must(ClaimEnv(claims).Entries())},
                           os::Pipes{.Stdin = true, .Stderr = os::Pipes::Errors::kMerged}));
    std::string said;
    while (!said.contains('\n')) {
      const os::ProcessEvent event = process_->Next(60s);
      if (event.What != os::ProcessEvent::Kind::kStdout) throw std::runtime_error("free_port: " + said);
      said += event.Data;
    }
    port_ = std::string(Trim(said));
  }
  ~HeldClaim() { End(); }

  const std::string& Port() const { return port_; }

  void End() {
    if (!process_) return;
    process_->CloseStdin();
    while (process_->Next(60s).What != os::ProcessEvent::Kind::kFinished) {
    }
    process_->Reap();
    process_.reset();
  }

 private:
  std::unique_ptr<os::Process> process_;
  std::string port_;
};

TEST(PortClaimUnixTest, AnotherUserClaimsPortsInTheFolderOfThisOneAndSkipsThoseItCannotOpen) {
  const TempDir dir;
  Must(os::Chmod(dir.Path(), 0755));
  const std::string claims = dir.Path("claims");

  HeldClaim first(claims);
  const std::string first_claim = path::Join(claims, first.Port());
  EXPECT_EQ(Must(os::Permissions(claims)), os::Mode{0777});
  EXPECT_EQ(Must(os::Permissions(first_claim)), os::Mode{0666});

  // Claims that an older run left closed to everyone else, on every other port of the range.
  for (int port = 10000; port < 20000; port += 2) {
    const std::string claim = path::Join(claims, std::to_string(port));
    if (claim != first_claim) Must(os::WriteFile(claim, "", 0444));
  }
  const proc::Output second = ClaimPort(claims, /*as_other=*/os::IsElevated());
  ASSERT_EQ(second.ExitCode, 0) << second.Stderr;
  const int port = std::stoi(second.Stdout);
  EXPECT_EQ(port % 2, 1) << port;
  EXPECT_NE(std::to_string(port), first.Port());

  // Each claim goes with the program that held it; the closed ones stay, as they were not its own.
  EXPECT_FALSE(os::Exists(path::Join(claims, std::to_string(port))));
  EXPECT_TRUE(os::Exists(first_claim));
  first.End();
  EXPECT_FALSE(os::Exists(first_claim));
  EXPECT_EQ(Must(os::ReadDir(claims)).size(), first.Port().back() % 2 == 0 ? 4999 : 5000);
}

}  // namespace
}  // namespace qv::test
