/*
 * Condenses a task's history into a summary with a language model and stores it on the task row.
 * The task is read first, and the summary found then serves both as input and as the condition for
 * the final update. The model call lies between the two, without a lock, so a concurrent change is
 * detected at the update.
 */
#include "runner/compact/compact.h"

#include <cmath>

#include "backends/llm/llm.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/crash.h"
#include "platform/events/events.h"
#include "runner/compact/history.h"
#include "runner/compact/prompt.h"
#include "runner/core/runner.h"
#include "vault/safe_text.h"

namespace qv::runner {
namespace {

constexpr std::string_view kEvent = "context_compacted";
constexpr int64_t kMaxAnswerTokens = 3072;
constexpr int64_t kTimeoutSec = 120;
constexpr size_t kMaxErrorInEvent = 300;

void ArchiveTranscript(const Context& ctx, const Runner& runner, const compact::Task& task) {
  if (!task.RepoID) return;
  // A crash in the archive is logged and goes no further, so the compaction still runs.
  const auto crash = os::CatchCrash([&] {
    runner.Caps.SeamSet.OrFree().Archive->ArchiveTranscript(ctx, runner, *task.RepoID, task.ID, task.Key);
  });
  if (crash) {
    runner.Log.Error("verbatim transcript archive panicked",
                     {{"task", task.Key}, {"panic", crash->What}, {"stack", crash->Stack}});
  }
}

// Of two compactions that began with the same summary, only the first is stored.
Status Store(const Context& ctx, db::Execer& db, const compact::Task& task, std::string_view summary) {
  // Matches only while the stored summary equals the one read at the start; COALESCE lets a null
  // column match an empty summary.
  const int64_t changed = TRY(db.Exec(ctx, R"(
      UPDATE tasks SET compacted_context = $2, compacted_at = NOW(), updated_at = NOW(),
                       compact_count = COALESCE(compact_count, 0) + 1
      WHERE id = $1 AND COALESCE(compacted_context, '') = $3)",
                                      task.ID, summary, task.Summary));
  if (changed != 1) return Error("compaction changed concurrently; newer summary retained");
  return {};
}

// Rounded to three decimals: 2000 characters out of 30000 give 0.067.
double CompressionRatio(const CompactResult& result) {
  return std::nearbyint(1000.0 * static_cast<double>(result.CharsOut) / static_cast<double>(result.CharsIn)) /
         1000;
}

Result<CompactResult> Compact(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                              const compact::Task& task, std::string_view reason,
                              std::string_view instructions) {
  const compact::History history = TRY(compact::ReadHistory(ctx, pool, task));
  const std::string prompt = compact::BuildPrompt(task, history, instructions);
  // Checked before the model is asked, so an oversized source costs no call and leaves the row
  // untouched.
  const size_t chars_in = utf8::Count(prompt);
  if (chars_in > compact::kMaxChars) {
    return Error("compaction source budget exceeded; prior summary and constraints left intact");
  }

  const settings::SystemLLMConfig model = llm::ReadSystemLLM(ctx, &pool);
  const Result<std::string> answer = llm::Ask(
      ctx, model, {.Prompt = prompt, .MaxTokens = kMaxAnswerTokens, .TimeoutSec = kTimeoutSec, .Log = log});
  // Shared by success and failure, with "ok" telling them apart; each path adds its own fields
  // before emitting.
  json::Object event{
      {"ok", answer.has_value()}, {"reason", reason}, {"vendor", model.Vendor}, {"model", model.Model}};
  if (!answer) {
    log.Error("compaction LLM call failed", {{"task", task.Key}, {"err", answer.error()}});
    // The event gets a shortened message, while the caller gets the full error.
    event.Set("error", vault::Excerpt(answer.error().Message(), kMaxErrorInEvent));
    events::Emit(ctx, &pool, log, task.ID, kEvent, event);
    return answer.error();
  }
  // Returns before Store, so a blank answer cannot replace an existing summary.
  if (IsBlank(*answer)) return Error("empty summary from LLM");

  const std::string summary = TRY(compact::RenderSummary(task.Summary, *answer, history.Covered));
  // Comes before the success event, so losing to a concurrent compaction returns an error and
  // reports no success.
  TRY(Store(ctx, pool, task, summary));

  CompactResult result{.Summary = summary,
                       .CharsIn = static_cast<int64_t>(chars_in),
                       .CharsOut = static_cast<int64_t>(utf8::Count(summary))};
  // The count repeats the increment made in Store, starting from the value read with the task.
  event.Merge({{"chars_in", result.CharsIn},
               {"chars_out", result.CharsOut},
               {"compression_ratio", CompressionRatio(result)},
               {"runs_summarised", history.Covered.RunIDs.size()},
               {"compact_count", task.CompactCount + 1},
               {"coverage", history.Covered}});
  events::Emit(ctx, &pool, log, task.ID, kEvent, event);
  log.Info("Compacted task", {{"task", task.Key},
                              {"chars_in", result.CharsIn},
                              {"chars_out", result.CharsOut},
                              {"vendor", model.Vendor}});
  return result;
}

}  // namespace

Result<CompactResult> CompactTask(const Context& ctx, const Runner& runner, int64_t task_id,
                                  std::string_view reason, std::string_view instructions) {
  const compact::Task task = TRY(compact::ReadTask(ctx, runner.Pool, task_id));
  // Runs before the compaction and whatever its outcome, so the transcript is archived even if the
  // model call then fails.
  ArchiveTranscript(ctx, runner, task);
  return Compact(ctx, runner.Pool, runner.Log, task, reason, instructions);
}

// For callers that have a pool but no Runner; without one, no transcript is archived.
Result<CompactResult> CompactTask(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                                  int64_t task_id, std::string_view reason, std::string_view instructions) {
  const compact::Task task = TRY(compact::ReadTask(ctx, pool, task_id));
  return Compact(ctx, pool, log, task, reason, instructions);
}

}  // namespace qv::runner
