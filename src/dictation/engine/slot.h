#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "dictation/engine/admission.h"
#include "dictation/log.h"
#include "dictation/models/catalogue.h"
#include "dictation/whisper/holder.h"

namespace qv::dictation::engine {

// Fetches one catalogue model into the models folder of a root, telling (downloaded, total) as it goes.
using DownloadFn = std::function<Result<std::string>(
    const Context& ctx, std::string_view root, const models::SpeechModel& model, std::string_view base_url,
    const std::function<void(uint64_t, uint64_t)>& progress)>;

// The engine's one model, its last use, and its background download. Transcriptions share the loaded
// model; the last use lets an idle model go.
class EngineModelSlot {
 public:
  struct Options {
    std::string StateDir;
    std::optional<std::string> Language;
    std::optional<std::string> ModelBaseUrl;
    whisper::SpeechModelHolder::Loader Loader = whisper::LoadSpeechModel;
    DownloadFn Download;
    LogSink Log;
    // Absent: what this machine can hold of the selected model (TranscriptionLimit).
    Admission::Limit TranscriptionLimit;
  };

  EngineModelSlot(const Context& ctx, Options options);
  // Waits for a download in progress, once the context it was given has ended.
  ~EngineModelSlot();

  // The engine's transcriber: the selected model, and the saved language before the request's before the
  // setting. A refusal for want of a model starts its download. Past the transcriptions that the machine
  // can hold and a short queue, a request is refused with a text that begins "busy:".
  Result<std::string> Transcribe(std::span<const float> samples, const std::optional<std::string>& language);

  // Starts fetching the selected model unless it is installed or a download runs already.
  void StartModelDownload();

  // Lets a model go that has not been used for `idle`; says whether it did.
  bool UnloadIfIdle(Duration idle);

  // For good: see SpeechModelHolder::Shutdown.
  bool Shutdown(Duration wait = 5s) { return holder_.Shutdown(wait); }

  std::string CachedId() const { return holder_.CachedId(); }

 private:
  void Log(logging::Level level, std::string_view message) const;
  void Download(const models::SpeechModel& model);

  Context ctx_;
  Options options_;
  whisper::SpeechModelHolder holder_;
  Admission admission_;
  mutable std::mutex last_use_mutex_;
  std::optional<Instant> last_use_;
  std::atomic<bool> downloading_ = false;
  ThreadGroup downloads_;
};

// The base address of the model files: the setting, trimmed and without trailing "/", or the default.
std::string ModelBaseUrl(const std::optional<std::string>& setting);

}  // namespace qv::dictation::engine
