#pragma once

#include <cstdint>
#include <string>

#include "context/contextselect/contextselect.h"
#include "context/taskscope/taskscope.h"
#include "platform/settings/store.h"
#include "runner/core/seam_records.h"
#include "runner/prompts/coding_prompt.h"
#include "runner/prompts/follow_up.h"

// Fits an attempt's prompt into the token envelope. The execution contract and the task always enter; all
// else competes for the lanes' budgets.
namespace qv::runner::coding {

// The envelope as the operator has set it.
contextselect::Config ContextConfig(const Context& ctx, db::Execer& db);

struct SelectionInput {
  contextselect::Config Config;
  PromptInput Prompt;      // With Continuation, only the last failure is sent along.
  FollowUpInput FollowUp;  // Without its Prompt.
  int64_t RepoID = 0;
  const taskscope::Scope& Scope;
  const Candidates& Recall;
};

struct SelectedPrompt {
  std::string Text;
  // It has an Error when the envelope was too small. Text is then the contract and the task alone.
  contextselect::Manifest Manifest;
};

// Pure.
SelectedPrompt SelectAttemptContext(SelectionInput input);

std::string RepoLine(const taskscope::Repo& repo);

}  // namespace qv::runner::coding
