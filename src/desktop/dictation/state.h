#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/thread_group.h"
#include "desktop/dictation/capture.h"
#include "desktop/frame/app.h"
#include "dictation/models/download.h"
#include "dictation/server/server.h"
#include "dictation/whisper/holder.h"

// The shell's dictation: the state that its commands, sessions, model download, local speech-to-text
// service and exit path share.
namespace qv::dictation {

inline constexpr std::string_view kLogTarget = "quorvantelisk_desktop_lib::dictation";

// The thread of one dictation session. Its end can be asked for without waiting.
class SessionThread {
 public:
  explicit SessionThread(std::function<void()> body);
  ~SessionThread();
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;

  bool Finished() const { return finished_->load(); }
  void Join();

 private:
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

struct DictationSession {
  std::shared_ptr<std::atomic<bool>> StopFlag;
  std::shared_ptr<SessionThread> Thread;
};

// How long a session may run. Tests shorten them.
struct SessionLimits {
  Duration MaxDuration = 300s;
  Duration Idle = 15s;
  Duration PartialEvery = 1s;
  Duration AudioWait = 100ms;
};

struct DictationOptions {
  whisper::SpeechModelHolder::Loader ModelLoader = whisper::LoadSpeechModel;
  // The default microphone; the system's unless a test plays a file.
  std::shared_ptr<AudioHost> Audio = SystemAudio();
  SessionLimits Limits;
  dictation::models::DownloadLimits Download;
  // Between two progress events of one download, and between looks at another download of this process.
  Duration ProgressEvery = 250ms;
  Duration DownloadPoll = 500ms;
  // Runs after the saved dictation language changed, so that the tray shows it.
  std::function<void()> LanguageChanged;
};

class DictationState {
 public:
  // whisper.cpp's own warnings and errors join the shell's log from now on.
  explicit DictationState(DictationOptions options = {});
  // Ends the background work: downloads are dropped, the local service stops.
  ~DictationState();

  const DictationOptions& Options() const { return options_; }

  // The loaded model, shared by sessions and the local speech-to-text service.
  whisper::SpeechModelHolder Models;
  // The most recent session; `Claimed` while a start opens the microphone, so that a second start cannot
  // open it too and the exit path waits for the session it records.
  struct Slot {
    std::optional<DictationSession> Session;
    bool Claimed = false;
  };
  Guarded<Slot> Session;
  // Advanced by each stop and by the exit path; a start that sees it change gives up.
  std::atomic<uint64_t> Generation = 0;
  // True while this shell downloads a model.
  std::atomic<bool> Downloading = false;
  // Set while a preparation that a refused transcription started is pending: those refused meanwhile start
  // no other, so that a dashboard that keeps asking does not line up one failing download after another.
  std::atomic<bool> Preparing = false;

  // The context of background work: it ends with the shell.
  const Context& Background() const { return background_; }
  // Runs `work` on a thread that the state owns and joins; false, and nothing runs, once StopBackground has
  // begun, since nobody would wait for it then.
  bool Spawn(std::move_only_function<void()> work);
  // Stops background work and waits for it.
  void StopBackground();

  // The local speech-to-text server, once this shell serves it.
  Guarded<std::unique_ptr<server::SttServer>> Server;

 private:
  DictationOptions options_;
  CancelScope background_;
  // Held to spawn and to end the background, so that no thread starts after the stop has waited.
  std::mutex spawning_;
  ThreadGroup tasks_;
};

// One setting for the shell: the process environment when not blank, else the shared .env once start-up
// has named it; returned as stored.
std::optional<std::string> SettingValue(const frame::App& app, std::string_view key);

// Whether a session's thread is running, up to and including its "dictation://ended".
bool DictationActive(DictationState& state);

// The state, or an error text when the frame did not register it.
Result<std::shared_ptr<DictationState>> StateOf(const frame::App& app);

// A record of the speech library in the shell's log; the shell keeps no debug records.
void ToShellLog(logging::Level level, std::string_view target, std::string_view message);

// Sends a window event; a failure to send is ignored.
void EmitEvent(frame::App& app, std::string_view event, std::string_view payload);

}  // namespace qv::dictation
