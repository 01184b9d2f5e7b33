#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "dictation/whisper/model.h"

namespace qv::dictation::whisper {

// Keeps at most one loaded model for a program: the selected one of the catalogue, loaded on first use.
// Acquisitions wait for a load in progress, and then share its model.
class SpeechModelHolder {
 public:
  using Loader = std::function<Result<ModelHandle>(std::string_view path)>;

  explicit SpeechModelHolder(Loader loader = LoadSpeechModel) : loader_(std::move(loader)) {}

  // The model selected in the models folder of `root`, loaded when it is not the cached one. Fails with
  // a text that begins "model:" when it is missing or cannot load, and "disabled:" after Shutdown.
  Result<ModelHandle> Acquire(std::string_view root);

  // Lets the cached model go; it leaves memory with its last handle.
  void Clear();

  // For good: acquisitions fail from now on. Waits up to `wait` for the other handles to the cached model
  // to go, and says whether they did; a transcription in progress is not interrupted.
  bool Shutdown(Duration wait = 5s, Duration poll = 20ms);

  // The id of the cached model, or empty.
  std::string CachedId() const;

  // How the last download of a model ended: its failure is told to whoever then finds the model missing,
  // until a download of it succeeds.
  void DownloadFailed(std::string_view id, std::string_view reason);
  void DownloadSucceeded(std::string_view id);

 private:
  Loader loader_;
  mutable std::mutex mutex_;
  std::string cached_id_;
  ModelHandle cached_;
  bool shutting_down_ = false;
  // The model and the reason of the last failed download.
  std::string failed_id_;
  std::string failure_;
};

}  // namespace qv::dictation::whisper
