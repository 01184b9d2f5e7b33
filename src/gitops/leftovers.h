#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitops/ops.h"

namespace qv::gitops {

// What became of one file that a run left in a checkout.
struct Leftover {
  enum class Fate {
    kMoved,      // It was new, and is now at KeptAs.
    kNotMoved,   // It was new, and stays: Failure says why.
    kRestored,   // It was tracked, and is back as HEAD has it; the run's version is at KeptAs, if it had one.
    kNotCopied,  // It was tracked, and stays as the run left it, for its version could not be kept.
    kNotRestored,  // It was tracked, its version is at KeptAs, but it could not be put back.
  };

  std::string Name;  // Relative to the checkout, with "/".
  Fate Outcome = Fate::kMoved;
  std::string KeptAs;
  std::optional<Error> Failure;

  bool Cleared() const { return Outcome == Fate::kMoved || Outcome == Fate::kRestored; }
};

// Rewrites a file's content on its way out of the checkout, as a mask of secrets does.
using ContentFilter = std::function<std::string(std::string_view content)>;

// What a checkout holds beside its commit: the files that git neither tracks nor ignores, and the tracked
// files that differ from HEAD. Noted before a run, it tells what the run has left there since.
class Leftovers {
 public:
  // Nothing when git cannot tell.
  static std::optional<Leftovers> Note(const Context& ctx, const Ops& git, std::string_view checkout);

  // Moves the files that have appeared since into `into`, and puts the tracked files that have changed since
  // back as HEAD has them, keeping the run's version in `into`. What was pending before stays as it is. A
  // name that `into` holds already goes under "from-checkout". With a filter, what is kept is its output,
  // readable by its owner alone; a link is moved as it is.
  std::vector<Leftover> Clear(const Context& ctx, const Ops& git, std::string_view into,
                              const ContentFilter& filter = {}) const;

 private:
  std::string dir_;
  std::set<std::string, std::less<>> untracked_;
  std::set<std::string, std::less<>> changed_;
  // A checkout without a commit has nothing to restore.
  bool has_head_ = false;
};

}  // namespace qv::gitops
