/*
 * Counts the pieces of the start down to zero under one mutex; from then on the end of each
 * stretch of work runs the callback at once.
 */
#include "app/lull.h"

#include <utility>

#include "os/memory.h"

namespace qv::app {

Lull::Lull(int start_pieces, std::function<void()> let_go)
    : start_pieces_(start_pieces), let_go_(std::move(let_go)) {}

void Lull::StartPieceEnded() {
  const std::lock_guard lock(mutex_);
  // The callback runs with the mutex held, so it must not call back into this object.
  if (--start_pieces_ == 0) let_go_();
}

void Lull::WorkEnded() {
  const std::lock_guard lock(mutex_);
  if (start_pieces_ == 0) let_go_();
}

void Lull::LetGoOfWhatWorkLeft() {
  os::ReleaseProgramPages();
  os::ReleaseFreeMemory();
}

}  // namespace qv::app
