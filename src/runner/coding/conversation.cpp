/*
 * Decides what each attempt of a coding run tells its agent, and in which session. The session id
 * lives in the shared AgentState, while the summary, the waiting operator messages and the flags
 * that shape the next prompt are kept here. An earlier session found at construction takes effect
 * only once it is resumed. Each prompt is selected and its manifest stored before the flags and
 * messages are used up. Compaction drops the session and lets a summary carry the history on.
 */
#include "runner/coding/conversation.h"

#include <utility>

#include "base/text.h"
#include "platform/db/db.h"
#include "runner/compact/compact.h"
#include "runner/core/rows.h"

namespace qv::runner::coding {
namespace {

constexpr int64_t kAutoCompactAfter = 3;

}  // namespace

// auto_compacted_ is computed from compacted_, so the header has to declare compacted_ first. A
// task that already arrives with a summary counts as compacted, and MaybeAutoCompact leaves it
// alone.
Conversation::Conversation(const CodingRun& run, AgentState& agent)
    : run_(run),
      agent_(agent),
      pending_continuation_(run.Task.IsContinuation),
      compacted_(run.Task.CompactedContext),
      auto_compacted_(!compacted_.empty()) {
  if (run.Task.IsContinuation) {
    earlier_session_ = TakeContinuation(run.Ctx, run.Worker.Pool, run.Task.ID);
    run.Worker.Log.Info("Continuation mode", {{"session_id", earlier_session_}});
  } else {
    earlier_session_ = run.Seam.Workflow->InheritedSession(run.Ctx, run.Worker, run.Task.ID);
  }
}

void Conversation::ResumeEarlierSession() {
  if (earlier_session_.empty()) return;
  agent_.SessionID = earlier_session_;
  inherit_turn_ = !run_.Task.IsContinuation;
  if (inherit_turn_) {
    run_.Log.Print("\n[workflow] continuing the workflow's session {}\n", earlier_session_);
  } else {
    run_.Log.Print("\n[continuation] resuming session {}\n", earlier_session_);
  }
}

Result<std::string> Conversation::NextPrompt(const Attempt& attempt, const Briefing& briefing,
                                             const TaskCheckout& checkout, std::string_view handover) {
  // An inherited session has an id but counts as not resumed for one prompt, because it has not
  // heard of this task yet.
  const bool resumed = !agent_.SessionID.empty() && !inherit_turn_;
  PromptInput input = briefing.Prompt(run_, checkout);
  input.ErrorContext = agent_.ErrorContext;
  input.Handover = handover;
  input.Continuation = resumed;
  if (!attempt.IsBackup) input.CompactedContext = BuildCompactedPromptBlock(compacted_);

  const Runner& worker = run_.Worker;
  // New operator messages join those still waiting before the selection, since FollowUp carries
  // undelivered_ as it stands then.
  KeepUndelivered(
      worker.Caps.OperatorOrFree().OperatorRequestBlock(run_.Ctx, worker.Pool, run_.Task.TaskKey));
  SelectedPrompt prompt = SelectAttemptContext({.Config = ContextConfig(run_.Ctx, worker.Pool),
                                                .Prompt = std::move(input),
                                                .FollowUp = {.Message = undelivered_,
                                                             .Resumed = resumed,
                                                             .Continued = pending_continuation_,
                                                             .GitFlow = run_.Task.GitFlow,
                                                             .TaskKey = run_.Task.TaskKey,
                                                             .Branch = checkout.Branch()},
                                                .RepoID = run_.Repo.ID,
                                                .Scope = briefing.Scope,
                                                .Recall = briefing.Recall});
  // A failed store returns here, before anything below is used up: the flags keep their values and
  // undelivered_ can still go back to the inbox.
  TRY(StoreSelection(attempt, prompt));

  inherit_turn_ = false;
  pending_continuation_ = false;
  if (!undelivered_.empty()) {
    agent_.DeliveredMessages.push_back(std::exchange(undelivered_, {}));
    run_.Log.Write("\n[operator] follow-up instruction delivered to the agent\n");
  }
  return std::move(prompt.Text);
}

Status Conversation::StoreSelection(const Attempt& attempt, const SelectedPrompt& prompt) const {
  const logging::Logger log = run_.Worker.Log.With({{"task", run_.Task.TaskKey}});
  if (const std::string& exceeded = prompt.Manifest.Error; !exceeded.empty()) {
    log.Warn("Context envelope exceeded — running without retrieved data", {{"err", exceeded}});
    run_.Log.Print("\n[context] {} — running on the execution contract and task text only\n", exceeded);
  }
  const Status stored =
      events::EmitRunChecked(run_.Ctx, &run_.Worker.Pool, run_.Task.ID, attempt.RunID, "context_selection",
                             {{"manifest", prompt.Manifest},
                              {"prompt_count", contextselect::Estimate(prompt.Text)},
                              {"session_id", agent_.SessionID},
                              {"vendor", agent_.Backend->Vendor()},
                              {"model", agent_.Model}});
  if (stored) return {};
  log.Error("Context selection manifest could not be persisted — attempt blocked", {{"err", stored.error()}});
  run_.Log.Print("\n[context] selection manifest could not be persisted: {} — this attempt does not run\n",
                 stored.error());
  return Errorf("{}: {}", kErrManifestNotStored, stored.error());
}

void Conversation::MaybeAutoCompact(const Attempt& attempt) {
  // The exchange stands last so that it runs only when the other tests let the attempt through:
  // attempt 3 leaves the flag alone, attempt 4 sets it. It is set before the outcome is known, so
  // a failed compaction is not tried again here.
  if (attempt.IsBackup || attempt.Number <= kAutoCompactAfter || std::exchange(auto_compacted_, true)) return;
  run_.Log.Print("\n[auto-compact] attempt {} > threshold {}; summarising transcript\n", attempt.Number,
                 kAutoCompactAfter);
  Result<CompactResult> compacted = CompactTask(run_.Ctx, run_.Worker, run_.Task.ID, "auto_after_retries");
  if (!compacted) {
    run_.Log.Print("[auto-compact] unavailable — {}; retaining prior context\n", compacted.error());
    return;
  }
  run_.Log.Print("[auto-compact] OK — {} → {} chars\n", compacted->CharsIn, compacted->CharsOut);
  StartAfresh(std::move(compacted->Summary));
}

// Neither reads nor sets auto_compacted_, so an overflow can be compacted even after the automatic
// compaction is spent. On failure the session and the summary stay as they were.
bool Conversation::CompactAfterOverflow() {
  Result<CompactResult> compacted = CompactTask(run_.Ctx, run_.Worker, run_.Task.ID, "overflow");
  if (!compacted) {
    run_.Log.Print("[overflow] compaction unavailable: {}\n", compacted.error());
    return false;
  }
  run_.Log.Print("[overflow] compacted {} → {} chars\n", compacted->CharsIn, compacted->CharsOut);
  StartAfresh(std::move(compacted->Summary));
  return true;
}

void Conversation::StartAfresh(std::string summary) {
  compacted_ = std::move(summary);
  // Without a session id NextPrompt computes resumed as false, so the next prompt is not written
  // as a continuation.
  agent_.SessionID.clear();
}

void Conversation::KeepUndelivered(std::string_view text) {
  if (!text.empty()) undelivered_ = Trim(Join({undelivered_, text}, "\n\n"));
}

// Works on the context it is given rather than run_.Ctx, so a caller can still return messages
// once the run's own context has ended. The exchange empties undelivered_, so a second call does
// nothing.
void Conversation::RestoreUndelivered(const Context& ctx) {
  if (undelivered_.empty()) return;
  run_.Worker.Caps.OperatorOrFree().RestoreOperatorBlock(ctx, run_.Worker.Pool, run_.Task.TaskKey,
                                                         std::exchange(undelivered_, {}));
}

}  // namespace qv::runner::coding
