#pragma once

#include <array>
#include <memory>
#include <string>

#include "gates/reality/evidence.h"
#include "runner/core/seams.h"

// The reality gate: before the agent starts, a score of 0 to 100 for how well the task fits the repository as
// it stands, with a block for the prompt. It only measures; stopping a task on it is the runner's choice.
namespace qv::reality {

using Slots = std::array<Evidence, kSources.size()>;

// Weighs the answering sources into the signal record and its prompt text. Fills in each slot's Weight.
runner::RealitySignal Combine(Slots& slots, const Tokens& tokens);

std::string RenderRealityForPrompt(int64_t score, std::string_view confidence, const Slots& slots,
                                   const std::vector<std::string>& warnings,
                                   const std::vector<std::string>& degraded);

// The memories that the history source recalls, for a run's repository.
using RepoRecall =
    std::function<std::vector<PastMemory>(const Context& ctx, const runner::Runner& runner, int64_t repo_id,
                                          std::string_view query, int64_t limit)>;

class RealityGate final : public runner::RealityGate {
 public:
  // Without a recall, the history source finds no similar past tasks.
  explicit RealityGate(RepoRecall recall = {}) : recall_(std::move(recall)) {}

  runner::RealitySignal RunRealityGate(const Context& ctx, const runner::Runner& runner,
                                       const runner::RealityGateArgs& args) override;

 private:
  RepoRecall recall_;
};

// Gathers the four slots at once, one thread each. A source that throws leaves its slot degraded with the
// note "source raised: " and the reason, and touches no other.
Slots GatherEvidence(const std::array<std::function<Evidence()>, kSources.size()>& sources);

}  // namespace qv::reality
