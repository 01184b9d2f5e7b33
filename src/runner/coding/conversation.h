#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "runner/coding/attempt.h"
#include "runner/coding/briefing.h"
#include "runner/coding/checkout.h"
#include "runner/coding/run.h"
#include "runner/coding/selection.h"
#include "runner/rotation/rotation.h"

namespace qv::runner::coding {

inline constexpr ErrorKind kErrManifestNotStored{"context selection manifest could not be persisted"};

// What the agent has been told so far, and so what its next prompt has to say.
class Conversation {
 public:
  // Looks for an earlier session: a continued task's own, or one that a workflow hands on.
  Conversation(const CodingRun& run, AgentState& agent);

  // Takes up that session, if there is one.
  void ResumeEarlierSession();

  // Selects the attempt's context and stores the account of that. After an error the attempt must not run.
  Result<std::string> NextPrompt(const Attempt& attempt, const Briefing& briefing,
                                 const TaskCheckout& checkout, std::string_view handover);

  // Both replace the history by a summary and start a fresh session. The first does so once, when attempts
  // keep failing; the second answers whether it worked.
  void MaybeAutoCompact(const Attempt& attempt);
  bool CompactAfterOverflow();

  // Operator messages that have not reached the agent wait for the next prompt, and go back to the task's
  // inbox when the run ends without one.
  void KeepUndelivered(std::string_view text);
  void RestoreUndelivered(const Context& ctx);

 private:
  void StartAfresh(std::string summary);
  Status StoreSelection(const Attempt& attempt, const SelectedPrompt& prompt) const;

  const CodingRun& run_;
  AgentState& agent_;
  std::string earlier_session_;
  bool inherit_turn_ = false;  // The session is another task's, so it still needs the full prompt.
  bool pending_continuation_;
  std::string compacted_;
  bool auto_compacted_;
  std::string undelivered_;
};

}  // namespace qv::runner::coding
