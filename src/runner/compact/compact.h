#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// Replaces a task's long history by a bounded summary of its newest runs.
namespace qv::runner {

struct Runner;

struct CompactResult {
  std::string Summary;  // As stored.
  int64_t CharsIn = 0;
  int64_t CharsOut = 0;
};

// Asks the system LLM for the summary and stores it on the task. A failure leaves the stored one as it is.
Result<CompactResult> CompactTask(const Context& ctx, const Runner& runner, int64_t task_id,
                                  std::string_view reason, std::string_view instructions = {});

// The same for a worker without a runner, which has no archive for the transcripts.
Result<CompactResult> CompactTask(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                                  int64_t task_id, std::string_view reason,
                                  std::string_view instructions = {});

// The block that carries a stored summary into a prompt; "" for a blank one.
std::string BuildCompactedPromptBlock(std::string_view summary);

// The coverage records in a summary or its block, in the order of their lines.
json::Array CompactProvenance(std::string_view text);

}  // namespace qv::runner
