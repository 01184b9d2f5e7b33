/*
 * Looks up the system LLM through the pool on each call, then asks it with the caller's limits and
 * hands back the answer or error unchanged.
 */
#include "api/skills/system_llm.h"

#include "backends/llm/llm.h"

namespace qv::api::skills {

Result<std::string> AskSystemLLM(const Context& ctx, const Deps& deps, std::string_view prompt,
                                 int64_t max_tokens, int64_t timeout_seconds) {
  return llm::Ask(ctx, llm::ReadSystemLLM(ctx, deps.Pool),
                  {.Prompt = std::string(prompt),
                   .MaxTokens = max_tokens,
                   .TimeoutSec = timeout_seconds,
                   .Log = deps.Log});
}

}  // namespace qv::api::skills
