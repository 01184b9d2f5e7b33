#pragma once

#include <string_view>

#include "runner/core/seams.h"

// The operator's follow-up instructions to a task that is already at work: its unread messages, taken as one
// block of the next prompt.
namespace qv::steering {

inline constexpr std::string_view kHeading = "## User message(s) — newest human instruction";

class OperatorBlock final : public runner::OperatorBlock {
 public:
  // Takes at most 20 unread messages to the newest task of the key, oldest first, and marks them read. Text
  // that came from outside or from another task is enclosed as untrusted. "" when none has a body.
  std::string OperatorRequestBlock(const Context& ctx, db::Pool& pool, std::string_view task_key) override;
  // Queues a block that never reached the agent as a note to the newest task of the key. Best effort, and
  // not ended by the caller's cancellation.
  void RestoreOperatorBlock(const Context& ctx, db::Pool& pool, std::string_view task_key,
                            std::string_view block) override;
};

}  // namespace qv::steering
