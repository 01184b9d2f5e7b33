#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/frame/app.h"
#include "desktop/startup/context.h"

// The start-up task: from a freshly shown window to services under supervision.
namespace qv::startup {

// What start-up hands on once the context exists. Each may be empty until the part that binds it exists.
struct StartupHooks {
  // The on-device speech-to-text service on the context's local port, and the selected model's preparation.
  std::function<void(frame::App&, std::shared_ptr<ShellContext>, std::optional<std::string> language)>
      RunLocalSttService;
  std::function<void(frame::App&)> EnsureSelectedModel;
  // Starts the supervisor and queues its first boot.
  std::function<void(frame::App&, std::shared_ptr<ShellContext>)> StartSupervisor;
};

// The runtime folder beside the application's files: "runtime", else "resources/runtime", each only when
// it holds "bin"; "runtime" when neither does.
std::string PickRuntimeFolder(const std::string& resource_dir);

// A setting from the process environment when it is not blank, else from the context's shared .env.
std::optional<std::string> SettingValue(const ShellContext* context, std::string_view key);

// Runs the start-up sequence, stores the context in the app's ContextState and hands it on. A start-up
// that throws leaves a "crashed" status that names the failure and the shell's log.
void StartServices(frame::App& app, const std::string& runtime, const StartupHooks& hooks);

}  // namespace qv::startup
