/*
 * Runs a headless app that holds a single-instance lock, asks for a restart as soon as the loop is
 * ready, and records the exit events that the run delivers. The lock is tried from the same
 * process before and after the run, and both tries must fail.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/path.h"
#include "desktop/frame/app.h"
#include "desktop/frame/headless.h"
#include "desktop/frame/instance.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::frame {
namespace {

TEST(FrameRestartTest, ARestartPassesTheRunEventsAndEndsTheRunWithTheLockHeld) {
  const qv::test::TempDir root;
  const std::string run = path::Join(root.Path(), "run");
  const qv::test::ScopedEnv lock_folder("LOCALAPPDATA", root.Path());  // Where Windows keeps the lock.
  auto built = Builder({.Identifier = "quorvantelisk-restart-test"})
                   .SingleInstance(run, {})
                   .WithBody(std::make_unique<Headless>())
                   .ResourceDir(root.Path())
                   .Build();
  ASSERT_TRUE(built) << built.error().Message();
  App& app = **built;
  const InstancePlace place = PlaceInstance(run, "quorvantelisk-restart-test");
  // The built app already holds the lock, so this start is handed over to it and gets an error in
  // place of a lock.
  const auto second = InstanceLock::Acquire(place.Folder, place.Name, {}, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrHandedOver)) << second.error().Message();
  std::vector<std::string> seen;
  const int code = app.Run([&](App& running, RunEvent& event) {
    if (event.Type == RunEvent::Kind::kReady) running.RequestRestart();
    if (event.Type == RunEvent::Kind::kExitRequested) {
      seen.push_back(event.Restart ? "restart request" : "exit request");
      event.PreventExit = true;  // A restart goes on regardless.
    }
    if (event.Type == RunEvent::Kind::kExit) seen.push_back(event.Restart ? "exit for restart" : "exit");
  });
  // The wish to restart is not told by the exit code, which is 0 here; the caller reads it from
  // RestartRequested.
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(app.RestartRequested());
  // One of each, in this order: setting PreventExit neither stops the restart nor makes the
  // request come twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"restart request", "exit for restart"}));
  // The lock is given up only by the start again, which the caller makes once it has ended what it runs.
  EXPECT_FALSE(InstanceLock::Acquire(place.Folder, place.Name, {}, {}));
}

}  // namespace
}  // namespace qv::frame
