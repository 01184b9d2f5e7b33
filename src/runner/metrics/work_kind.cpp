#include "runner/metrics/work_kind.h"

#include <string>

#include "backends/llm/llm.h"
#include "modelevals/store.h"
#include "modelevals/work_kind.h"
#include "runner/core/status.h"

namespace qv::runner {
namespace {

using modelevals::Store;

constexpr Duration kClassifyTimeout = 45s;
constexpr int64_t kAnswerTokens = 16;

void Stamp(const Context& ctx, const Runner& runner, int64_t task_id,
           const modelevals::Classification& found) {
  if (const auto stamped = Store{&runner.Pool}.StampWorkKind(ctx, task_id, found.Kind, found.Source);
      !stamped) {
    runner.Log.Warn("work kind: could not stamp", {{"task_id", task_id}, {"err", stamped.error()}});
  }
}

modelevals::CompleteFunc SystemLLMComplete(const Context& ctx, const Runner& runner) {
  const settings::SystemLLMConfig choice = llm::ReadSystemLLM(ctx, &runner.Pool);
  if (choice.Vendor.empty()) return nullptr;
  return [choice, log = runner.Log](const Context& call, std::string_view prompt) {
    return llm::Ask(call, choice,
                    {.Prompt = std::string(prompt),
                     .MaxTokens = kAnswerTokens,
                     .TimeoutSec = kClassifyTimeout / 1s,
                     .Log = log});
  };
}

// The question outlasts the run that asked it, but not the operator's cancel of its task: a cancelled task
// has no more use for a model call, nor for the program that may be answering it.
void ClassifyWithLLM(const Context& ctx, const Context& run, const Runner& runner, int64_t task_id,
                     const modelevals::TaskForKind& task, const Event* start) {
  const CancelScope wanted = ctx.WithCancel();
  const auto cancelled = run.OnDone([&] {
    if (CancelledByOperator(run)) wanted.Cancel(queue::kErrCancelledByOperator);
  });
  // A set-up that is slow to come to its fetch takes nothing from the question's time, and holds it back for
  // as long as that time at most. A cancel during the wait leaves the keywords to answer.
  if (start != nullptr) static_cast<void>(start->WaitFor(wanted, kClassifyTimeout));
  const CancelScope asking = wanted.WithTimeout(kClassifyTimeout);
  const auto found =
      modelevals::ClassifyCodingTask(asking, SystemLLMComplete(asking, runner), task.Title, task.Description);
  // Not under `asking`: when the model has used up the time, the keywords' answer is still to be stored.
  Stamp(CleanupContext(ctx), runner, task_id, found);
}

}  // namespace

void EnsureWorkKind(const Context& ctx, const Runner& runner, int64_t task_id,
                    std::shared_ptr<const Event> start) {
  if (task_id == 0) return;
  const Store store{&runner.Pool};
  if (const auto marked = store.MarkRework(ctx, task_id); !marked) {
    runner.Log.Warn("model metrics: could not check for rework",
                    {{"task_id", task_id}, {"err", marked.error()}});
  }

  const Result<modelevals::TaskForKind> task = store.LoadTaskForKind(ctx, task_id);
  if (!task || !task->WorkKind.empty()) return;
  if (const std::string kind = modelevals::DeriveWorkKind(task->TaskType); !kind.empty()) {
    return Stamp(ctx, runner, task_id, {kind, modelevals::kSourceDerived});
  }
  if (task->TaskType != "coding") return;
  if (!runner.ClassifyWorkKind) {
    return Stamp(ctx, runner, task_id,
                 modelevals::ClassifyCodingTask(ctx, nullptr, task->Title, task->Description));
  }
  runner.Background.Go(
      ctx, "classify work kind",
      [&runner, run = ctx, task_id, task = *task, start = std::move(start)](const Context& background) {
        ClassifyWithLLM(background, run, runner, task_id, task, start.get());
      });
}

}  // namespace qv::runner
