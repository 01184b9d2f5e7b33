/*
 * Words a finished review: only the outcome kReviewClean reads as clean, any other names its
 * reason and the number of open findings, and the trailer gives the counters whatever the outcome.
 */
#include "runner/core/review_records.h"

#include <fmt/format.h>

namespace qv::runner {

std::string ReviewGateResult::Summary() const {
  if (Outcome == kReviewClean) {
    return fmt::format("review clean after {} round(s) ({} fixed, {} declined)", Rounds, Fixed, Declined);
  }
  return fmt::format("review stopped after {} round(s): {}, {} finding(s) open — needs your look", Rounds,
                     Reason, Open.size());
}

std::string ReviewGateResult::Trailer() const {
  return fmt::format("Reviewed: {} rounds, {} fixed, {} declined", Rounds, Fixed, Declined);
}

}  // namespace qv::runner
