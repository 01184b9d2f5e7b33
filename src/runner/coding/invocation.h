#pragma once

#include <cstdint>

#include "runner/coding/briefing.h"
#include "runner/coding/checkout.h"
#include "runner/coding/run.h"
#include "runner/invoke/invocation.h"
#include "runner/rotation/rotation.h"

// The requests with which a coding run starts agents. The caller adds the prompt.
namespace qv::runner::coding {

// The task's own agent, in its session, with its workspace and its secrets.
AgentInvocation AuthorInvocation(const CodingRun& run, const TaskCheckout& checkout, const Briefing& briefing,
                                 const AgentState& agent, int64_t run_id);

// A fresh session that may only read, and gets no secret.
AgentInvocation ReviewerInvocation(const CodingRun& run, const TaskCheckout& checkout,
                                   const RunStep& reviewer, int64_t run_id);

}  // namespace qv::runner::coding
