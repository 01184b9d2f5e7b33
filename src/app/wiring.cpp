/*
 * Builds the objects through which the runner, the handlers, the messaging and the session browser
 * reach the vault, the knowledge base, the gates and the artifacts. The classes and functions at
 * the top adapt one area's interface to another's functions, and Wire() puts them into a Wiring
 * beside the ready-made seams. The adapters keep no state of their own: where one needs the
 * database, the pool comes with the call.
 */
#include "app/wiring.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/decisions/gate.h"
#include "artifacts/folders/seam.h"
#include "artifacts/imagewatch/image_watch.h"
#include "assistant/agent/agent.h"
#include "gates/budget/budget.h"
#include "gates/cards/cards.h"
#include "gates/cards/rich.h"
#include "gates/health/health.h"
#include "gates/patches/patches.h"
#include "gates/plan/gate.h"
#include "gates/preflight/preflight.h"
#include "gates/reality/gate.h"
#include "gates/reviewloop/loop.h"
#include "gates/sideeffect/sideeffect.h"
#include "gates/steering/steering.h"
#include "knowledge/corpus/jobs.h"
#include "knowledge/corpus/seam.h"
#include "knowledge/seams/seams.h"
#include "runner/control/enqueue.h"
#include "runner/core/runner.h"
#include "runner/core/worker_routes.h"
#include "sessions/redact.h"
#include "vault/grants.h"
#include "vault/secret_scan.h"
#include "workflows/engine/seam.h"

