#include "desktop/startup/start.h"

#include <exception>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "desktop/frame/log.h"
#include "desktop/startup/setup.h"
#include "desktop/supervisor/record.h"
#include "os/env.h"
#include "os/fs.h"

namespace qv::startup {
namespace {

void PublishCrash(frame::App& app, std::string_view failure) {
  frame::Error(frame::kTarget, fmt::format("[Shell] Startup failed: {}", failure));
  const std::string log = path::Join(StateRoot(), "logs", "desktop.log");
  supervisor::ShellStatus status{
      .State = supervisor::ServiceState::kCrashed,
      .Message =
          fmt::format("Quorvantelisk could not start ({}). Retry restarts the app; the details are in {}.",
                      failure, log)};
  if (const auto state = app.State<supervisor::SupervisorState>()) supervisor::SetShellStatus(*state, status);
  app.Emit(supervisor::kStatusEvent, supervisor::ShellStatusToJson(status)).Ignore();
}

}  // namespace

std::string PickRuntimeFolder(const std::string& resource_dir_in) {
  const std::string resource_dir = SimplifyPath(resource_dir_in);
  const std::string direct = path::Join(resource_dir, "runtime");
  if (os::IsDir(path::Join(direct, "bin"))) return direct;
  const std::string nested = path::Join(resource_dir, "resources", "runtime");
  if (os::IsDir(path::Join(nested, "bin"))) return nested;
  return direct;
}

std::optional<std::string> SettingValue(const ShellContext* context, std::string_view key) {
  if (auto own = os::LookupEnv(key); own && !IsBlank(*own)) return own;
  if (context == nullptr) return std::nullopt;
  const EnvValues values = ReadEnvValues(context->Paths.EnvFile);
  if (const auto value = Lookup(values, key); value && !IsBlank(*value)) return std::string(*value);
  return std::nullopt;
}

void StartServices(frame::App& app, const std::string& runtime, const StartupHooks& hooks) {
  std::shared_ptr<ShellContext> context;
  try {
    context = SetupShell(Context::Background(), app, runtime);
  } catch (const std::exception& error) {
    PublishCrash(app, fmt::format("the start-up job panicked: {}", error.what()));
    return;
  } catch (...) {
    PublishCrash(app, "the start-up job panicked");
    return;
  }
  if (const auto state = app.State<ContextState>()) {
    state->Store(context);
    context = state->Get();
  }
  if (context->LocalSttPort) {
    if (hooks.RunLocalSttService)
      hooks.RunLocalSttService(app, context, SettingValue(context.get(), "DICTATION_LANGUAGE"));
    const std::string on_device = ToLower(SettingValue(context.get(), "DICTATION_ON_DEVICE").value_or(""));
    if (on_device != "0" && on_device != "off" && on_device != "false" && hooks.EnsureSelectedModel) {
      hooks.EnsureSelectedModel(app);
    }
  }
  if (hooks.StartSupervisor) hooks.StartSupervisor(app, context);
}

}  // namespace qv::startup
