/*
 * Starts the desktop program, keeps its event loop turning and takes it down again. Run builds the
 * application, whose setup step opens the main window and the tray and then hands the boot to a
 * thread of its own. Slow work goes to a shared thread group so that the loop stays free. Exit
 * requests seen by the loop are decided by ExitGuards. After the loop the shared context is
 * cancelled first and the threads are joined next, because some of them run until that cancel.
 */
#include "desktop/app/run.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/path.h"
#include "base/thread_group.h"
#include "base/usage.h"
#include "desktop/app/config.h"
#include "desktop/app/window.h"
#include "desktop/frame/body.h"
#include "desktop/frame/log.h"
#include "desktop/host/release_notice.h"
#include "desktop/host/supervision.h"
#include "desktop/link/queue.h"
#include "desktop/startup/context.h"
#include "desktop/startup/installed.h"
#include "desktop/startup/paths.h"
#include "desktop/startup/start.h"
#include "desktop/supervisor/record.h"
#include "desktop/tray/tray.h"
#include "os/stdio.h"

namespace qv::app {
namespace {

constexpr std::string_view kUsage =
    "usage: quorvantelisk-desktop [--version]\n"
    "\n"
    "The Quorvantelisk desktop app: it prepares the state folder, runs the\n"
    "database, the worker and the dashboard, and shows the dashboard in its\n"
    "window. A second start shows the window of the one that runs.\n"
    "\n"
    "  --version   print the version\n";

// The callbacks keep references to the application and the thread group, so both must outlive the
// tray and its tasks. The context is the one that Run cancels at exit.
tray::TrayHost TrayHostOf(frame::App& app, ThreadGroup& threads, Context requests) {
  return {
      // Without a web view this waits for the dashboard, so it leaves the event loop alone.
      .ShowMainWindow = [&app, &threads] { threads.Spawn([&app] { ShowMainWindow(app); }); },
      .Ask =
          [&app](tray::TrayHost::Question question, std::function<void(bool)> answer) {
            app.ShowDialog({.Title = std::move(question.Title),
                            .Message = std::move(question.Message),
                            .Kind = frame::DialogKind::kWarning,
                            .OkLabel = std::move(question.Confirm),
                            .CancelLabel = std::move(question.Cancel)},
                           std::move(answer));
          },
      .RequestExit = [&app](int code) { app.Exit(code); },
      .Requests = std::move(requests),
  };
}

// Runs on a thread of the group. The services are started first, then the release notice is
// checked on a second thread while this one refreshes the queue. The second thread is joined on
// return, so this function ends only when both are done.
void StartUp(const Context& ctx, frame::App& app, const std::string& runtime,
             const DictationParts& dictation) {
  startup::StartServices(app, runtime,
                         {.RunLocalSttService = dictation.RunLocalSttService,
                          .EnsureSelectedModel = dictation.EnsureSelectedModel,
                          .StartSupervisor = host::StartSupervisor});
  // The refresh and the release notice are stopped by the context at exit.
  std::jthread release([&] { host::CheckReleaseNotice(ctx, app); });
  link::QueueRefreshTask(ctx, app, tray::TrayFeedOf(app));
}

}  // namespace

// An error from the window or the tray returns before the boot thread is spawned, so a failed
// setup leaves no start-up running behind it.
Status SetupStep(frame::App& app, ThreadGroup& threads, std::function<void(std::string runtime)> start,
                 const Context& ctx) {
  const auto& windows = app.Config().Windows;
  const auto main = std::ranges::find_if(
      windows, [](const frame::WindowConfig& window) { return window.Label == kMainWindow; });
  if (main == windows.end()) return Errorf("the application configuration has no main window");
  TRY(app.OpenWindow(*main, [&app](std::string_view address) { return AnswerNewWindow(app, address); }));
  TRY(tray::BuildTray(app, startup::StateRoot(), TrayHostOf(app, threads, ctx)));
  const std::string runtime = startup::PickRuntimeFolder(startup::SimplifyPath(app.ResourceDir()));
  threads.Spawn([start = std::move(start), runtime]() mutable { start(runtime); });
  return {};
}

int Run(const std::vector<std::string>& args, DictationParts dictation) {
  // Answered before the state folder, the instance lock or a running instance is touched.
  if (const auto answer = AnswerBareArguments("quorvantelisk-desktop", kUsage, args, {"--version"})) {
    return os::Answer(*answer);
  }
  // An argument that the call above left unanswered is taken for --version, the one it was told
  // of. A version that cannot be written gives exit code 1.
  if (!args.empty()) {
    return os::Stdout().Write(fmt::format("quorvantelisk-desktop {}\n", startup::kShellVersion)) ? 0 : 1;
  }
  const std::string root = startup::StateRoot();
  // Shared by the refresh, the release notice and the tray's requests, and cancelled once the loop
  // has ended.
  const CancelScope running = Context::Background().WithCancel();
  std::unique_ptr<frame::App> owned;
  // Declared after the application's slot, so that its threads are joined before the application goes.
  ThreadGroup threads;
  frame::Builder builder(AppConfiguration());
  builder.FileLog(path::Join(root, "logs"))
      .SingleInstance(path::Join(root, "run"),
                      [&threads](frame::App& app, const frame::SecondStart&) {
                        threads.Spawn([&app] { ShowMainWindow(app); });
                      })
      .Enable({.Shell = true, .Dialog = true, .Notification = true, .Process = true})
      .Manage(std::make_shared<supervisor::SupervisorState>())
      .Manage(std::make_shared<startup::ContextState>());
  if (dictation.Manage) dictation.Manage(builder);
  builder.Permissions(commands::Permissions())
      .Grants(commands::Grants())
      .Commands(commands::MakeDispatcher(dictation.Commands))
      .OnWindowEvent(HandleWindowEvent)
      .Setup([&](frame::App& app) {
        return SetupStep(
            app, threads,
            [&app, &dictation, ctx = Context(running)](std::string runtime) {
              StartUp(ctx, app, runtime, dictation);
            },
            running);
      })
      .Args(args);
  auto built = builder.Build();
  // Another instance has taken over this start, which is a normal end and not a failure.
  if (built.Is(frame::kErrHandedOver)) return 0;
  // The failure goes to the log, to standard error and into a dialog, so that a start without a
  // terminal shows it as well.
  if (!built) {
    frame::Error(frame::kTarget,
                 fmt::format("[Shell] Cannot build the application: {}", built.error().Message()));
    os::Stderr().Write(fmt::format("quorvantelisk-desktop: {}\n", built.error().Message())).Ignore();
    frame::ShowFatalError(AppConfiguration().ProductName,
                          fmt::format("Quorvantelisk cannot start: {}\n\nThe log is {}.",
                                      built.error().Message(), path::Join(root, "logs", "desktop.log")));
    return 1;
  }
  owned = std::move(*built);
  frame::App& app = *owned;
  // Declared after the application and the thread group, so on any way out its destructor waits
  // for the exit thread before either of them is destroyed.
  ExitGuards guards({
      .Sequence =
          [&] {
            // The sequence gets a context apart from the one cancelled below, so that cancel
            // cannot cut its waits short. Without a dictation exit it gets empty callbacks, which
            // it skips.
            ExitSequence(Context::Background(), app, dictation.Exit ? dictation.Exit(app) : DictationExit{});
          },
      .HideWindows = [&] { app.HideAll(); },
      .RequestExit = [&](int code) { app.Exit(code); },
  });
  // The frame takes SIGINT and SIGTERM for ordinary exit requests with code 0.
  const int code = app.Run([&](frame::App&, frame::RunEvent& event) {
    if (event.Type == frame::RunEvent::Kind::kExitRequested) {
      // The guard answers whether to proceed, the frame asks whether to prevent, hence the
      // negation. A first quit with code 3 gives false and the loop turns on; the exit thread's
      // own request with 3 then gives true and ends it.
      event.PreventExit = !guards.OnExitRequested(event.Code, event.Restart);
    } else if (event.Type == frame::RunEvent::Kind::kExit) {
      guards.OnExit();
    }
  });
  // The exit thread calls into the application, so it has to be over before anything is taken
  // down.
  guards.Join();
  // Must come before the joins: the queue refresh runs until this context ends, and joining its
  // thread first would not return.
  running.Cancel();
  // The tray's requests report to the application, so they end before it goes.
  if (const auto tray = app.State<tray::TrayMenuState>()) tray->Tasks.Join();
  threads.Join();
  // The threads are joined by now, so none of them is at work when the program starts again.
  // StartAgain comes back only when it has failed, which is why its status is read as an error
  // without a check.
  if (app.RestartRequested()) {
    // In this same process, which the terminal or the service manager that started it follows, with its
    // output where it was.
    const Status again = app.StartAgain();
    frame::Error(frame::kTarget, fmt::format("[Shell] Cannot restart: {}", again.error().Message()));
    os::Stderr()
        .Write(fmt::format("quorvantelisk-desktop: cannot restart: {}\n", again.error().Message()))
        .Ignore();
    return 1;
  }
  return code;
}

}  // namespace qv::app
