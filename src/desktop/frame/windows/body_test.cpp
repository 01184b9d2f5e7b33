#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/frame/app.h"
#include "desktop/frame/windows.h"
#include "os/fs.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

// The system's headers need <windows.h> first.
#include <windows.h>

namespace qv::frame {
namespace {

// The frame's window of this process: a top-level one where there is a desktop, else a message-only one.
// Tests run side by side on one desktop, so another test program's frame window may be there too.
HWND OwnFrameWindow() {
  for (HWND parent : {HWND{nullptr}, HWND_MESSAGE}) {
    for (HWND window = FindWindowExW(parent, nullptr, L"QuorvanteliskFrame", nullptr); window != nullptr;
         window = FindWindowExW(parent, window, L"QuorvanteliskFrame", nullptr)) {
      DWORD process = 0;
      GetWindowThreadProcessId(window, &process);
      if (process == GetCurrentProcessId()) return window;
    }
  }
  return nullptr;
}

TEST(FrameWindowsTest, TheLoopRunsPostedWorkAndEndsWithTheRequestedCode) {
  auto built = Builder({.ProductName = "Quorvantelisk"}).WithBody(MakeWindowsBody()).ResourceDir(".").Build();
  ASSERT_TRUE(built) << built.error().Message();
  App& app = **built;
  std::atomic<bool> ready{false};
  std::promise<int> code;
  std::thread::id loop_thread;
  std::thread loop([&] {
    loop_thread = std::this_thread::get_id();
    code.set_value(app.Run([&](App&, RunEvent& event) {
      if (event.Type == RunEvent::Kind::kReady) ready = true;
    }));
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::promise<std::thread::id> ran_on;
  app.Post([&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(ran_on.get_future().get(), loop_thread);
  // Balloons need the program's notification-area icon; without one the notification fails.
  const Status shown = app.Platform().Notify({.Title = "Quorvantelisk", .Body = "Done."});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().Message(), "there is no notification-area icon to show the notification");
  auto window = app.OpenWindow({.Label = "main", .Page = "index.html"}, {});
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)->Address(), "quorvantelisk://localhost/index.html");

  // Without a web view, the page that the window is pointed at goes to the system's handler, here a
  // script that notes it ran, in place of the browser; the window itself fetches nothing.
  const qv::test::TempDir dir;
  const std::string mark = dir.Path("opened.txt");
  const std::string script = dir.Path("open.cmd");
  ASSERT_TRUE(os::WriteFile(script, fmt::format("@echo opened> \"{}\"\r\n", mark)));
  ASSERT_OK((*window)->Navigate(script));
  EXPECT_EQ((*window)->Address(), script);
  EXPECT_TRUE(qv::test::Eventually([&] { return os::IsRegularFile(mark); }, std::chrono::seconds(30)));
  app.Exit(4);
  loop.join();
  EXPECT_EQ(code.get_future().get(), 4);
}

// Windows may end the process once the end of the session has been answered, so the answer comes only after
// the exit that it asked for has run.
TEST(FrameWindowsTest, TheEndOfTheSessionIsAnsweredOnceTheExitHasRun) {
  auto built = Builder({.ProductName = "Quorvantelisk"}).WithBody(MakeWindowsBody()).ResourceDir(".").Build();
  ASSERT_TRUE(built) << built.error().Message();
  App& app = **built;
  std::atomic<bool> ready{false};
  std::atomic<bool> exited{false};
  std::atomic<int> requests{0};
  std::thread exit;
  std::promise<int> code;
  std::thread loop([&] {
    code.set_value(app.Run([&](App&, RunEvent& event) {
      if (event.Type == RunEvent::Kind::kReady) ready = true;
      if (event.Type != RunEvent::Kind::kExitRequested || exited) return;
      // The first request is held back while a slow exit runs on a thread of its own, as the shell's does.
      event.PreventExit = true;
      if (requests++ > 0) return;
      exit = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        exited = true;
        app.Exit(0);
      });
    }));
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  HWND window = OwnFrameWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(SendMessageW(window, WM_QUERYENDSESSION, 0, 0));
  SendMessageW(window, WM_ENDSESSION, TRUE, 0);
  EXPECT_TRUE(exited.load());
  EXPECT_EQ(requests.load(), 1);
  loop.join();
  exit.join();
  EXPECT_EQ(code.get_future().get(), 0);
}

}  // namespace
}  // namespace qv::frame
