#pragma once

#include <string>

namespace qv::runner {

struct FollowUpInput {
  std::string Prompt;
  std::string Message;     // The newest messages to the task, as one block.
  bool Resumed = false;    // The agent resumes its session, which holds Prompt already.
  bool Continued = false;  // The run continues earlier work of the task.
  bool Light = false;      // The task answers in its final message.
  std::string GitFlow;
  std::string TaskKey;
  std::string Branch;
  std::string ResultDir;
};

// What is really sent to the agent: Prompt itself when there is nothing to follow up.
std::string BuildFollowUpPrompt(const FollowUpInput& input);

}  // namespace qv::runner
