/*
 * Hands out shared handles to one cached speech model and swaps it when the selection changes. The
 * cache and the download record are touched only under mutex_, and a missing file or a failed load
 * leaves the old model cached. Shutdown sets a flag that acquisitions check before they look at
 * the cache, then does its waiting outside the lock.
 */
#include "dictation/whisper/holder.h"

#include <thread>

#include <fmt/format.h>

#include "dictation/models/catalogue.h"

namespace qv::dictation::whisper {

Result<ModelHandle> SpeechModelHolder::Acquire(std::string_view root) {
  const models::SpeechModel& model = models::SelectedModel(root);
  // The load runs under the lock, so that concurrent callers wait for one load.
  const std::scoped_lock lock(mutex_);
  if (shutting_down_) return Error("disabled: on-device dictation is shutting down");
  // The disk is checked only after this, so a cached model is served even when its file has gone.
  if (cached_ && cached_id_ == model.Id) return cached_;
  if (!models::ModelInstalled(root, model)) {
    std::string missing = fmt::format(
        "model: The {} speech model is not downloaded yet \u2014 Settings \u2192 Dictation \u2192 Download. "
        "Here, ",
        model.Label);
    if (failed_id_ != model.Id) {
      return Error(missing +
                   "a transcription that finds it missing starts its download: ask again once it is "
                   "in place.");
    }
    return Error(fmt::format("{}its download failed: {}{} A transcription that finds it missing tries again.",
                             missing, failure_, failure_.ends_with('.') ? "" : "."));
  }
  auto loaded = loader_(models::ModelPath(root, model));
  if (!loaded) return Errorf("model: {}", loaded.error().Message());
  cached_id_ = model.Id;
  cached_ = std::move(*loaded);
  return cached_;
}

void SpeechModelHolder::Clear() {
  // Declared before the lock and so destroyed after the unlock: freeing a model holds up no other
  // caller.
  ModelHandle dropped;
  const std::scoped_lock lock(mutex_);
  dropped = std::exchange(cached_, nullptr);
  cached_id_.clear();
}

bool SpeechModelHolder::Shutdown(Duration wait, Duration poll) {
  ModelHandle own;
  {
    const std::scoped_lock lock(mutex_);
    shutting_down_ = true;
    own = std::exchange(cached_, nullptr);
    cached_id_.clear();
  }
  if (!own) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // `own` counts for one. With the cache empty and the flag set, Acquire hands out no new handles
  // to this model.
  while (own.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(poll);
  return own.use_count() <= 1;
}

void SpeechModelHolder::DownloadFailed(std::string_view id, std::string_view reason) {
  const std::scoped_lock lock(mutex_);
  failed_id_ = id;
  failure_ = reason;
}

void SpeechModelHolder::DownloadSucceeded(std::string_view id) {
  const std::scoped_lock lock(mutex_);
  if (failed_id_ != id) return;
  failed_id_.clear();
  failure_.clear();
}

std::string SpeechModelHolder::CachedId() const {
  const std::scoped_lock lock(mutex_);
  return cached_id_;
}

}  // namespace qv::dictation::whisper
