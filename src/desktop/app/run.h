#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/thread_group.h"
#include "desktop/app/exit.h"
#include "desktop/commands/commands.h"
#include "desktop/frame/app.h"
#include "desktop/startup/context.h"

// The desktop shell as a program: the frame built from the configuration, its setup step and its exit.
namespace qv::app {

// What dictation adds to the shell once it is part of it; each part may be empty until then.
struct DictationParts {
  // Registers the dictation's managed state.
  std::function<void(frame::Builder& builder)> Manage;
  commands::DictationCommands Commands;
  // The local speech-to-text service and the selected model's preparation, started by start-up.
  std::function<void(frame::App&, std::shared_ptr<startup::ShellContext>, std::optional<std::string>)>
      RunLocalSttService;
  std::function<void(frame::App&)> EnsureSelectedModel;
  // Each takes the application, so that it can find the dictation's state.
  std::function<DictationExit(frame::App&)> Exit;
};

// The setup step: the main window from its configuration entry, the tray, and then `start` on a thread of
// `threads` with the runtime folder beside the executable. Fails when the configuration has no window
// "main" or the frame cannot make the window or the tray; nothing is started then. The tray's dashboard
// requests run within `ctx`.
Status SetupStep(frame::App& app, ThreadGroup& threads, std::function<void(std::string runtime)> start,
                 const Context& ctx = Context::Background());

// Runs the shell until it exits and gives the exit code. "--version" prints the version, "--help" and "-h"
// the usage, and any other argument is refused with the usage and exit code 2, each before anything else is
// done. A second start hands over to the running one and ends with 0; SIGINT and SIGTERM are ordinary exit
// requests.
int Run(const std::vector<std::string>& args, DictationParts dictation = {});

}  // namespace qv::app
