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

namespace qv::frame {
namespace {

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
  auto window = app.CreateWindow({.Label = "main", .Page = "index.html"}, {});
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

}  // namespace
}  // namespace qv::frame
