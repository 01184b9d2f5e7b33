/*
 * Runs the shutdown steps in order, once per guard. Whichever of a quit, a restart or the last
 * event first swaps started_ to true runs the sequence; the others find it claimed.
 */
#include "desktop/app/exit.h"

#include "desktop/frame/log.h"
#include "desktop/host/commands.h"

namespace qv::app {

void ExitSequence(const Context& ctx, frame::App& app, const DictationExit& dictation) {
  if (dictation.StopSession) dictation.StopSession();
  if (dictation.ShutdownSpeechModel && !dictation.ShutdownSpeechModel()) {
    frame::Warn(frame::Target("dictation"),
                "[Dictation] A transcription still holds the speech model at exit");
  }
  host::ExitPath(app, ctx);
  if (dictation.StopBackground) dictation.StopBackground();
}

ExitGuards::~ExitGuards() { Join(); }

void ExitGuards::Join() {
  if (thread_.joinable()) thread_.join();
}

bool ExitGuards::OnExitRequested(std::optional<int> code, bool restart) {
  if (restart || finished_.load()) {
    if (!started_.exchange(true)) actions_.Sequence();
    return true;
  }
  if (started_.exchange(true)) return false;
  if (actions_.HideWindows) actions_.HideWindows();
  // finished_ is stored before the exit is requested again; in the other order that request could
  // still be refused, since started_ is already true.
  thread_ = std::jthread([this, code = code.value_or(0)] {
    actions_.Sequence();
    finished_.store(true);
    actions_.RequestExit(code);
  });
  return false;
}

void ExitGuards::OnExit() {
  if (!started_.exchange(true)) actions_.Sequence();
}

}  // namespace qv::app
