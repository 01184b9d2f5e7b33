#pragma once

#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/result.h"
#include "gitops/ops.h"
#include "runner/coding/attempt.h"
#include "runner/coding/checkout.h"
#include "runner/coding/run.h"
#include "runner/core/review_records.h"

namespace qv::runner::coding {

// Work that has passed every check.
struct Shipment {
  const CodingRun& Run;
  const TaskCheckout& Checkout;
  const std::optional<ReviewGateResult>& Review;
  std::string PRBody;
  // What a delivery onto the default branch is given besides the work.
  gitops::SquashAids Aids;
};

// The fetch of the default branch that a delivery onto it begins with. The last check, the preflight, reads
// only the task branch, so the fetch runs beside it, and the delivery takes its outcome.
class DefaultBranchFetch {
 public:
  // Starts nothing unless the work, as it stands, is to be squashed onto the default branch.
  void Start(const CodingRun& run, const TaskCheckout& checkout,
             const std::optional<ReviewGateResult>& review);
  // Once the task branch is as it will be delivered, reads what the delivery lands with as soon as the
  // fetch is in, while the checks go on. Nothing unless a fetch was started.
  void ReadAhead(const CodingRun& run, const TaskCheckout& checkout);
  // Waits for the fetch, and for the reads ahead. Nothing when no fetch was started.
  std::optional<bool> Outcome();
  // After Outcome: what was read ahead, when the fetch succeeded.
  std::optional<gitops::LandingReads> TakeRead() { return std::exchange(read_, std::nullopt); }

 private:
  std::optional<bool> fetched_;
  std::optional<gitops::LandingReads> read_;
  // Their destructors wait: the reads first, which wait for the fetch.
  std::future<std::optional<bool>> fetching_;
  std::future<std::optional<gitops::LandingReads>> reading_;
};

// Delivers it as the task's git flow says, unless a workflow or the review holds it back. Gives the pull
// request's address, or "" when the flow opens none.
Result<std::string> Deliver(const Shipment& shipment);

// The pull request's description, without secrets. `models` are those that worked on the task, in order.
std::string PRBody(const CodingRun& run, const Attempt& attempt, std::span<const std::string> models,
                   const std::optional<ReviewGateResult>& review);

// What the patches of a hosted repository's task branch are made from, read while nothing moves that branch
// any more, as while it is pushed; nothing when no patches are made or the seam reads nothing ahead.
std::shared_ptr<const PatchReading> ReadPatchesAhead(const Context& ctx, const CodingRun& run,
                                                     const TaskCheckout& checkout);

// Asks the patches seam for the files of the delivered branch, made from `ahead` when it was read already.
void ExportPatches(const Context& ctx, const CodingRun& run, const TaskCheckout& checkout,
                   const Attempt& attempt, const PatchReading* ahead = nullptr);

}  // namespace qv::runner::coding
