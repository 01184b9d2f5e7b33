#include "api/skills/system_llm.h"

#include "backends/llm/llm.h"

namespace qv::api::skills {

Result<std::string> AskSystemLLM(const Context& ctx, const Deps& deps, std::string_view prompt,
                                 int64_t max_tokens, int64_t timeout_seconds) {
  const settings::SystemLLMConfig choice = llm::ReadSystemLLM(ctx, deps.Pool);
  return llm::Complete(ctx, {.Vendor = choice.Vendor,
                             .Model = choice.Model,
                             .Prompt = std::string(prompt),
                             .MaxTokens = max_tokens,
                             .TimeoutSec = timeout_seconds,
                             .Mode = choice.Mode,
                             .Log = deps.Log});
}

}  // namespace qv::api::skills
