/*
 * Computes how many transcriptions may run at once and makes callers of Enter run, wait or fail by
 * that number. A successful Enter hands out a Ticket whose destruction calls Leave, which frees
 * the place and wakes one waiter. Both counters are guarded by mutex_, and the limit function is
 * called with it held.
 */
#include "dictation/engine/admission.h"

#include <algorithm>

#include "dictation/whisper/model.h"

namespace qv::dictation::engine {

size_t TranscriptionLimit(unsigned logical_processors, std::optional<uint64_t> available_memory,
                          uint64_t model_bytes, size_t running) {
  const unsigned threads = whisper::DecodingThreads(logical_processors);
  // The division rounds up: 10 processors at 4 threads each would give 3.
  const size_t by_cores = std::max<size_t>(1, (logical_processors + threads - 1) / threads);
  if (!available_memory) return by_cores;
  constexpr uint64_t kLeastPerTranscription = 64 << 20;
  // The lower bound of 64 MiB also keeps the divisor from being zero.
  const uint64_t each = std::max(model_bytes, kLeastPerTranscription);
  // What the running ones hold is no longer available, but is theirs to count.
  const uint64_t ours = (*available_memory + running * each) / 4 * 3;
  // With 4 GiB available and 1 GiB each, the limit is 3. With two running and 2 GiB available it
  // is still 3, as their share is added back.
  return std::clamp<size_t>(ours / each, 1, by_cores);
}

Admission::Ticket::~Ticket() {
  if (admission_ != nullptr) admission_->Leave();
}

Result<Admission::Ticket> Admission::Enter() {
  std::unique_lock lock(mutex_);
  size_t limit = limit_(running_);
  if (running_ >= limit) {
    // At a limit of 3, three run and six wait; the next caller is refused.
    if (waiting_ >= limit * kQueuePerPlace) {
      return Error("busy: every transcription place is taken — try again shortly");
    }
    ++waiting_;
    // The limit is asked for again at each wake-up, since it may have changed during the wait.
    freed_.wait(lock, [&] { return running_ < (limit = limit_(running_)); });
    --waiting_;
  }
  ++running_;
  // The temporary Ticket dies while the lock is still held. Moving from it nulls its pointer, so
  // it does not call Leave, which would lock the same mutex again.
  return Ticket(this);
}

void Admission::Leave() {
  {
    const std::scoped_lock lock(mutex_);
    --running_;
  }
  freed_.notify_one();
}

}  // namespace qv::dictation::engine
