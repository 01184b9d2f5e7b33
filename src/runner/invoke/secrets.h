#pragma once

#include <string>

#include "base/collections.h"
#include "runner/invoke/call.h"

// What an agent may know of its run's secrets.
namespace qv::runner {

struct GrantedSecrets {
  StringMap<std::string> Plain;   // For its environment.
  StringMap<std::string> Hidden;  // For the broker. Withheld from a run without a task key.
};

// Also makes every credential of the run known to the redactor, so that none is left in the prompt.
GrantedSecrets TakeSecrets(const AgentCall& call);

// The prompt as it goes to the provider: with the notes on the mount and on hidden secrets, and without host
// folders and secret values.
std::string FinishPrompt(const AgentCall& call, const GrantedSecrets& secrets);

// Adds the plain secrets to the call's environment, and opens its broker session for the hidden ones.
void GrantSecrets(AgentCall& call, const GrantedSecrets& secrets);

}  // namespace qv::runner
