#include "desktop/host/shell.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/path.h"
#include "desktop/dictation/commands.h"
#include "desktop/dictation/service.h"
#include "desktop/dictation/state.h"
#include "desktop/frame/app.h"
#include "desktop/frame/log.h"
#include "desktop/host/commands.h"
#include "desktop/host/release_notice.h"
#include "desktop/host/supervision.h"
#include "desktop/link/queue.h"
#include "desktop/startup/context.h"
#include "desktop/startup/installed.h"
#include "desktop/startup/paths.h"
#include "desktop/startup/start.h"
#include "desktop/supervisor/record.h"
#include "os/env.h"
#include "os/signals.h"
#include "os/stdio.h"

namespace qv::host {

int RunShell(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "--version") {
    return os::Stdout().Write(fmt::format("quorvantelisk-desktop {}\n", startup::kShellVersion)) ? 0 : 1;
  }
  if (!args.empty()) {
    os::Stderr().Write("usage: quorvantelisk-desktop [--version]\n").Ignore();
    return 2;
  }
  frame::SetLogSink(frame::FileLogSink(path::Join(startup::StateRoot(), "logs")));
  const auto executable = os::Executable();
  frame::App app(executable ? path::Dir(*executable) : ".");
  app.Manage(std::make_shared<startup::ContextState>());
  app.Manage(std::make_shared<supervisor::SupervisorState>());
  app.Manage(std::make_shared<dictation::DictationState>());

  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;
  auto signals = os::StopSignals::Watch([&](std::string_view name) {
    frame::Info(frame::kTarget, fmt::format("[Shell] Stopping on {}", name));
    const std::scoped_lock lock(mutex);
    stop = true;
    stopped.notify_all();
  });
  if (!signals) {
    frame::Error(frame::kTarget,
                 fmt::format("[Shell] Cannot watch for stop signals: {}", signals.error().Message()));
    return 1;
  }
  const CancelScope running = Context::Background().WithCancel();
  std::jthread release;
  std::jthread queue;
  std::jthread start([&] {
    startup::StartServices(app, startup::PickRuntimeFolder(app.ResourceDir()),
                           {.RunLocalSttService = dictation::StartLocalSttService,
                            .EnsureSelectedModel = dictation::StartModelPreparation,
                            .StartSupervisor = StartSupervisor});
    queue = std::jthread([&] { link::QueueRefreshTask(running, app); });
    release = std::jthread([&] { CheckReleaseNotice(running, app); });
  });
  {
    std::unique_lock lock(mutex);
    stopped.wait(lock, [&] { return stop; });
  }
  start.join();
  dictation::EndDictationSession(app);
  if (!dictation::ShutdownSpeechModel(app)) {
    frame::Warn(dictation::kLogTarget, "[Dictation] A transcription still holds the speech model at exit");
  }
  ExitPath(app);
  dictation::StopDictationWork(app);
  running.Cancel();
  if (release.joinable()) release.join();
  if (queue.joinable()) queue.join();
  frame::SetLogSink({});
  return 0;
}

}  // namespace qv::host