namespace qv::app {
namespace {

// Lends the vault the calling runner's pool and log, so one instance can serve tasks of different
// repositories.
class VaultTaskEnv final : public runner::TaskEnv {
 public:
  StringMap<std::string> SecretEnv(const Context& ctx, const runner::Runner& runner, int64_t task_id,
                                   int64_t repo_id) override {
    return vault::TaskSecretEnv(ctx, &runner.Pool, runner.Log, task_id, repo_id);
  }
};

// The reality gate's history: the repository's own memories, without those of other repositories.
std::vector<reality::PastMemory> RecallForReality(const Context& ctx, const runner::Runner& runner,
                                                  int64_t repo_id, std::string_view query, int64_t limit) {
  memory::RepoKB kb = seams::KBFor(runner, repo_id);
  // The empty list names no other repository, which keeps the recall to the memories of repo_id.
  kb.Allowed = std::vector<int64_t>();
  std::vector<reality::PastMemory> past;
  // The gate takes only the type and the content, which are moved out of the recalled records.
  for (memory::Memory& found : kb.Recall(ctx, query, "", limit, nullptr)) {
    past.push_back({.MemoryType = std::move(found.MemoryType), .Content = std::move(found.Content)});
  }
  return past;
}

// A press of a plan card's button.
class PlanCallback final : public TelegramCallback {
 public:
  void HandleCallback(const Context& ctx, db::Pool& pool, std::string_view callback_id, std::string_view data,
                      int64_t message_id) const override {
    cards::HandlePlanCallback(ctx, &pool, callback_id, data, message_id);
  }
};

// A verdict queues the task again through the dashboard, as every other queueing does.
std::shared_ptr<const api::decisions::Gate> SideEffectGate() {
  // The gate is a struct of functions. Filling them in here lets the decision routes reach the
  // side-effect code without naming it.
  auto gate = std::make_shared<api::decisions::Gate>();
  gate->ListOpenDecisions = [](const Context& ctx, db::Pool& pool, int64_t limit) {
    return sideeffect::ListOpenDecisions(ctx, pool, limit);
  };
  gate->ResolveDecision = [](const Context& ctx, db::Pool& pool, int64_t decision_id,
                             std::string_view verdict, std::string_view comment,
                             const std::optional<json::Object>& edited_payload,
                             std::string_view resolved_by) {
    return sideeffect::ResolveDecision(ctx, pool, decision_id, verdict, comment, edited_payload, resolved_by,
                                       runner::EnqueueViaWeb);
  };
  // This signature carries no logger, so the default one is looked up at each call and not once
  // when the gate is built.
  gate->RaiseGate = [](const Context& ctx, db::Pool& pool, int64_t task_id, std::string_view task_key,
                       std::string_view action, const json::Object& payload, std::optional<int64_t> node_id) {
    return sideeffect::RaiseGate(ctx, pool, logging::Default(), task_id, task_key, action, payload, node_id);
  };
  return gate;
}

// The session browser's texts lose the vault's values and whatever looks like a secret, as the worker's own
// outputs do.
class SecretsRedactor final : public sessions::Redactor {
 public:
  sessions::Redaction Redact(std::string_view text) const override {
    vault::RedactedSecrets redacted = vault::RedactSecrets(text);
    // Without a hit the text goes back as it came, with an empty rule list. Otherwise the names of
    // the hits become the rules, such as "vault" for a value stored there.
    if (redacted.Hits.empty()) return {std::string(text), {}};
    return {std::move(redacted.Text), std::move(redacted.Hits)};
  }
};

}  // namespace

// Each call makes new objects, so the indexer or gate of one Wiring is not that of another. Parts
// that are to share an object must be given it from the same Wiring.
Wiring Wire() {
  Wiring wiring;
  wiring.RunnerCaps.KelmLanes = true;
  wiring.RunnerCaps.SeamSet.Env = std::make_shared<VaultTaskEnv>();
  wiring.RunnerCaps.SeamSet.Context = std::make_shared<seams::MemoryContext>();
  wiring.RunnerCaps.SeamSet.Memory = std::make_shared<seams::MemoryRecaller>();
  wiring.RunnerCaps.SeamSet.Archive = std::make_shared<seams::TranscriptArchive>();
  // Set before the next line, which passes the same indexer on to the runner's seam. In the other
  // order the seam would be built around a null pointer.
  wiring.Corpus = std::make_shared<corpus::Indexer>(logging::Default());
  wiring.RunnerCaps.SeamSet.Corpus = corpus::NewCorpusIndexer(wiring.Corpus);
  wiring.RunnerCaps.SeamSet.Artifacts = std::make_shared<artifacts::folders::ArtifactSeam>();
  wiring.RunnerCaps.Watch = std::make_shared<imagewatch::ImageWatch>();
  wiring.RunnerCaps.Routes = std::make_shared<runner::WorkerRoutes>();
  wiring.RunnerCaps.SeamSet.Workflow = std::make_shared<workflows::WorkflowSeam>();
  wiring.RunnerCaps.SeamSet.Preflight = std::make_shared<preflight::Preflighter>();
  wiring.RunnerCaps.SeamSet.Budget = std::make_shared<budget::Budget>();
  wiring.RunnerCaps.SeamSet.Patches = std::make_shared<patches::Patches>();
  // The gate gets its recall as a function, so this line is what ties it to the knowledge base.
  wiring.RunnerCaps.SeamSet.Reality = std::make_shared<reality::RealityGate>(RecallForReality);
  wiring.RunnerCaps.SeamSet.Health = std::make_shared<health::ModelHealth>();
  wiring.RunnerCaps.Operator = std::make_shared<steering::OperatorBlock>();
  // Both ends of a plan card are chosen in this function: SendPlanForApproval sends it, and the
  // PlanCallback set below passes a press of its button to HandlePlanCallback.
  wiring.RunnerCaps.SeamSet.Plan = std::make_shared<plan::PlanGate>(cards::SendPlanForApproval);
  wiring.Rich = std::make_shared<cards::RichTelegram>();
  wiring.Callback = std::make_shared<PlanCallback>();
  wiring.RunnerCaps.SeamSet.Review = std::make_shared<reviewloop::ReviewLoopSeam>();
  wiring.HandlerCaps.Assistant = std::make_shared<agent::Engine>();
  wiring.DecisionGate = SideEffectGate();
  // Takes the place of the session browser's default, sessions::KnownValues, which leaves a token
  // standing if the vault does not hold it.
  wiring.SessionRedactor = std::make_shared<SecretsRedactor>();
  return wiring;
}

}  // namespace qv::app
