// A test program that ctest kills at its time limit has no chance to clean up after itself.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/process_table.h"
#include "support/eventually.h"
#include "support/isolation.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Killed as ctest kills it, by SIGKILL to the program alone, it still leaves nothing: its folder, with what
// its children wrote, the child that would have outlived it and its port claim all go.
TEST(KilledTestProgramUnixTest, LeavesNoFolderChildOrPortClaimBehind) {
  const TempDir dir;
  const std::string claims = dir.Mkdir("claims");
  const auto hung = Must(os::Process::Start(
      os::Command{.Argv = {ProgramPath("hung_test")},
                  .Env = std::vector<std::string>{fmt::format("{}={}", kPortClaimsVariable, claims),
                                                  "PATH=" + os::Getenv("PATH"), "TMPDIR=" + dir.Path()}},
      os::Pipes{.Stderr = os::Pipes::Errors::kMerged}));
  std::string said;
  while (Split(said, "\n").size() < 4) {
    const os::ProcessEvent event = hung->Next(60s);
    ASSERT_EQ(event.What, os::ProcessEvent::Kind::kStdout) << said;
    said += event.Data;
  }
  const std::vector<std::string_view> lines = Split(said, "\n");
  const std::string folder = path::Dir(std::string(lines[0]));
  const std::string claim = path::Join(claims, lines[1]);
  const os::Pid child = std::stoll(std::string(lines[2]));
  ASSERT_TRUE(path::IsWithin(dir.Path(), folder)) << folder;
  ASSERT_TRUE(os::IsFile(path::Join(lines[0], "left")));
  ASSERT_TRUE(os::IsFile(claim));
  ASSERT_TRUE(os::ProcessAlive(child));

  Must(os::KillProcess(hung->ID()));
  while (hung->Next(60s).What != os::ProcessEvent::Kind::kFinished) {
  }
  hung->Reap();
  EXPECT_TRUE(Eventually([&] { return !os::ProcessAlive(child); }, 30s));
  EXPECT_TRUE(Eventually([&] { return !os::Exists(folder); }, 30s)) << folder;
  EXPECT_TRUE(Eventually([&] { return !os::Exists(claim); }, 30s)) << claim;
  EXPECT_THAT(Must(os::ReadDir(dir.Path())), testing::SizeIs(1)) << "only the claims' folder is left";
}

}  // namespace
}  // namespace qv::test
