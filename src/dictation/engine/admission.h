#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace qv::dictation::engine {

// How many transcriptions the machine can hold at once, with `running` of them under way. Each decodes on
// DecodingThreads of the logical processors and takes memory of about its model's size for its state, so
// the lower of the two bounds holds; a quarter of the memory is left to the rest of the system. Memory that
// cannot be told bounds nothing. At least one.
size_t TranscriptionLimit(unsigned logical_processors, std::optional<uint64_t> available_memory,
                          uint64_t model_bytes, size_t running);

// Lets a bounded number of transcriptions run, a short queue wait for their turn, and turns the rest away
// with a text that begins "busy:", which the server answers 503 with a Retry-After.
class Admission {
 public:
  // Asked with the number running, each time one wants in.
  using Limit = std::function<size_t(size_t running)>;

  // Waiting places for each running one.
  static constexpr size_t kQueuePerPlace = 2;

  explicit Admission(Limit limit) : limit_(std::move(limit)) {}

  // A running transcription's place; leaving it lets the next in.
  class Ticket {
   public:
    explicit Ticket(Admission* admission) : admission_(admission) {}
    Ticket(Ticket&& other) noexcept : admission_(std::exchange(other.admission_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    Admission* admission_;
  };

  // Waits while every place is taken and the queue has room; fails at once when it has none.
  Result<Ticket> Enter();

 private:
  void Leave();

  Limit limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t running_ = 0;
  size_t waiting_ = 0;
};

}  // namespace qv::dictation::engine
