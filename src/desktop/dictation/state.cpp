/*
 * Controls how long dictation's threads live and gives commands their way to the shared state.
 * Spawn and StopBackground take the same lock, so a task is either joined or refused. Session
 * threads stand apart from that group and are detached unless joined.
 */
#include "desktop/dictation/state.h"

#include "desktop/frame/log.h"
#include "desktop/startup/context.h"
#include "desktop/startup/start.h"

namespace qv::dictation {

// The thread holds its own reference to the flag, so it can set it after this object is gone.
SessionThread::SessionThread(std::function<void()> body)
    : thread_([finished = finished_, body = std::move(body)] {
        body();
        finished->store(true);
      }) {}

SessionThread::~SessionThread() {
  // A replaced session runs on by itself; only the exit path waits for one.
  if (thread_.joinable()) thread_.detach();
}

void SessionThread::Join() {
  // A thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

DictationState::DictationState(DictationOptions options)
    : Models(options.ModelLoader),
      options_(std::move(options)),
      background_(Context::Background().WithCancel()) {
  whisper::RouteLibraryLog(ToShellLog);
}

DictationState::~DictationState() { StopBackground(); }

bool DictationState::Spawn(std::move_only_function<void()> work) {
  const std::scoped_lock lock(spawning_);
  if (background_.Done()) return false;
  tasks_.Spawn(std::move(work));
  return true;
}

void DictationState::StopBackground() {
  {
    // Released before the join, so a task that calls Spawn meanwhile gets false instead of a
    // deadlock.
    const std::scoped_lock lock(spawning_);
    background_.Cancel();
  }
  // Moved out so that Stop runs without the guard held; a second call finds null.
  std::unique_ptr<server::SttServer> server = std::move(*Server.Lock());
  if (server) server->Stop();
  tasks_.Join();
}

std::optional<std::string> SettingValue(const frame::App& app, std::string_view key) {
  const auto contexts = app.State<startup::ContextState>();
  const std::shared_ptr<startup::ShellContext> context = contexts ? contexts->Get() : nullptr;
  return startup::SettingValue(context.get(), key);
}

bool DictationActive(DictationState& state) {
  const auto slot = state.Session.Lock();
  // A session asked to stop still counts until its thread finishes.
  return slot->Session && !slot->Session->Thread->Finished();
}

Result<std::shared_ptr<DictationState>> StateOf(const frame::App& app) {
  auto state = app.State<DictationState>();
  if (!state) return Error("disabled: dictation is not available");
  return state;
}

void ToShellLog(logging::Level level, std::string_view target, std::string_view message) {
  if (level == logging::Level::kError) return frame::Error(target, message);
  if (level == logging::Level::kWarn) return frame::Warn(target, message);
  if (level == logging::Level::kInfo) frame::Info(target, message);
}

void EmitEvent(frame::App& app, std::string_view event, std::string_view payload) {
  app.Emit(event, payload).Ignore();
}

}  // namespace qv::dictation
