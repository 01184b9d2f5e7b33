#include "desktop/frame/instance.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "desktop/frame/testing.h"
#include "os/open.h"
#include "os/windows/win32.h"
#include "support/temp_dir.h"

namespace qv::frame {
namespace {

// Connects as a sender does, waiting while every instance of the pipe is taken.
HANDLE OpenPipe(const std::string& run) {
  const std::wstring name = os::ToWide(os::LocalServerName(path::Join(run, "quorvantelisk.sock")));
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 50 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeW(name.c_str(), 100);
  }
  return pipe;
}

TEST(FrameInstanceWindowsTest, ASilentConnectionDoesNotHoldUpTheHandOverForGood) {
  const qv::test::TempDir root;
  const std::string run = path::Join(root.Path(), "run");
  frame::test::StartLog heard;
  auto first = InstanceLock::Acquire(run, "quorvantelisk", {}, heard.Handler());
  ASSERT_TRUE(first) << first.error().Message();

  // A process that connects and neither writes nor closes; a second one that writes half and stays.
  const HANDLE silent = OpenPipe(run);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE) << GetLastError();
  const HANDLE halting = OpenPipe(run);
  ASSERT_NE(halting, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(halting, "{\"args\":[\"--half", 16, &wrote, nullptr));

  const auto second = InstanceLock::Acquire(run, "quorvantelisk", {.Args = {"--later"}}, {});
  EXPECT_TRUE(!second && second.error().Is(kErrHandedOver)) << (second ? "" : second.error().Message());
  const auto start = heard.First();
  ASSERT_TRUE(start);
  // The unfinished message of the halting peer is dropped with it, not taken for a start.
  EXPECT_EQ(start->Args, std::vector<std::string>{"--later"});

  // And the server still serves once both are gone.
  CloseHandle(silent);
  CloseHandle(halting);
  const auto third = InstanceLock::Acquire(run, "quorvantelisk", {.Args = {"--third"}}, {});
  EXPECT_TRUE(!third && third.error().Is(kErrHandedOver)) << (third ? "" : third.error().Message());
  (*first)->Release();
}

TEST(FrameInstanceWindowsTest, APipeThatAnotherMadeFirstIsNotServed) {
  const qv::test::TempDir root;
  const std::string run = path::Join(root.Path(), "run");
  const std::wstring name = os::ToWide(os::LocalServerName(path::Join(run, "quorvantelisk.sock")));
  // Somebody else's pipe of the same name, waiting to hear a hand-over.
  const HANDLE squatter = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << GetLastError();

  const auto taken = InstanceLock::Acquire(run, "quorvantelisk", {}, {});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Message().find("another process already serves the pipe"), std::string::npos)
      << taken.error().Message();
  CloseHandle(squatter);

  // Once it is gone the lock and the pipe are ours; a later start hands over to us.
  frame::test::StartLog heard;
  auto first = InstanceLock::Acquire(run, "quorvantelisk", {}, heard.Handler());
  ASSERT_TRUE(first) << first.error().Message();
  const auto second = InstanceLock::Acquire(run, "quorvantelisk", {.Args = {"--x"}}, {});
  EXPECT_TRUE(!second && second.error().Is(kErrHandedOver));
  const auto start = heard.First();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Args, std::vector<std::string>{"--x"});
}

}  // namespace
}  // namespace qv::frame
