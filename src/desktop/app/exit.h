#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "base/context.h"
#include "desktop/frame/app.h"

// How the shell ends: a dictation in progress first, then the speech model, then the services.
namespace qv::app {

// What the exit takes from dictation; either may be empty while dictation is not part of the shell.
struct DictationExit {
  // Makes a start that is still preparing give up, and stops and joins a running session.
  std::function<void()> StopSession;
  // Lets the speech model go, waiting up to 5 s for transcriptions that hold it; false when one still does.
  std::function<bool()> ShutdownSpeechModel;
  // Once the services are down: ends downloads and the local speech-to-text service.
  std::function<void()> StopBackground;
};

// Stops dictation, releases the speech model and asks the supervisor to stop its services, waiting up to
// 120 s for that on the context's clock. Returns at once after a start that never reached the supervisor.
void ExitSequence(const Context& ctx, frame::App& app, const DictationExit& dictation);

// Decides when the exit sequence runs. The first ordinary exit request is held back: the windows are hidden
// and a thread of its own runs the sequence and then asks to exit again, which then passes. Later requests
// meanwhile are refused and change nothing.
class ExitGuards {
 public:
  struct Actions {
    std::function<void()> Sequence;
    std::function<void()> HideWindows;
    std::function<void(int code)> RequestExit;
  };

  explicit ExitGuards(Actions actions) : actions_(std::move(actions)) {}
  ExitGuards(const ExitGuards&) = delete;
  ExitGuards& operator=(const ExitGuards&) = delete;
  // Waits for the exit thread.
  ~ExitGuards();

  // An exit request of the frame; true lets it proceed. A restart runs the sequence here if it has not run.
  bool OnExitRequested(std::optional<int> code, bool restart);
  // The frame's last event: runs the sequence here unless it has started.
  void OnExit();

  bool Finished() const { return finished_.load(); }
  // Waits until the exit thread has finished its work.
  void Join();

 private:
  Actions actions_;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

}  // namespace qv::app
