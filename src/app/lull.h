#pragma once

#include <functional>
#include <mutex>

namespace qv::app {

// Lets go of what a stretch of the worker's work leaves behind once it has ended: the pages of the program
// that it ran, of which an idle worker runs little again, and the allocator's free pages. The start is the
// first such stretch, and each round of the scheduler's jobs is one. Safe on any thread.
class Lull {
 public:
  // The start is made of `start_pieces` pieces of work that may end in any order, and nothing is let go of
  // before the last of them has ended. `let_go` does the letting go.
  explicit Lull(int start_pieces, std::function<void()> let_go = LetGoOfWhatWorkLeft);

  // A piece of the start has ended.
  void StartPieceEnded();

  // A stretch of work has ended. Until the start has, its end lets go of what both leave.
  void WorkEnded();

  // Lets go of the program's pages that are mapped and of the allocator's free pages.
  static void LetGoOfWhatWorkLeft();

 private:
  std::mutex mutex_;  // Also keeps two threads from letting go at once.
  int start_pieces_;
  const std::function<void()> let_go_;
};

}  // namespace qv::app
