/*
 * Routes a completion request to a process-wide hook when one is stored, and to llm::Complete
 * otherwise.
 */
#include "workflows/goals/completion.h"

#include <utility>

#include "base/guarded.h"
#include "workflows/goals/goals.h"

namespace qv::goals {
namespace {

Snapshot<Completion>& ProcessCompletion() {
  static Snapshot<Completion> completion;
  return completion;
}

}  // namespace

void UseCompletion(Completion completion) { ProcessCompletion().Store(std::move(completion)); }

Result<std::string> CompleteWithHook(const Context& ctx, const llm::CompletionRequest& request) {
  // Loaded once, so the emptiness check and the call use the same hook.
  const auto hook = ProcessCompletion().Load();
  if (*hook) return (*hook)(ctx, request);
  return llm::Complete(ctx, request);
}

}  // namespace qv::goals
