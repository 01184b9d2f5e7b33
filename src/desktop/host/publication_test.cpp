#include "desktop/host/publication.h"

#include <string>

#include "base/path.h"
#include "base/utf8.h"
#include "desktop/frame/config.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::host {
namespace {

using qv::test::Must;

TEST(HostPublicationTest, TheTrayFollowsTheNotesWhileTheServicesRun) {
  frame::App app(".");
  startup::ShellContext shell;
  using supervisor::ServiceState;
  PublishStatus(app, shell, {.State = ServiceState::kStarting, .Degraded = {"A"}});
  EXPECT_FALSE(app.TrayTooltip().has_value());
  PublishStatus(app, shell, {.State = ServiceState::kRunning, .Degraded = {"A"}});
  PublishStatus(app, shell, {.State = ServiceState::kRunning, .Degraded = {"A"}});
  PublishStatus(app, shell, {.State = ServiceState::kRunning, .Degraded = {"A", "B"}});
  EXPECT_EQ(app.TrayTooltip(), "Quorvantelisk \u2014 A \u00b7 B");
  ASSERT_EQ(app.Notifications().size(), 2U);
  EXPECT_EQ(app.Notifications()[1].Body, "B");
  PublishStatus(app, shell, {.State = ServiceState::kAttached});
  EXPECT_EQ(app.TrayTooltip(), "Quorvantelisk");
  EXPECT_EQ(app.Notifications().size(), 2U);
  EXPECT_EQ(app.Events().size(), 5U);
  EXPECT_EQ(utf8::Count(TooltipText({std::string(200, 'x')})), 120U);
}

// A restart of the services takes the window back to the start page, which follows it, says so in the tray
// and in a notification; once the services run again the tray shows their notes again.
TEST(HostPublicationTest, ARestartIsShownInTheWindowAndTheTrayUntilTheServicesRunAgain) {
  frame::App app(".");
  startup::ShellContext shell;
  using supervisor::ServiceState;
  PublishStatus(app, shell, {.State = ServiceState::kRunning, .Degraded = {"A"}});
  ASSERT_EQ(app.Notifications().size(), 1U);
  const supervisor::ShellStatus restarting{.State = ServiceState::kStarting,
                                           .Phase = "restarting",
                                           .Message = "the worker exited (code 137)",
                                           .Degraded = {"A"}};
  PublishStatus(app, shell, restarting);
  EXPECT_EQ(app.Navigations(), std::vector<std::string>{frame::BundleAddress("index.html")});
  EXPECT_EQ(app.TrayTooltip(),
            "Quorvantelisk \u2014 Restarting after a failure: the worker exited (code 137)");
  ASSERT_EQ(app.Notifications().size(), 2U);
  EXPECT_EQ(app.Notifications()[1].Body,
            "Restarting the services after a failure: the worker exited (code 137). Tasks do not run until "
            "they answer again.");
  // The boot's own steps that follow change neither: its first comes under the same phase, without the
  // reason.
  PublishStatus(app, shell, {.State = ServiceState::kStarting, .Phase = "restarting", .Degraded = {"A"}});
  EXPECT_EQ(app.TrayTooltip(),
            "Quorvantelisk \u2014 Restarting after a failure: the worker exited (code 137)");
  PublishStatus(app, shell, {.State = ServiceState::kStarting, .Phase = "worker", .Degraded = {"A"}});
  EXPECT_EQ(app.Navigations().size(), 1U);
  EXPECT_EQ(app.Notifications().size(), 2U);
  PublishStatus(app, shell, {.State = ServiceState::kRunning, .Degraded = {"A"}});
  EXPECT_EQ(app.TrayTooltip(), "Quorvantelisk \u2014 A");
  EXPECT_EQ(app.Notifications().size(), 2U);
}

// A restart that ends in a crash leaves no tooltip that says it is still under way.
TEST(HostPublicationTest, ARestartThatEndsInACrashIsNoLongerShownAsUnderWay) {
  frame::App app(".");
  startup::ShellContext shell;
  using supervisor::ServiceState;
  // A crash of the first boot leaves the tooltip as it was.
  PublishStatus(app, shell, {.State = ServiceState::kCrashed, .Message = "the dashboard did not answer"});
  EXPECT_EQ(app.TrayTooltip(), std::nullopt);
  PublishStatus(app, shell, {.State = ServiceState::kRunning});
  PublishStatus(app, shell,
                {.State = ServiceState::kStarting, .Phase = "restarting", .Message = "the database stopped"});
  PublishStatus(app, shell,
                {.State = ServiceState::kCrashed, .Phase = "db", .Message = "the database stopped"});
  EXPECT_EQ(app.TrayTooltip(), "Quorvantelisk \u2014 Stopped after a failure: the database stopped");
  // Retry's start runs the services again.
  PublishStatus(app, shell, {.State = ServiceState::kRunning});
  EXPECT_EQ(app.TrayTooltip(), "Quorvantelisk");
}

TEST(HostPublicationTest, CollectsTheLastLinesOfTheLogs) {
  const qv::test::TempDir dir;
  startup::ShellContext shell;
  shell.Paths.LogsDir = dir.Path();
  std::string worker;
  for (int i = 0; i < 30; ++i) worker += fmt::format("worker {}\n\n", i);
  worker += std::string(1000, 'w') + "\n";
  Must(os::WriteFile(path::Join(dir.Path(), "worker.log"), std::string(200'000, 'x') + "\n" + worker));
  std::string web;
  for (int i = 0; i < 39; ++i) web += fmt::format("web {}\r\n", i);
  web += "db at postgresql://u:secret@127.0.0.1:5433/q\n";
  Must(os::WriteFile(path::Join(dir.Path(), "web.log"), web));
  const auto tail = CollectLogTail(shell);
  ASSERT_EQ(tail.size(), 50U);
  EXPECT_EQ(tail[0], "[worker.log] worker 21");
  EXPECT_EQ(utf8::Count(tail[9]), 400U + utf8::Count("[worker.log] "));
  EXPECT_EQ(tail[10], "[web.log] web 0");
  EXPECT_EQ(tail[49], "[web.log] db at postgresql://u:[redacted]@127.0.0.1:5433/q");

  // After a failure of the dashboard its lines come first, and the worker's fill the rest.
  const auto failed = CollectLogTail(shell, supervisor::ChildKind::kWeb);
  ASSERT_EQ(failed.size(), 50U);
  EXPECT_EQ(failed[0], "[web.log] web 0");
  EXPECT_EQ(failed[39], "[web.log] db at postgresql://u:[redacted]@127.0.0.1:5433/q");
  EXPECT_EQ(failed[40], "[worker.log] worker 21");
  // A failed service whose log holds more than the whole tail keeps its last lines alone.
  std::string long_web;
  for (int i = 0; i < 80; ++i) long_web += fmt::format("web {}\n", i);
  Must(os::WriteFile(path::Join(dir.Path(), "web.log"), long_web));
  const auto only = CollectLogTail(shell, supervisor::ChildKind::kWeb);
  ASSERT_EQ(only.size(), 50U);
  EXPECT_EQ(only.front(), "[web.log] web 30");
  EXPECT_EQ(only.back(), "[web.log] web 79");
}

// A failure's tail holds what this start wrote, not the lines of earlier runs before it; a log begun anew
// since is read from its start.
TEST(HostPublicationTest, TheTailLeavesOutWhatTheLogsHeldBeforeThisStart) {
  const qv::test::TempDir dir;
  startup::ShellContext shell;
  shell.Paths.LogsDir = dir.Path();
  const std::string worker = path::Join(dir.Path(), "worker.log");
  const std::string web = path::Join(dir.Path(), "web.log");
  Must(os::WriteFile(worker, "worker of an earlier run\n"));
  Must(os::WriteFile(web, "web of an earlier run\nits last line\n"));
  const LogSizes start = MarkLogTailStart(shell);
  EXPECT_THAT(CollectLogTail(shell, std::nullopt, start), testing::IsEmpty());

  Must(os::AppendFile(worker, "worker of this start\n"));
  Must(os::WriteFile(web, "begun anew\n"));
  Must(os::WriteFile(path::Join(dir.Path(), "other.log"), "not a service's\n"));
  EXPECT_THAT(CollectLogTail(shell, std::nullopt, start),
              testing::ElementsAre("[worker.log] worker of this start", "[web.log] begun anew"));
  // Without a start, the whole tail as before.
  EXPECT_EQ(CollectLogTail(shell).front(), "[worker.log] worker of an earlier run");
}

}  // namespace
}  // namespace qv::host
