#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "gitops/pull_request.h"
#include "modelevals/eval.h"

// The later verdicts on an attempt that ended its task well: what became of its pull request. Store gathers
// what they need and records them.
namespace qv::modelevals {

// A run whose pull request has no last verdict yet.
struct PendingOutcome {
  int64_t MetricID = 0;
  Time FinishedAt{};
  std::string PRURL;
  gitops::PRRequest Repo;  // Its token may be a vault reference.
  std::string RepoName;
  std::string Branch;  // The default branch.
};

// What is known of a run's pull request.
struct PRFate {
  bool HasPR = false;
  bool Local = false;  // The repository's provider.
  std::optional<gitops::PRState> State;
  std::string RevertSHA;
  bool RevertSearched = false;  // The search ran to its end.
  Duration Age{};               // Of the run.
};

// "downstream.pr_merged", "downstream.pr_closed_unmerged" and "downstream.pr_reverted", as far as they can be
// told yet: none while a young pull request is open, the first two while a revert may still come.
std::vector<Eval> DecidePROutcome(const PRFate& fate);

}  // namespace qv::modelevals
